/*
 * Checks the exact text of diagnostic lines, what reporting one does to errno and SIGPIPE, and
 * when the write-failure hook is called. Text tests capture descriptor 2 and compare whole
 * strings. Tests that break descriptor 2 or change signal state run in a child process, so the
 * damage stays there and a fatal signal shows up as a status. Each failing step in a child returns
 * its own number, which tells from the status where it stopped.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/diag.h"
#include "error.h"
#include "testkit.h"

using qf::testkit::CaptureFd;
using qf::testkit::ProcessResult;
using qf::testkit::run_in_child;
using qf::testkit::TempDir;

TEST(Diag, SystemErrorFormMatchesPerror) {
  CaptureFd err(2);
  // The error number goes in as an argument while errno holds 0, so the expected text can only
  // come from the argument.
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
  // The first newline is also the last character, so there is exactly one.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

// The system-error form must read exactly as the module prefix followed by perror's line,
// for every error number, known or not.
TEST(Diag, SystemErrorTextIsWhatPerrorPrints) {
  for (int err = -1; err <= 140; ++err) {
    std::string expected;
    {
      // The inner scope ends this capture before the second one takes over the same descriptor;
      // expected is declared outside to outlive it.
      CaptureFd perror_err(2);
      std::fputs("Erreur dans le fichier server_tcp ligne 66, ", stderr);
      // Set after fputs, which may itself change errno, because perror reads it.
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

namespace {

// Descriptor 2 becomes a pipe whose reader has gone; SIGPIPE has its default action,
// which would end the process.
bool stderr_to_closed_pipe() {
  // An ignored SIGPIPE can be inherited from the parent process and would let the tests pass
  // without proving anything.
  if (::signal(SIGPIPE, SIG_DFL) == SIG_ERR) return false;
  int p[2];
  if (::pipe(p) != 0) return false;
  ::close(p[0]);
  // After the dup2, closing p[1] leaves descriptor 2 as the write end, with no read end open in
  // this process.
  bool ok = ::dup2(p[1], 2) == 2;
  ::close(p[1]);
  return ok;
}

// 0 when SIGPIPE still has its default action, is not blocked and is not pending.
int sigpipe_untouched() {
  // Codes 20 to 22 stay clear of the callers' own 10 to 15. Passing a null new action or mask only
  // queries the current state.
  struct sigaction action {};
  if (::sigaction(SIGPIPE, nullptr, &action) != 0 || action.sa_handler != SIG_DFL) return 20;
  sigset_t set;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &set) != 0 || sigismember(&set, SIGPIPE)) return 21;
  if (::sigpending(&set) != 0 || sigismember(&set, SIGPIPE)) return 22;
  return 0;
}

}  // namespace

TEST(Diag, LineToAPipeWhoseReaderHasGoneDoesNotKill) {
  ProcessResult r = run_in_child([] {
    if (!stderr_to_closed_pipe()) return 10;
    qf::diag_line("file", 41, "Le chemin n'est pas un dossier");
    qf::diag_sys("file", 148, "Impossible d'ouvrir le fichier ", ENOENT);
    qf::diag_status("quillfeathers_server", 167, "Impossible de bind le serveur UDP", "x");
    return sigpipe_untouched();
  });
  EXPECT_EQ(r.status, 0) << "-1: killed, most likely by SIGPIPE";
}

TEST(Diag, LogSlotsOnAPipeWhoseReaderHasGoneDoNotKill) {
  TempDir dir;
  std::string log = dir.file("app.log");
  ProcessResult r = run_in_child([&] {
    if (!stderr_to_closed_pipe()) return 10;
    qf::error.add("add\n");
    qf::error.printerr("printerr\n");
    qf::error.printadd("printadd\n");
    qf::error_finit(log.c_str());  // the former standard error is the closed pipe
    if (qf::error.active != 1) return 11;
    // Repeats the slots now that the log is active; the closed pipe must still not kill the
    // process.
    qf::error.printerr("printerr\n");
    qf::error.printadd("dans le log\n");
    qf::end();
    qf::error.add("add\n");
    return sigpipe_untouched();
  });
  EXPECT_EQ(r.status, 0) << "-1: killed, most likely by SIGPIPE";
  // The logged line must directly follow the header and directly precede the footer, so the
  // printerr text cannot lie between them.
  EXPECT_NE(qf::testkit::read_file(log).find(") -----\ndans le log\n----- Fin log processus "),
            std::string::npos);
}

// A SIGPIPE that was pending before the diagnostic is the program's, not the write's.
TEST(Diag, SigpipePendingBeforeTheLineStaysPending) {
  ProcessResult r = run_in_child([] {
    if (!stderr_to_closed_pipe()) return 10;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // Blocking comes first, since an unblocked SIGPIPE with its default action would end the child
    // at pthread_kill.
    if (::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) != 0) return 11;
    if (::pthread_kill(::pthread_self(), SIGPIPE) != 0) return 12;
    qf::diag_line("file", 41, "Le chemin n'est pas un dossier");
    sigset_t pending;
    if (::sigpending(&pending) != 0 || !sigismember(&pending, SIGPIPE)) return 13;
    int taken = 0;
    // Returns at once because the check above found the signal pending; without that check a lost
    // signal would leave sigwait blocked.
    if (::sigwait(&pipe_only, &taken) != 0 || taken != SIGPIPE) return 14;
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) ? 0 : 15;  // the caller's mask is as it was
  });
  EXPECT_EQ(r.status, 0);
}

TEST(Diag, WriteAllGivesOneForEveryByteAndZeroWithErrnoOnFailure) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  EXPECT_EQ(qf::write_all(ends[1], "abc\n", 4), 1);
  // Zero-filled, so the 4 bytes read are followed by a NUL and compare as a string.
  char got[8] = {};
  EXPECT_EQ(::read(ends[0], got, sizeof got), 4);
  EXPECT_STREQ(got, "abc\n");
  ::close(ends[0]);
  ::close(ends[1]);
  errno = 0;
  EXPECT_EQ(qf::write_all(ends[1], "abc", 3), 0);  // closed descriptor
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(qf::write_all(ends[1], "", 0), 1);  // nothing to write, nothing fails
}

// The hook hears of lines lost on descriptor 2 only, and errno survives the report.
namespace {
// The hook is a plain function pointer and cannot capture, so it records into globals. They are
// changed in the child, where they start at 0.
int hook_calls = 0;
int hook_err = 0;
void record_failure(int err) {
  ++hook_calls;
  hook_err = err;
}
}  // namespace

TEST(Diag, WriteFailureHookHearsOfLostLinesOnDescriptor2Only) {
  ProcessResult r = run_in_child([] {
    // If this number were 2, the close of 2 below would fail and return 10.
    int elsewhere = ::dup(1);
    ::close(elsewhere);  // a closed descriptor other than 2
    if (::close(2) != 0) return 10;
    qf::set_diag_write_failed(&record_failure);
    // Differs from the EBADF the failed write produces, so an errno that was not restored would be
    // noticed.
    errno = ERANGE;
    qf::diag_line("file", 41, "Le chemin n'est pas un dossier");
    if (hook_calls != 1 || hook_err != EBADF) return 11;
    if (errno != ERANGE) return 12;
    qf::diag_status("quillfeathers_server", 167, "Impossible de bind le serveur UDP", "x");
    qf::diag_sys("file", 148, "Impossible d'ouvrir le fichier ", ENOENT);
    // One call for each of the three forms: 1 from diag_line, then diag_status and diag_sys make
    // 3.
    if (hook_calls != 3) return 13;
    qf::diag_sys_to(elsewhere, "error", qf::DiagLine{185, "x "}, EIO);
    if (hook_calls != 3) return 14;
    // Null unregisters the hook: the next line is lost as well, yet the count stays at 3.
    qf::set_diag_write_failed(nullptr);
    qf::diag_line("file", 41, "Le chemin n'est pas un dossier");
    return hook_calls == 3 ? 0 : 15;
  });
  EXPECT_EQ(r.status, 0);
}

TEST(Diag, LineToAnotherDescriptorHasTheSystemErrorForm) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  CaptureFd err(2);
  qf::diag_sys_to(ends[1], "error", qf::DiagLine{185, "Erreur pendant l'ecriture "}, ENOSPC);
  ::close(ends[1]);
  char got[256] = {};
  // The write end is already closed, so if no line was written the read returns 0 instead of
  // blocking.
  ssize_t n = ::read(ends[0], got, sizeof got - 1);
  ::close(ends[0]);
  // A failed read gives -1, which cast to size_t would be a huge length, so it counts as empty.
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0),
            "Erreur dans le fichier error ligne 185, Erreur pendant l'ecriture : No space left on "
            "device\n");
  EXPECT_EQ(err.text(), "");
}
