// error: redirects descriptor 2 into a log file, and the exit and reporting operations
// reached through the slots of the global `error`.
//
// The slots always hold a function: at program start and after a log has ended they hold
// this module's functions, which then behave as with no log (reports go to descriptor 2,
// `end` does nothing, the exit operations just end the process). Starting and ending the
// log take one lock, so threads may do it concurrently.
#pragma once

#include <cstdint>

namespace qf {

struct ErrorHandler {
  int active;
  char* log_name;
  // While a log is active: a descriptor above 2 on the former standard error, or -1 when
  // descriptor 2 was closed before the log started (it is closed again when the log
  // ends, and printerr writes nothing). -1 also after a failed redirection.
  int saved_fd;
  std::int64_t start_time;
  void (*end)();
  void (*exit_ok)();
  void (*exit_err)();
  void (*exit_status)(int status);
  void (*exit_msg)(int status, const char* format, ...);
  void (*add)(const char* format, ...);
  void (*printerr)(const char* format, ...);
  void (*printadd)(const char* format, ...);
};

extern ErrorHandler error;

// Start a log: in "err-<time>.log" in the working directory, or in the file at path.
// A null or empty path fails with line 167, as a file that cannot be opened does.
// A write to the log that fails (a full disk) is reported once per log on the former
// standard error: "Erreur dans le fichier error ligne 185, Erreur pendant l'ecriture
// dans le fichier de log : <system error>".
void error_init();
void error_finit(const char* path);

// fd takes fd2's target, fd2 is closed (redirect_fd) or left open (redirect_fd2); the
// result is a new descriptor on fd's former target, or -1. With fd == fd2 nothing moves
// and nothing is closed: the result is a duplicate of fd.
int redirect_fd(int fd, int fd2);
int redirect_fd2(int fd, int fd2);

void end();
[[noreturn]] void exit_status(int status);
[[noreturn]] void exit_ok();
[[noreturn]] void exit_err();
[[noreturn]] void exit_msg(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void add(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printerr(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printadd(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qf
