// The diagnostics log: descriptor 2 into a log file with header and footer, the slots of
// `error`, the exit operations (in forked children), and descriptor redirection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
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
#include <thread>
#include <vector>

#include "internal/diag.h"
#include "error.h"
#include "internal/seams.h"
#include "testkit.h"

namespace {

using qf::error;
using namespace qf::testkit;

// Tests compare whole log texts byte for byte, so this must match the logged line exactly, spaces
// around the colon included. header(12, 1700) gives "----- Log processus 12 (timestamp : 1700)
// -----" and a newline.
std::string header(int pid, long timestamp) {
  return "----- Log processus " + std::to_string(pid) +
         " (timestamp : " + std::to_string(timestamp) + ") -----\n";
}

// Here seconds is the time the log lasted, not a clock reading as in header(). A log started at
// 1700 and ended at 1702 has 2.
std::string footer(int pid, long seconds) {
  return "----- Fin log processus " + std::to_string(pid) +
         " (temps en seconde : " + std::to_string(seconds) + ") -----\n";
}

// The seconds a footer reports, or -1 when text holds no footer at offset at.
long footer_seconds(const std::string& text, size_t at, int pid) {
  // The prefix stops right before the number, so the parse below can begin at its end.
  const std::string start =
      "----- Fin log processus " + std::to_string(pid) + " (temps en seconde : ";
  // compare() throws when at lies past the end of text, so callers first assert that text begins
  // with the part they expect before at. With at equal to the size it compares an empty piece and
  // the result is -1.
  if (text.compare(at, start.size(), start) != 0) return -1;
  // strtol stops at the closing bracket, so the tail of the line goes unchecked here. Callers
  // cover it by building footer() from this value and comparing the whole text. A result of -1
  // makes that comparison fail too.
  return std::strtol(text.c_str() + at + start.size(), nullptr, 10);
}

// The order of a directory iteration is unspecified, so callers compare the result directly just
// where they expect at most one entry.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

// log_name is compared as a pointer, not as text, so a name copied to a new address counts as a
// change. A field added to the record needs a term here, or a change to it would go unnoticed.
bool same_record(const qf::ErrorHandler& a, const qf::ErrorHandler& b) {
  return a.active == b.active && a.log_name == b.log_name && a.saved_fd == b.saved_fd &&
         a.start_time == b.start_time && a.end == b.end && a.exit_ok == b.exit_ok &&
         a.exit_err == b.exit_err && a.exit_status == b.exit_status && a.exit_msg == b.exit_msg &&
         a.add == b.add && a.printerr == b.printerr && a.printadd == b.printadd;
}

// How many footers a log text holds.
int footers_in(const std::string& text) {
  int n = 0;
  // Each search resumes one character after the last hit, otherwise it would find the same footer
  // forever. Header lines lack "Fin" and so do not match.
  for (size_t at = text.find("----- Fin log processus "); at != std::string::npos;
       at = text.find("----- Fin log processus ", at + 1))
    ++n;
  return n;
}

// The exit operations each in a child, through the slots: what a slot must do is
// end the process with its status, printing exit_msg's message.
struct ExitSlot {
  const char* what;
  // A plain function pointer, which a lambda without captures converts to.
  void (*run)();
  // The exit status the child must end with.
  int status;
  // What the child must have written to standard output, in full.
  const char* out;
};
// Each lambda reads its slot when it is called, not when the table is built, so it runs whatever
// the slot holds at that moment.
const ExitSlot kExitSlots[] = {
    {"exit_ok", [] { error.exit_ok(); }, 0, ""},
    {"exit_err", [] { error.exit_err(); }, 1, ""},
    {"exit_status", [] { error.exit_status(6); }, 6, ""},
    {"exit_msg", [] { error.exit_msg(2, "message %s\n", "seul"); }, 2, "message seul\n"},
};

// With no log, and after one has ended, every slot acts as the module's operation does
// without a log: end changes nothing, the reports go once to descriptor 2, the exit
// operations just exit. "" when they do, else what went wrong.
std::string slots_act_without_a_log() {
  if (error.active) return "a log is active";
  // Calling an empty slot would crash the test program, so this is settled before any of them is
  // called.
  if (!error.end || !error.add || !error.printerr || !error.printadd || !error.exit_ok ||
      !error.exit_err || !error.exit_status || !error.exit_msg)
    return "a slot is empty";
  // Findings are gathered rather than returned at the first one, so a failing test shows all that
  // went wrong in one message.
  std::string wrong;
  {
    // A copy of the whole record, taken before end() runs, is what shows whether that call touched
    // any field.
    const qf::ErrorHandler before = error;
    CaptureFd err(2);
    error.end();
    if (!same_record(before, error)) wrong += "end changed the record; ";
    error.add("add\n");
    error.printerr("printerr\n");
    error.printadd("printadd\n");
    std::string text = err.text();
    // The exact match also catches a report that is sent twice, as could happen if printadd wrote
    // to both of its destinations with no log to tell them apart.
    if (text != "add\nprinterr\nprintadd\n") wrong += "the reports gave '" + text + "'; ";
  }
  for (const ExitSlot& c : kExitSlots) {
    ProcessResult r = run_in_child([&] {
      // An exit operation must not come back. If one does, the child returns 91, which no entry of
      // the table expects.
      c.run();
      return 91;
    });
    if (r.status != c.status || r.out != c.out || !r.err.empty())
      wrong += std::string(c.what) + " gave " + std::to_string(r.status) + " '" + r.out + "' '" +
               r.err + "'; ";
  }
  return wrong;
}

// Restores the file creation mask however the test ends.
struct ScopedUmask {
  // umask() sets the new mask and returns the old one in a single call, which is how the previous
  // value is obtained.
  explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous); }
  mode_t previous;
};

// Each test runs in a fresh working directory and never leaves a log behind, since the
// log holds this process's descriptor 2.
class ErrorLog : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test at once, possibly with a log active. This runs before the
  // members are destroyed, so the log ends while dir_ still exists. It calls qf::end directly
  // because a test may have replaced the slot.
  void TearDown() override {
    if (error.active) qf::end();
  }
  std::string log_text(const std::string& name) const { return read_file(dir_.file(name)); }

  // Must be declared before cd_, whose initializer reads its path. Members are destroyed in
  // reverse order, so cd_ goes first and the directory after it.
  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
  // Read in the parent process. A log started in a forked child carries another pid, so those
  // tests take the pid from the header instead.
  const int pid_ = static_cast<int>(::getpid());
};

TEST_F(ErrorLog, InitWritesHeaderMessagesAndFooterAndGivesDescriptor2Back) {
  // Capturing before the start makes the capture the former standard error, to which the log must
  // give descriptor 2 back.
  CaptureFd err(2);
  // Taken after the capture is set up, so the descriptors it uses are not counted. The same number
  // coming back at the end shows that the log released its own.
  int next_fd = lowest_free_fd();
  long before = static_cast<long>(std::time(nullptr));
  qf::error_init();
  ASSERT_EQ(error.active, 1);
  long started = static_cast<long>(error.start_time);
  ASSERT_NE(error.log_name, nullptr);
  // The name is copied because ending the log resets error.log_name to null; the same goes for the
  // start time above.
  std::string name = error.log_name;
  EXPECT_GE(error.saved_fd, 0);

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
  EXPECT_EQ(slots_act_without_a_log(), "");

  // The name's clock reading comes first, the header's second.
  long named = -1;
  // sscanf returns 1 as soon as the number is read, even if ".log" does not follow. Rebuilding the
  // name from the number on the next line checks the rest.
  ASSERT_EQ(std::sscanf(name.c_str(), "err-%ld.log", &named), 1) << name;
  EXPECT_EQ(name, "err-" + std::to_string(named) + ".log");
  EXPECT_LE(before, named);
  EXPECT_LE(named, started);
  EXPECT_LE(started, after);

  std::string text = log_text(name);
  std::string front = header(pid_, started) + "message 7 sept\nvia stderr\n";
  ASSERT_EQ(text.substr(0, front.size()), front);
  // The footer begins right where the expected front ends, so its offset is the length of front.
  long seconds = footer_seconds(text, front.size(), pid_);
  // Equal readings mean the whole log lasted less than a clock tick, so the footer must say 0.
  // Otherwise the end fell somewhere between the two: with a start at 100 and a last reading of
  // 102, any value from 0 to 2 is right.
  if (after == started) {
    EXPECT_EQ(seconds, 0);
  } else {
    EXPECT_GE(seconds, 0);
    EXPECT_LE(seconds, after - started);
  }
  EXPECT_EQ(text, front + footer(pid_, seconds));
}

// Once error_init has started a log, every slot does its operation on that log: the
// reports reach their destinations, and each exit operation ends that log (each in a
// child, which tells where its log is and how many footers it held before).
TEST_F(ErrorLog, AfterErrorInitEverySlotDoesItsOperation) {
  {
    CaptureFd err(2);
    qf::error_init();
    ASSERT_EQ(error.active, 1);
    std::string name = error.log_name;
    // The three reports differ in destination: printadd goes to the log and the former standard
    // error, printerr to the former standard error alone, add to the log alone.
    error.printadd("both\n");
    error.printerr("before only\n");
    error.add("log only\n");
    error.end();
    EXPECT_EQ(error.active, 0);
    EXPECT_EQ(err.text(), "both\nbefore only\n");
    std::string text = log_text(name);
    // The searched text runs from the end of the header line to the start of the footer, so it
    // proves that nothing else stands between them, without needing the pid or the times.
    EXPECT_NE(text.find(") -----\nboth\nlog only\n----- Fin log processus "), std::string::npos)
        << text;
  }
  for (const ExitSlot& c : kExitSlots) {
    ProcessResult r = run_in_child([&] {
      qf::error_init();
      if (!error.active) return 90;
      // The log is named after the second it starts in, so a child may append to a file that an
      // earlier one already ended. Counting the footers beforehand allows for that: 1 before must
      // become 2 after.
      std::printf("%s %d\n", error.log_name, footers_in(read_file(error.log_name)));
      // Flushed here, so that this line comes out whatever the exit operation does with the
      // stream.
      std::fflush(stdout);
      c.run();
      return 91;
    });
    EXPECT_EQ(r.status, c.status) << c.what;
    // 63 characters at most are read into this buffer, leaving room for the terminating zero.
    char name[64] = "";
    int before = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%63s %d\n", name, &before), 2) << c.what << r.out;
    // The first line is the child's own note; all that follows it was printed by the exit
    // operation.
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(footers_in(log_text(name)), before + 1) << c.what << ": its log was not ended";
  }
}

// Log names have a resolution of one second, so a second start in the same second opens the same
// file and appends to it. This can be seen just when the clock does not tick in between, hence the
// repeated attempts.
TEST_F(ErrorLog, TwoStartsInOneSecondShareTheFile) {
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    // Each attempt has its own directory, so files left by one that was given up do not add to the
    // count of names.
    TempDir fresh;
    ScopedChdir in(fresh.path());
    std::time_t first = std::time(nullptr);
    qf::error_init();
    // Starting while a log is active ends that one first, which is why the file holds two pairs of
    // header and footer.
    qf::error_init();
    long started = static_cast<long>(error.start_time);
    error.end();
    // If the clock shows the same second before the first start and after the end, both starts and
    // both ends fell within it. That justifies one file name, equal timestamps and durations of 0.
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
  // Unlike error_init, this start takes the file name from the caller, and existing content must
  // survive it.
  qf::error_finit("app.log");
  ASSERT_EQ(error.active, 1);
  EXPECT_STREQ(error.log_name, "app.log");
  long started = static_cast<long>(error.start_time);
  error.add("later line\n");
  error.end();
  std::string text = log_text("app.log");
  // The earlier line must come first and the header right after it, which shows that the file was
  // neither truncated nor overwritten.
  std::string front = "earlier line\n" + header(pid_, started) + "later line\n";
  ASSERT_EQ(text.substr(0, front.size()), front);
  EXPECT_EQ(text, front + footer(pid_, footer_seconds(text, front.size(), pid_)));
}

TEST_F(ErrorLog, StartingAgainEndsTheCurrentLogThroughTheSlot) {
  // Static because the slot is a plain function pointer, so the lambda put into it cannot capture
  // a local variable.
  static int ended = 0;
  // The static keeps its value if the test is run again in the same process, so it is set back
  // each time.
  ended = 0;
  qf::error_finit("first.log");
  ASSERT_EQ(error.active, 1);
  error.add("in first\n");
  // The replacement still has to call qf::end, or the first log would not be ended. The counter
  // shows that the next start goes through the slot and not straight to the function.
  error.end = [] {
    ++ended;
    qf::end();
  };
  qf::error_finit("second.log");
  EXPECT_EQ(ended, 1);
  ASSERT_EQ(error.active, 1);
  EXPECT_STREQ(error.log_name, "second.log");
  error.add("in second\n");
  error.end();
  // Still 1 after a second end: the start of the new log put the module's own function back into
  // the slot, so the lambda was not called again.
  EXPECT_EQ(ended, 1) << "the new log fills its slots afresh";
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
  // The argument points at the very string that ending the current log releases, so the start must
  // copy it beforehand.
  qf::error_finit(error.log_name);
  ASSERT_EQ(error.active, 1);
  EXPECT_STREQ(error.log_name, "same.log");
  long second = static_cast<long>(error.start_time);
  error.end();
  // A single file under the right name shows that the path was still intact when the file was
  // opened again.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"same.log"});
  std::string text = log_text("same.log");
  std::string front = header(pid_, first);
  long ended = footer_seconds(text, front.size(), pid_);
  ASSERT_GE(ended, 0) << text;
  // The file must hold header, footer, header, footer: the first log was properly ended before the
  // second one was started.
  front += footer(pid_, ended) + header(pid_, second);
  ASSERT_EQ(text.substr(0, front.size()), front);
  EXPECT_EQ(text, front + footer(pid_, footer_seconds(text, front.size(), pid_)));
}

// Without memory to copy the name it would restart under, the current log stays as it
// is: ending it first would release that very name before the open.
TEST_F(ErrorLog, RestartingUnderItsOwnNameWithoutMemoryKeepsTheLog) {
  qf::error_finit("same.log");
  ASSERT_EQ(error.active, 1);
  qf::seams::fail_allocations(1);
  qf::error_finit(error.log_name);
  // Only the restart runs between arming the seam and this reading, so the one refusal counted
  // belongs to it.
  int refused = qf::seams::refused_allocations();
  // Called before the checks below, which need memory themselves.
  qf::seams::restore();
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(error.active, 1);
  EXPECT_STREQ(error.log_name, "same.log");
  error.end();
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"same.log"});
  // The report is found inside the log because that log is still active and still holds descriptor
  // 2.
  EXPECT_NE(log_text("same.log").find("Erreur dans le fichier error ligne 167, Erreur lors de "
                                      "l'ouverture du fichier de log : Cannot allocate memory\n"),
            std::string::npos)
      << log_text("same.log");
}

TEST_F(ErrorLog, OpenFailureLeavesStandardErrorAlone) {
  CaptureFd err(2);
  // Measured before the failing start, so that a descriptor left behind by it would show as a
  // different number.
  int next_fd = lowest_free_fd();
  qf::error_finit("missing/dir/app.log");
  EXPECT_EQ(lowest_free_fd(), next_fd);
  // The missing directories are not created: the open fails, and its reason ends the message on
  // the untouched standard error.
  EXPECT_EQ(
      err.text(),
      "Erreur dans le fichier error ligne 167, Erreur lors de l'ouverture du fichier de log : "
      "No such file or directory\n");
  EXPECT_EQ(error.active, 0);
  EXPECT_EQ(slots_act_without_a_log(), "");
}

// Covers the step after the open. The file is open when the seek fails, so the failure path has a
// descriptor to release.
TEST_F(ErrorLog, SeekFailureClosesTheFile) {
  ASSERT_EQ(::mkfifo(dir_.file("pipe").c_str(), 0600), 0);
  CaptureFd err(2);
  int next_fd = lowest_free_fd();
  qf::error_finit("pipe");  // a FIFO opens read-write at once but cannot seek
  EXPECT_EQ(lowest_free_fd(), next_fd) << "the log file stayed open";
  // A single line, on the original standard error: the seek comes before descriptor 2 is
  // redirected.
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier error ligne 172, Erreur lors du deplacement dans le fichier : "
            "Illegal seek\n");
  EXPECT_EQ(error.active, 0);
}

TEST_F(ErrorLog, RedirectionFailureOnStart) {
  // Runs in a child so that the lowered descriptor limit does not affect the tests that follow.
  ProcessResult r = run_in_child([] {
    // One descriptor left: the open takes it and the duplication of descriptor 2 fails.
    int next_fd = lowest_free_fd();
    // The limit is one more than the highest number allowed. If the lowest free descriptor is 5, a
    // limit of 6 lets the open have 5 and leaves nothing for the next call.
    DescriptorLimit limit(next_fd + 1);
    if (!limit.ok()) return 11;
    qf::error_finit("app.log");
    if (error.active != 0 || error.saved_fd != -1) return 12;
    // The same lowest number must be free again, so the opened log file was closed on the way out.
    return lowest_free_fd() == next_fd ? 0 : 13;
  });
  EXPECT_EQ(r.status, 0);
  // Two lines appear because two levels report: first the duplication that failed, then the start
  // that gives up because of it.
  EXPECT_EQ(r.err,
            "Erreur dans le fichier error ligne 115, Erreur pendant la duplication : Too many open "
            "files\n"
            "Erreur dans le fichier error ligne 178, Impossible de rediriger la sortie d'erreur "
            "standard\n");
  // The file exists, since the open succeeded, but it is empty: the header is written after the
  // redirection, which was not reached.
  EXPECT_EQ(log_text("app.log"), "");
}

TEST_F(ErrorLog, FailedEndLeavesTheLogActive) {
  CaptureFd err(2);
  qf::error_finit("app.log");
  ASSERT_EQ(error.active, 1);
  long started = static_cast<long>(error.start_time);
  int saved = error.saved_fd;
  // A number well above those in use, so it should not be open. The assertion below makes sure of
  // it.
  int closed = lowest_free_fd() + 100;
  ASSERT_EQ(::fcntl(closed, F_GETFD), -1);
  error.saved_fd = closed;  // nothing to give descriptor 2 back to
  error.end();
  EXPECT_EQ(error.active, 1);
  EXPECT_STREQ(error.log_name, "app.log");
  // The slot must keep its function after a failed end, so that the program can try again, as the
  // lines below do.
  EXPECT_EQ(error.end, &qf::end);
  error.saved_fd = saved;
  error.end();
  EXPECT_EQ(error.active, 0);
  // Nothing reached the former standard error: descriptor 2 still belonged to the log when the
  // failures were reported.
  EXPECT_EQ(err.text(), "");

  std::string text = log_text("app.log");
  std::string front = header(pid_, started);
  long first = footer_seconds(text, front.size(), pid_);
  ASSERT_GE(first, 0) << text;
  // The footer is written before descriptor 2 is given back. A failed end therefore leaves a
  // footer, then its two error lines, and the successful retry adds a second footer.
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
  // Long enough to show a report being cut to a fixed buffer of ordinary size.
  std::string big(10000, 'b');
  error.printadd("%s\n", big.c_str());
  error.end();

  // The former standard error has both printadd texts and the printerr one, but not the text given
  // to add.
  EXPECT_EQ(err.text(), "x=42, 100%d %n%s\nonly before the log c\n" + big + "\n");
  std::string text = log_text("app.log");
  // The log has both printadd texts and the add one, in call order, but not the text given to
  // printerr.
  std::string front = header(pid_, started) + "x=42, 100%d %n%s\nonly in the log\n" + big + "\n";
  ASSERT_EQ(text.substr(0, front.size()), front);
  EXPECT_EQ(text, front + footer(pid_, footer_seconds(text, front.size(), pid_)));
}

TEST_F(ErrorLog, WithNoLogActiveReportsGoOnceToDescriptor2) {
  for (int saved : {0, -1}) {  // program start, and after a failed redirection
    // Set by hand to put the inactive record into each state. With no log active, neither value
    // may be taken for a descriptor to write to.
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
  // Back to the value at program start, for the tests that run after this one.
  error.saved_fd = 0;
}

TEST_F(ErrorLog, LogFileHasPermissionBits0700LessTheMask) {
  // The mask removes bits from 0700. 022 and 077 touch group and others only, so 0700 remains;
  // 0177 also takes the owner's execute bit, which leaves 0600.
  struct Case {
    mode_t mask;
    mode_t mode;
  } cases[] = {{0, 0700}, {022, 0700}, {077, 0700}, {0177, 0600}};
  for (const Case& c : cases) {
    // The mode applies when a file is created, so each case needs a new name. The number is in
    // decimal here: mask 022 gives "mask18.log".
    std::string name = "mask" + std::to_string(c.mask) + ".log";
    {
      ScopedUmask mask(c.mask);
      qf::error_finit(name.c_str());
      ASSERT_EQ(error.active, 1);
      error.end();
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir_.file(name).c_str(), &st), 0);
    // Masking with 07777 drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "mask " << c.mask;
  }
}

// The exit operations end the process, so each runs in a child of its own.
TEST_F(ErrorLog, ExitMsgPrintsEndsTheLogAndExits) {
  ProcessResult r = run_in_child([] {
    qf::error_finit("app.log");
    if (!error.active) return 90;
    // Without a newline or a flush this text waits in the buffer. The message must come after it,
    // and neither may be lost when the process ends.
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
  // The child's pid is not known in the parent, so it is read from the header along with the start
  // time, and both are then used to rebuild the expected text.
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
    // One file for each case, so that a footer found in it can come from that case alone.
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

// Follows the chain: exit_err calls the exit_status slot with 1, the replacement passes 11 to
// qf::exit_status, and that calls the end slot before the process exits.
TEST_F(ErrorLog, ExitOperationsChainThroughTheSlots) {
  ProcessResult r = run_in_child([] {
    qf::error_finit("app.log");
    error.exit_status = [](int status) {
      std::printf("exit_status slot %d\n", status);
      // The added 10 shows in the exit status that the replaced slot, and not the module's
      // function directly, received the call.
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
  // The order of the two lines proves the order of the chain, and a single occurrence of each that
  // neither slot ran twice.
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
      // The slots hold these functions before any log has started.
      {"slot exit_ok", [] { error.exit_ok(); }, 0, ""},
      {"slot exit_err", [] { error.exit_err(); }, 1, ""},
      {"slot exit_status", [] { error.exit_status(6); }, 6, ""},
      {"slot exit_msg", [] { error.exit_msg(2, "message %s\n", "seul"); }, 2, "message seul\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run_in_child([&] {
      // Checked in the child, which inherits the record as it stood in the parent at the fork.
      if (error.active) return 90;
      c.run();
      return 91;
    });
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
  // The exits must not have started a log either, so the working directory is still empty.
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

// A program may empty a slot; the operations that chain through it skip it and still
// end the process with their status.
TEST_F(ErrorLog, ExitOperationsSkipAnEmptiedSlot) {
  // Names the slot set to null before the operation runs.
  enum Emptied { kExitStatus, kEnd, kNone };
  struct Case {
    const char* what;
    Emptied emptied;
    void (*run)();
    int status;
    const char* out;
    // Whether the log still gets its footer. Ending the log is reached through exit_status and
    // then end, so emptying either one leaves the footer out, while the exit status and the
    // message stay the same.
    bool footer;
  } cases[] = {
      {"exit_ok", kExitStatus, [] { qf::exit_ok(); }, 0, "", false},
      {"exit_err", kExitStatus, [] { qf::exit_err(); }, 1, "", false},
      {"exit_msg", kExitStatus, [] { qf::exit_msg(3, "m %d\n", 3); }, 3, "m 3\n", false},
      {"exit_status", kEnd, [] { qf::exit_status(4); }, 4, "", false},
      {"exit_err, end emptied", kEnd, [] { qf::exit_err(); }, 1, "", false},
      {"exit_err, nothing emptied", kNone, [] { qf::exit_err(); }, 1, "", true},
  };
  for (const Case& c : cases) {
    // Logs append to what is there, so a footer from one case would still be found in the next.
    std::remove("app.log");
    ProcessResult r = run_in_child([&] {
      qf::error_finit("app.log");
      if (!error.active) return 90;
      if (c.emptied == kExitStatus) error.exit_status = nullptr;
      if (c.emptied == kEnd) error.end = nullptr;
      c.run();
      return 91;
    });
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(log_text("app.log").find("----- Fin log processus ") != std::string::npos, c.footer)
        << c.what;
  }
}

TEST_F(ErrorLog, ReportingSlotsWorkBeforeAnyLog) {
  // In a child, so its output is collected whole and the parent's record is left alone.
  ProcessResult r = run_in_child([] {
    if (error.active) return 90;
    error.add("add %d\n", 1);
    error.printerr("printerr %d\n", 2);
    error.printadd("printadd %d\n", 3);
    // With no log active this must do nothing, and the process must carry on to its return.
    error.end();
    return error.active ? 91 : 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "add 1\nprinterr 2\nprintadd 3\n");
  EXPECT_EQ(r.out, "");
}

// Starting over a null or empty path ends the current log first, as any failed start does.
TEST_F(ErrorLog, NullOrEmptyPathFailsWithLine167) {
  struct Case {
    const char* path;
    const char* reason;
  } cases[] = {{nullptr, "Invalid argument"}, {"", "No such file or directory"}};
  const std::string line =
      "Erreur dans le fichier error ligne 167, Erreur lors de l'ouverture du fichier de log : ";
  for (const Case& c : cases) {
    const char* shown = c.path == nullptr ? "null" : "empty";
    CaptureFd err(2);
    // The first call fails with no log active, the second below with one active. Both must give
    // the same line, which is why the expected text holds it twice.
    qf::error_finit(c.path);
    EXPECT_EQ(error.active, 0) << shown;
    qf::error_finit("current.log");
    ASSERT_EQ(error.active, 1) << shown;
    long started = static_cast<long>(error.start_time);
    qf::error_finit(c.path);
    EXPECT_EQ(error.active, 0) << shown;
    EXPECT_EQ(error.log_name, nullptr) << shown;
    EXPECT_EQ(slots_act_without_a_log(), "") << shown;
    // The second line arrives here and not in current.log, because that log had already given
    // descriptor 2 back when the failure was reported.
    EXPECT_EQ(err.text(), line + c.reason + "\n" + line + c.reason + "\n") << shown;
    std::string text = log_text("current.log");
    std::string front = header(pid_, started);
    ASSERT_EQ(text.substr(0, front.size()), front) << shown;
    EXPECT_EQ(text, front + footer(pid_, footer_seconds(text, front.size(), pid_))) << shown;
    // The next case uses the same name and expects its header at the very start of the file.
    std::remove("current.log");
  }
}

// A service manager may start a program with descriptors 0 to 2 closed. The log must then
// land on descriptor 2 (not on whatever the program opens next), keep its saved
// descriptor out of 0 to 2, and leave closed what was closed.
TEST_F(ErrorLog, LogStartedWithLowDescriptorsClosedHoldsDescriptor2) {
  // The lists in closed are in ascending order, which the next step relies on: descriptor 2 is
  // closed exactly when it comes last.
  struct Case {
    const char* what;
    std::vector<int> closed;
  } cases[] = {{"2", {2}}, {"0 1 2", {0, 1, 2}}, {"1 2", {1, 2}}, {"0 1", {0, 1}}, {"1", {1}}};
  for (const Case& c : cases) {
    bool stderr_closed = c.closed.back() == 2;
    std::string name = "closed " + std::string(c.what) + ".log";
    ProcessResult r = run_in_child([&] {
      for (int fd : c.closed) ::close(fd);
      qf::error_finit(name.c_str());
      // Each check returns a code of its own, so the status seen by the parent tells which step
      // failed.
      if (error.active != 1) return 10;
      // With descriptor 2 closed there is nothing to save, so -1 is expected. Otherwise the saved
      // copy must lie above 2, even when 0 or 1 was free and a plain duplication would have taken
      // it.
      if (stderr_closed ? error.saved_fd != -1 : error.saved_fd <= 2) return 11;
      for (int fd : c.closed) {
        // Descriptor 2 is left out because the log itself holds it now.
        if (fd != 2 && fd_is_open(fd)) return 12;  // the log took none of the program's numbers
      }
      // An open takes the lowest free number, so this file may well get 0 or 1. It must not get 2,
      // or reports would go into the program's own file.
      int other = ::open("other", O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (other < 0 || other == 2) return 13;
      error.add("dans le log\n");
      qf::diag_line("file", 41, "Le chemin n'est pas un dossier");
      error.printerr("avant le log\n");
      ::close(other);
      qf::end();
      if (error.active != 0) return 14;
      // The extra file is closed before this loop, as it may have taken one of the numbers checked
      // here.
      for (int fd : c.closed) {
        if (fd_is_open(fd)) return 15;  // closed stays closed
      }
      error.add("apres le log\n");
      // An empty file shows that none of the reports, before or after the end, was written to the
      // program's own file.
      return read_file("other").empty() ? 0 : 16;
    });
    EXPECT_EQ(r.status, 0) << c.what;
    // When descriptor 2 was closed from the start, printerr during the log and add after it have
    // nowhere to write, so nothing is expected.
    EXPECT_EQ(r.err, stderr_closed ? "" : "avant le log\napres le log\n") << c.what;
    std::string text = log_text(name);
    int child = 0;
    long started = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "----- Log processus %d (timestamp : %ld) -----\n", &child,
                          &started),
              2)
        << c.what << ": " << text;
    std::string front = header(child, started) +
                        "dans le log\n"
                        "Erreur dans le fichier file ligne 41, Le chemin n'est pas un dossier\n";
    ASSERT_EQ(text.substr(0, front.size()), front) << c.what;
    EXPECT_EQ(text, front + footer(child, footer_seconds(text, front.size(), child))) << c.what;
  }
}

// dup and dup2 give a descriptor without the close-on-exec flag, so the flag has to be put back
// explicitly when the log ends.
TEST_F(ErrorLog, EndGivesDescriptor2BackWithItsFlags) {
  ProcessResult r = run_in_child([] {
    if (::fcntl(2, F_SETFD, FD_CLOEXEC) != 0) return 10;
    qf::error_finit("app.log");
    if (error.active != 1) return 11;
    qf::end();
    return ::fcntl(2, F_GETFD) == FD_CLOEXEC ? 0 : 12;
  });
  EXPECT_EQ(r.status, 0);
}

// Each thread starts and ends its own log; a start ends whichever log is active, so
// every file holds header and footer lines in strict alternation.
TEST_F(ErrorLog, ConcurrentStartsAndEndsKeepTheLogConsistent) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  CaptureFd err(2);
  int next_fd = lowest_free_fd();
  // Written around the threads' work, the two marks show that descriptor 2 leads to the same place
  // before and after.
  ASSERT_EQ(::write(2, "before\n", 7), 7);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string name = "t" + std::to_string(t) + ".log";
      for (int i = 0; i < kRounds; ++i) {
        // Another thread may end this log before the call below does, and that call may end
        // another thread's log or find none. Even so, each start writes one header and each log is
        // ended once.
        qf::error_finit(name.c_str());
        qf::end();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(::write(2, "after\n", 6), 6);
  EXPECT_EQ(error.active, 0);
  EXPECT_EQ(error.log_name, nullptr);
  EXPECT_EQ(slots_act_without_a_log(), "");
  EXPECT_EQ(lowest_free_fd(), next_fd) << "a descriptor of a log stayed open";
  EXPECT_EQ(err.text(), "before\nafter\n");

  const std::string head = "----- Log processus " + std::to_string(pid_) + " (timestamp : ";
  const std::string foot =
      "----- Fin log processus " + std::to_string(pid_) + " (temps en seconde : ";
  int headers = 0, footers = 0;
  for (int t = 0; t < kThreads; ++t) {
    std::string text = log_text("t" + std::to_string(t) + ".log");
    size_t at = 0;
    bool want_header = true;
    // Reads the file line by line and flips the expected kind after each, so two headers or two
    // footers in a row fail.
    while (at < text.size()) {
      size_t eol = text.find('\n', at);
      ASSERT_NE(eol, std::string::npos) << "cut line in t" << t;
      std::string line = text.substr(at, eol - at);
      const std::string& start = want_header ? head : foot;
      ASSERT_EQ(line.compare(0, start.size(), start), 0) << "t" << t << ": " << line;
      ++(want_header ? headers : footers);
      want_header = !want_header;
      at = eol + 1;
    }
    // True here means the last line was a footer, so no log was left unended.
    EXPECT_TRUE(want_header) << "t" << t << " ends without a footer";
  }
  // 8 threads with 40 rounds each make 320 headers. The total also catches starts that failed
  // without a trace in any file.
  EXPECT_EQ(headers, kThreads * kRounds);
  EXPECT_EQ(footers, headers);
}

// The report of a failed write goes to the former standard error, since the log itself cannot take
// it.
const std::string kLogWriteFailed =
    "Erreur dans le fichier error ligne 185, Erreur pendant l'ecriture dans le fichier de log : "
    "No space left on device\n";

// Every write to /dev/full fails: the header's failure is reported, the later ones are not.
TEST_F(ErrorLog, FailingLogWritesAreReportedOncePerLogOnTheFormerStandardError) {
  ProcessResult r = run_in_child([] {
    // Two logs in a row show that the report is made once for each log, not once for the whole
    // process.
    for (int round = 0; round < 2; ++round) {
      qf::error_finit("/dev/full");
      // The failed header does not undo the start: the log still counts as active.
      if (error.active != 1) return 10;
      for (int i = 0; i < 3; ++i) error.add("ligne %d\n", i);
      qf::diag_line("file", 41, "Le chemin n'est pas un dossier");
      // Its log half fails without a word, but the half for the former standard error must still
      // come through.
      error.printadd("des deux cotes %d\n", round);
      qf::end();
      if (error.active != 0) return 11;
    }
    error.add("apres\n");
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            kLogWriteFailed + "des deux cotes 0\n" + kLogWriteFailed + "des deux cotes 1\napres\n");
}

// A real full disk: a 16 kB tmpfs in a mount namespace of the child's own.
TEST_F(ErrorLog, FullFileSystemIsReportedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  dir_.mkdir("small");
  const std::string mount_point = dir_.file("small");
  const std::string log = mount_point + "/app.log";
  // A status apart from 0 and the failure codes 10 to 13, so the parent can tell a missing
  // privilege from a failed check.
  constexpr int kNoNamespace = 70;
  ProcessResult r = run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return kNoNamespace;
    // Makes the mounts private first, so that the tmpfs below does not spread to the parent's
    // mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
    if (::mount("qf-small", mount_point.c_str(), "tmpfs", 0, "size=16k") != 0) return kNoNamespace;
    qf::error_finit(log.c_str());
    if (error.active != 1) return 10;
    // Each report is 3 digits, 99 letters and a newline, 103 bytes, so 400 of them make 41200
    // bytes.
    std::string line(99, 'x');
    for (int i = 0; i < 400; ++i) error.add("%03d%s\n", i, line.c_str());  // 40 kB into 16 kB
    qf::end();
    if (error.active != 0) return 11;
    struct stat st {};
    if (::stat(log.c_str(), &st) != 0) return 12;
    // The file must have grown past half of the file system, so the log did work until the space
    // ran out, and it cannot exceed the 16384 bytes available.
    return st.st_size > 8192 && st.st_size <= 16384 ? 0 : 13;
  });
  if (r.status == kNoNamespace) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  EXPECT_EQ(r.status, 0);
  // More than two hundred reports do not fit, yet one line is expected.
  EXPECT_EQ(r.err, kLogWriteFailed);
}

TEST(Redirect, MovesADescriptorAndClosesOrKeepsTheSecond) {
  TempDir dir;
  for (bool keep : {false, true}) {
    int a = ::open(dir.file("a").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int b = ::open(dir.file("b").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Afterwards a refers to the file of b, and the result is a new descriptor for the file a had
    // before. The two functions differ in whether b stays open.
    int former = keep ? qf::redirect_fd2(a, b) : qf::redirect_fd(a, b);
    ASSERT_GE(former, 0);
    EXPECT_NE(former, a);
    EXPECT_EQ(::write(a, "to b ", 5), 5);
    EXPECT_EQ(::write(former, "to a", 4), 4);
    // Cleared so that the EBADF checked below comes from this fcntl call.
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
    // Tells which argument is the invalid one, and so which step fails.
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
    // With -1 first, the duplication fails at once. With -1 second, it succeeds and the change of
    // descriptor fails, so there is a duplicate to close.
    int result = c.bad_first ? c.redirect(-1, target) : c.redirect(target, -1);
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(lowest_free_fd(), next_fd) << c.what << ": a duplicate stayed open";
    EXPECT_EQ(err.text(), c.line) << c.what;
    EXPECT_GE(::fcntl(target, F_GETFD), 0) << c.what << ": the valid descriptor was closed";
  }
  // Writing through the descriptor shows that it still leads to its own file after all four
  // failures.
  EXPECT_EQ(::write(target, "still mine", 10), 10);
  ::close(target);
  EXPECT_EQ(read_file(dir.file("target")), "still mine");
}

TEST(Redirect, MovingADescriptorOntoItselfKeepsIt) {
  TempDir dir;
  for (bool keep : {false, true}) {
    int a = ::open(dir.file("a").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(a, 0);
    // Both arguments are the same descriptor. redirect_fd normally closes its second one, which
    // here would close the very descriptor it has just set up.
    int former = keep ? qf::redirect_fd2(a, a) : qf::redirect_fd(a, a);
    ASSERT_GE(former, 0) << "keep " << keep;
    EXPECT_NE(former, a);
    EXPECT_EQ(::write(a, "one ", 4), 4) << "keep " << keep << ": fd was closed";
    EXPECT_EQ(::write(former, "two", 3), 3);
    ::close(a);
    ::close(former);
    // Both descriptors share one open file and its offset, so the second write follows the first
    // instead of overwriting it.
    EXPECT_EQ(read_file(dir.file("a")), "one two") << "keep " << keep;
  }
}

}  // namespace
