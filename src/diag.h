// diag: the one place where a diagnostic line is composed.
//
// Every module reports a failure as one line on descriptor 2, written whole in a
// single write(2) so that lines from several threads never mix. The forms are:
//   diag_sys:  "Erreur dans le fichier <module> ligne <line>, <message>: <strerror(err)>\n"
//              (what perror prints after the module's prefix; message ends with a space)
//   diag_line: "Erreur dans le fichier <module> ligne <line>, <message>\n"
//   diag_status: "Erreur dans le fichier <module> ligne <line>, <message> : <status>\n"
#pragma once

namespace qf {

void diag_sys(const char* module, int line, const char* message, int err);
void diag_line(const char* module, int line, const char* message);
void diag_status(const char* module, int line, const char* message, const char* status);

// Writes the whole text to descriptor fd, retrying partial writes and EINTR.
// Returns 1 when every byte went out, 0 otherwise.
int write_all(int fd, const char* text, unsigned long length);

}  // namespace qf
