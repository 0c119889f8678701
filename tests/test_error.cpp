// The diagnostics log: descriptor 2 into a log file with header and footer, the slots of
// `error`, the exit operations (in forked children), and descriptor redirection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "error.h"
#include "testkit.h"

namespace {

using qf::error;
using namespace qf::testkit;

std::string header(int pid, long timestamp) {
  return "----- Log processus " + std::to_string(pid) +
         " (timestamp : " + std::to_string(timestamp) + ") -----\n";
}

std::string footer(int pid, long seconds) {
  return "----- Fin log processus " + std::to_string(pid) +
         " (temps en seconde : " + std::to_string(seconds) + ") -----\n";
}

// The seconds a footer reports, or -1 when text holds no footer at offset at.
long footer_seconds(const std::string& text, size_t at, int pid) {
  const std::string start =
      "----- Fin log processus " + std::to_string(pid) + " (temps en seconde : ";
  if (text.compare(at, start.size(), start) != 0) return -1;
  return std::strtol(text.c_str() + at + start.size(), nullptr, 10);
}

bool slots_empty() {
  return error.end == nullptr && error.exit_ok == nullptr && error.exit_err == nullptr &&
         error.exit_status == nullptr && error.exit_msg == nullptr && error.add == nullptr &&
         error.printerr == nullptr && error.printadd == nullptr;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

bool same_record(const qf::ErrorHandler& a, const qf::ErrorHandler& b) {
  return a.active == b.active && a.log_name == b.log_name && a.saved_fd == b.saved_fd &&
         a.start_time == b.start_time && a.end == b.end && a.exit_ok == b.exit_ok &&
         a.exit_err == b.exit_err && a.exit_status == b.exit_status && a.exit_msg == b.exit_msg &&
         a.add == b.add && a.printerr == b.printerr && a.printadd == b.printadd;
}

// Restores the file creation mask however the test ends.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous); }
  mode_t previous;
};

// Each test runs in a fresh working directory and never leaves a log behind, since the
// log holds this process's descriptor 2.
class ErrorLog : public ::testing::Test {
 protected:
  void TearDown() override {
    if (error.active) qf::end();
  }
  std::string log_text(const std::string& name) const { return read_file(dir_.file(name)); }

  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
  const int pid_ = static_cast<int>(::getpid());
};

TEST_F(ErrorLog, InitWritesHeaderMessagesAndFooterAndGivesDescriptor2Back) {
  CaptureFd err(2);
  int next_fd = lowest_free_fd();
  long before = static_cast<long>(std::time(nullptr));
  qf::error_init();
  ASSERT_EQ(error.active, 1);
  long started = static_cast<long>(error.start_time);
  ASSERT_NE(error.log_name, nullptr);
  std::string name = error.log_name;
  EXPECT_GE(error.saved_fd, 0);
  EXPECT_EQ(error.end, &qf::end);
  EXPECT_EQ(error.exit_ok, &qf::exit_ok);
  EXPECT_EQ(error.exit_err, &qf::exit_err);
  EXPECT_EQ(error.exit_status, &qf::exit_status);
  EXPECT_EQ(error.exit_msg, &qf::exit_msg);
  EXPECT_EQ(error.add, &qf::add);
  EXPECT_EQ(error.printerr, &qf::printerr);
  EXPECT_EQ(error.printadd, &qf::printadd);

  error.add("message %d %s\n", 7, "sept");
  std::fprintf(stderr, "via stderr\n");  // any writer of descriptor 2 lands in the log
  error.end();
  long after = static_cast<long>(std::time(nullptr));
  qf::add("after the end\n");

  EXPECT_EQ(lowest_free_fd(), next_fd) << "a descriptor of the log stayed open";
  EXPECT_EQ(err.text(), "after the end\n");
  EXPECT_EQ(error.active, 0);
  EXPECT_EQ(error.log_name, nullptr);
  EXPECT_EQ(error.start_time, 0);
  EXPECT_TRUE(slots_empty());

  // The name's clock reading comes first, the header's second.
  long named = -1;
  ASSERT_EQ(std::sscanf(name.c_str(), "err-%ld.log", &named), 1) << name;
  EXPECT_EQ(name, "err-" + std::to_string(named) + ".log");
  EXPECT_LE(before, named);
  EXPECT_LE(named, started);
  EXPECT_LE(started, after);

  std::string text = log_text(name);
  std::string front = header(pid_, started) + "message 7 sept\nvia stderr\n";
  ASSERT_EQ(text.substr(0, front.size()), front);
  long seconds = footer_seconds(text, front.size(), pid_);
  if (after == started) {
    EXPECT_EQ(seconds, 0);
  } else {
    EXPECT_GE(seconds, 0);
    EXPECT_LE(seconds, after - started);
  }
  EXPECT_EQ(text, front + footer(pid_, seconds));
}

TEST_F(ErrorLog, TwoStartsInOneSecondShareTheFile) {
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    TempDir fresh;
    ScopedChdir in(fresh.path());
    std::time_t first = std::time(nullptr);
    qf::error_init();
    qf::error_init();
    long started = static_cast<long>(error.start_time);
    error.end();
    if (std::time(nullptr) != first) continue;  // the second changed: try again
    shown = true;
    std::vector<std::string> names = names_in(fresh.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], "err-" + std::to_string(started) + ".log");
    EXPECT_EQ(read_file(fresh.file(names[0])),
              header(pid_, started) + footer(pid_, 0) + header(pid_, started) + footer(pid_, 0));
  }
  EXPECT_TRUE(shown) << "the clock ticked during every attempt";
}

TEST_F(ErrorLog, FinitAppendsAfterEarlierContent) {
  dir_.write("app.log", "earlier line\n");
  qf::error_finit("app.log");
  ASSERT_EQ(error.active, 1);
  EXPECT_STREQ(error.log_name, "app.log");
  long started = static_cast<long>(error.start_time);
  error.add("later line\n");
  error.end();
  std::string text = log_text("app.log");
  std::string front = "earlier line\n" + header(pid_, started) + "later line\n";
  ASSERT_EQ(text.substr(0, front.size()), front);
  EXPECT_EQ(text, front + footer(pid_, footer_seconds(text, front.size(), pid_)));
}

TEST_F(ErrorLog, StartingAgainEndsTheCurrentLogThroughTheSlot) {
  static int ended = 0;
  ended = 0;
  qf::error_finit("first.log");
  ASSERT_EQ(error.active, 1);
  error.add("in first\n");
  error.end = [] {
    ++ended;
    qf::end();
  };
  qf::error_finit("second.log");
  EXPECT_EQ(ended, 1);
  ASSERT_EQ(error.active, 1);
  EXPECT_STREQ(error.log_name, "second.log");
  EXPECT_EQ(error.end, &qf::end) << "the new log fills its slots afresh";
  error.add("in second\n");
  error.end();
  std::string first = log_text("first.log"), second = log_text("second.log");
  EXPECT_NE(first.find("in first\n----- Fin log processus "), std::string::npos) << first;
  EXPECT_EQ(second.find("in first"), std::string::npos);
  EXPECT_NE(second.find(") -----\nin second\n----- Fin log processus "), std::string::npos)
      << second;
}

// Ending the current log releases error.log_name, so the path must be read before that.
TEST_F(ErrorLog, RestartingUnderTheCurrentLogsOwnNameReopensIt) {
  qf::error_finit("same.log");
  ASSERT_EQ(error.active, 1);
  long first = static_cast<long>(error.start_time);
  qf::error_finit(error.log_name);
  ASSERT_EQ(error.active, 1);
  EXPECT_STREQ(error.log_name, "same.log");
  long second = static_cast<long>(error.start_time);
  error.end();
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"same.log"});
  std::string text = log_text("same.log");
  std::string front = header(pid_, first);
  long ended = footer_seconds(text, front.size(), pid_);
  ASSERT_GE(ended, 0) << text;
  front += footer(pid_, ended) + header(pid_, second);
  ASSERT_EQ(text.substr(0, front.size()), front);
  EXPECT_EQ(text, front + footer(pid_, footer_seconds(text, front.size(), pid_)));
}

TEST_F(ErrorLog, OpenFailureLeavesStandardErrorAlone) {
  CaptureFd err(2);
  int next_fd = lowest_free_fd();
  qf::error_finit("missing/dir/app.log");
  EXPECT_EQ(lowest_free_fd(), next_fd);
  EXPECT_EQ(
      err.text(),
      "Erreur dans le fichier error ligne 167, Erreur lors de l'ouverture du fichier de log : "
      "No such file or directory\n");
  EXPECT_EQ(error.active, 0);
  EXPECT_TRUE(slots_empty());
}

TEST_F(ErrorLog, SeekFailureClosesTheFile) {
  ASSERT_EQ(::mkfifo(dir_.file("pipe").c_str(), 0600), 0);
  CaptureFd err(2);
  int next_fd = lowest_free_fd();
  qf::error_finit("pipe");  // a FIFO opens read-write at once but cannot seek
  EXPECT_EQ(lowest_free_fd(), next_fd) << "the log file stayed open";
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier error ligne 172, Erreur lors du deplacement dans le fichier : "
            "Illegal seek\n");
  EXPECT_EQ(error.active, 0);
}

TEST_F(ErrorLog, RedirectionFailureOnStart) {
  ProcessResult r = run_in_child([] {
    // One descriptor left: the open takes it and the duplication of descriptor 2 fails.
    int next_fd = lowest_free_fd();
    DescriptorLimit limit(next_fd + 1);
    if (!limit.ok()) return 11;
    qf::error_finit("app.log");
    if (error.active != 0 || error.saved_fd != -1) return 12;
    return lowest_free_fd() == next_fd ? 0 : 13;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Erreur dans le fichier error ligne 115, Erreur pendant la duplication : Too many open "
            "files\n"
            "Erreur dans le fichier error ligne 178, Impossible de rediriger la sortie d'erreur "
            "standard\n");
  EXPECT_EQ(log_text("app.log"), "");
}

TEST_F(ErrorLog, FailedEndLeavesTheLogActive) {
  CaptureFd err(2);
  qf::error_finit("app.log");
  ASSERT_EQ(error.active, 1);
  long started = static_cast<long>(error.start_time);
  int saved = error.saved_fd;
  error.saved_fd = -1;  // nothing to give descriptor 2 back to
  error.end();
  EXPECT_EQ(error.active, 1);
  EXPECT_STREQ(error.log_name, "app.log");
  EXPECT_EQ(error.end, &qf::end);
  error.saved_fd = saved;
  error.end();
  EXPECT_EQ(error.active, 0);
  EXPECT_EQ(err.text(), "");

  std::string text = log_text("app.log");
  std::string front = header(pid_, started);
  long first = footer_seconds(text, front.size(), pid_);
  ASSERT_GE(first, 0) << text;
  front += footer(pid_, first) +
           "Erreur dans le fichier error ligne 120, Erreur pendant le changement de fd : Bad file "
           "descriptor\n"
           "Erreur dans le fichier error ligne 43, Impossible de rediriger la sortie d'erreur "
           "standard\n";
  ASSERT_EQ(text.substr(0, front.size()), front);
  EXPECT_EQ(text, front + footer(pid_, footer_seconds(text, front.size(), pid_)));
}

TEST_F(ErrorLog, ReportingOperationsReachTheirDestinations) {
  CaptureFd err(2);
  qf::error_finit("app.log");
  ASSERT_EQ(error.active, 1);
  long started = static_cast<long>(error.start_time);
  error.printadd("%s=%d, %s\n", "x", 42, "100%d %n%s");  // the argument is text, not a format
  error.printerr("only before the log %c\n", 'c');
  error.add("only in the log\n");
  std::string big(10000, 'b');
  error.printadd("%s\n", big.c_str());
  error.end();

  EXPECT_EQ(err.text(), "x=42, 100%d %n%s\nonly before the log c\n" + big + "\n");
  std::string text = log_text("app.log");
  std::string front = header(pid_, started) + "x=42, 100%d %n%s\nonly in the log\n" + big + "\n";
  ASSERT_EQ(text.substr(0, front.size()), front);
  EXPECT_EQ(text, front + footer(pid_, footer_seconds(text, front.size(), pid_)));
}

TEST_F(ErrorLog, WithNoLogActiveReportsGoOnceToDescriptor2) {
  for (int saved : {0, -1}) {  // program start, and after a failed redirection
    error.saved_fd = saved;
    const qf::ErrorHandler before = error;
    CaptureFd err(2);
    qf::end();
    EXPECT_TRUE(same_record(before, error)) << "end changed the record";
    qf::printerr("printerr %d\n", 1);
    qf::printadd("printadd %s\n", "deux");
    qf::add("add %d\n", 3);
    EXPECT_EQ(err.text(), "printerr 1\nprintadd deux\nadd 3\n") << "saved_fd " << saved;
  }
  error.saved_fd = 0;
}

TEST_F(ErrorLog, LogFileHasPermissionBits0700LessTheMask) {
  struct Case {
    mode_t mask;
    mode_t mode;
  } cases[] = {{0, 0700}, {022, 0700}, {077, 0700}, {0177, 0600}};
  for (const Case& c : cases) {
    std::string name = "mask" + std::to_string(c.mask) + ".log";
    {
      ScopedUmask mask(c.mask);
      qf::error_finit(name.c_str());
      ASSERT_EQ(error.active, 1);
      error.end();
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir_.file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "mask " << c.mask;
  }
}

// The exit operations end the process, so each runs in a child of its own.
TEST_F(ErrorLog, ExitMsgPrintsEndsTheLogAndExits) {
  ProcessResult r = run_in_child([] {
    qf::error_finit("app.log");
    if (!error.active) return 90;
    std::printf("buffered ");  // still in the stream when the message goes out
    error.exit_msg(3, "au revoir %d\n", 3);
    return 91;
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "buffered au revoir 3\n");
  EXPECT_EQ(r.err, "");
  std::string text = log_text("app.log");
  int child = 0;
  long started = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "----- Log processus %d (timestamp : %ld) -----\n", &child,
                        &started),
            2)
      << text;
  EXPECT_NE(child, pid_);
  std::string front = header(child, started);
  long seconds = footer_seconds(text, front.size(), child);
  EXPECT_GE(seconds, 0);
  EXPECT_EQ(text, front + footer(child, seconds));
}

TEST_F(ErrorLog, ExitOperationsEndTheLogWithTheirStatus) {
  struct Case {
    const char* what;
    void (*run)();
    int status;
  } cases[] = {
      {"exit_ok", [] { error.exit_ok(); }, 0},
      {"exit_err", [] { error.exit_err(); }, 1},
      {"exit_status", [] { error.exit_status(4); }, 4},
  };
  for (const Case& c : cases) {
    std::string name = std::string(c.what) + ".log";
    ProcessResult r = run_in_child([&] {
      qf::error_finit(name.c_str());
      if (!error.active) return 90;
      c.run();
      return 91;
    });
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_NE(log_text(name).find("----- Fin log processus "), std::string::npos) << c.what;
  }
}

TEST_F(ErrorLog, ExitOperationsChainThroughTheSlots) {
  ProcessResult r = run_in_child([] {
    qf::error_finit("app.log");
    error.exit_status = [](int status) {
      std::printf("exit_status slot %d\n", status);
      qf::exit_status(status + 10);
    };
    error.end = [] {
      std::printf("end slot\n");
      qf::end();
    };
    error.exit_err();
    return 91;
  });
  EXPECT_EQ(r.status, 11);
  EXPECT_EQ(r.out, "exit_status slot 1\nend slot\n");
  EXPECT_NE(log_text("app.log").find("----- Fin log processus "), std::string::npos);
}

TEST_F(ErrorLog, ExitOperationsWithNoLogJustExit) {
  struct Case {
    const char* what;
    void (*run)();
    int status;
    const char* out;
  } cases[] = {
      {"exit_ok", [] { qf::exit_ok(); }, 0, ""},
      {"exit_err", [] { qf::exit_err(); }, 1, ""},
      {"exit_status", [] { qf::exit_status(6); }, 6, ""},
      {"exit_msg", [] { qf::exit_msg(2, "message %s\n", "seul"); }, 2, "message seul\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run_in_child([&] {
      c.run();
      return 91;
    });
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST(Redirect, MovesADescriptorAndClosesOrKeepsTheSecond) {
  TempDir dir;
  for (bool keep : {false, true}) {
    int a = ::open(dir.file("a").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int b = ::open(dir.file("b").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    int former = keep ? qf::redirect_fd2(a, b) : qf::redirect_fd(a, b);
    ASSERT_GE(former, 0);
    EXPECT_NE(former, a);
    EXPECT_EQ(::write(a, "to b ", 5), 5);
    EXPECT_EQ(::write(former, "to a", 4), 4);
    errno = 0;
    int flags = ::fcntl(b, F_GETFD);
    if (keep) {
      EXPECT_GE(flags, 0) << "redirect_fd2 closed fd2";
      ::close(b);
    } else {
      EXPECT_EQ(flags, -1) << "redirect_fd left fd2 open";
      EXPECT_EQ(errno, EBADF);
    }
    ::close(a);
    ::close(former);
    EXPECT_EQ(read_file(dir.file("a")), "to a");
    EXPECT_EQ(read_file(dir.file("b")), "to b ");
  }
}

TEST(Redirect, FailuresReportTheirStepAndKeepNothing) {
  TempDir dir;
  int target = ::open(dir.file("target").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(target, 0);
  struct Case {
    const char* what;
    int (*redirect)(int, int);
    bool bad_first;
    const char* line;
  } cases[] = {
      {"redirect_fd dup", qf::redirect_fd, true,
       "Erreur dans le fichier error ligne 115, Erreur pendant la duplication : Bad file "
       "descriptor\n"},
      {"redirect_fd dup2", qf::redirect_fd, false,
       "Erreur dans le fichier error ligne 120, Erreur pendant le changement de fd : Bad file "
       "descriptor\n"},
      {"redirect_fd2 dup", qf::redirect_fd2, true,
       "Erreur dans le fichier error ligne 137, Erreur pendant la duplication : Bad file "
       "descriptor\n"},
      {"redirect_fd2 dup2", qf::redirect_fd2, false,
       "Erreur dans le fichier error ligne 142, Erreur pendant le changement de fd : Bad file "
       "descriptor\n"},
  };
  for (const Case& c : cases) {
    CaptureFd err(2);
    int next_fd = lowest_free_fd();
    int result = c.bad_first ? c.redirect(-1, target) : c.redirect(target, -1);
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(lowest_free_fd(), next_fd) << c.what << ": a duplicate stayed open";
    EXPECT_EQ(err.text(), c.line) << c.what;
    EXPECT_GE(::fcntl(target, F_GETFD), 0) << c.what << ": the valid descriptor was closed";
  }
  EXPECT_EQ(::write(target, "still mine", 10), 10);
  ::close(target);
  EXPECT_EQ(read_file(dir.file("target")), "still mine");
}

}  // namespace
