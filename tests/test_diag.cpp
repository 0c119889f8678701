#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "diag.h"
#include "testkit.h"

using qf::testkit::CaptureFd;

TEST(Diag, SystemErrorFormMatchesPerror) {
  CaptureFd err(2);
  errno = 0;
  qf::diag_sys("file", 148, "Impossible d'ouvrir le fichier ", ENOENT);
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier file ligne 148, Impossible d'ouvrir le fichier : No such file "
            "or directory\n");
  EXPECT_EQ(errno, 0);  // reporting leaves errno alone
}

TEST(Diag, OwnMessageAndStatusForms) {
  CaptureFd err(2);
  qf::diag_line("file", 41, "Le chemin n'est pas un dossier");
  qf::diag_status("quillfeathers_server", 167, "Impossible de bind le serveur UDP",
                  "Erreur lors du bind de la socket");
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier file ligne 41, Le chemin n'est pas un dossier\n"
            "Erreur dans le fichier quillfeathers_server ligne 167, Impossible de bind le serveur "
            "UDP : Erreur lors du bind de la socket\n");
}

TEST(Diag, OverlongMessageIsCutButStaysOneLine) {
  CaptureFd err(2);
  std::string huge(5000, 'x');
  qf::diag_line("file", 1, huge.c_str());
  std::string text = err.text();
  EXPECT_LT(text.size(), 1024u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

// The system-error form must read exactly as the module prefix followed by perror's line,
// for every error number, known or not.
TEST(Diag, SystemErrorTextIsWhatPerrorPrints) {
  for (int err = -1; err <= 140; ++err) {
    std::string expected;
    {
      CaptureFd perror_err(2);
      std::fputs("Erreur dans le fichier server_tcp ligne 66, ", stderr);
      errno = err;
      std::perror("Impossible de récupèrer les données ");
      std::fflush(stderr);
      expected = perror_err.text();
    }
    CaptureFd err_fd(2);
    qf::diag_sys("server_tcp", 66, "Impossible de récupèrer les données ", err);
    EXPECT_EQ(err_fd.text(), expected) << "errno " << err;
  }
}
