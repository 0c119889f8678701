// The executable: lists the maps of the working directory's "map".
//
// Exit status: 1 after a listing and 0 when "map" is not a directory (the results of
// `files`); 2 when standard output could not be written (a full disk, a closed
// descriptor), so the listing did not get out whole. That failure is one line:
// "Erreur dans le fichier test ligne 21, Impossible d'ecrire sur la sortie standard : "
// and the system error.
#include "internal/diag.h"
#include "internal/test.h"

namespace {

constexpr int kExitOutputFailed = 2;
constexpr qf::DiagLine kOutputFailed{21, "Impossible d'ecrire sur la sortie standard "};

}  // namespace

int main() {
  int status = qf::files();
  int err = qf::files_output_error();
  if (err == 0) return status;
  qf::diag_sys("test", kOutputFailed, err);
  return kExitOutputFailed;
}
