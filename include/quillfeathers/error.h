// error: redirects descriptor 2 into a log file, and the exit and reporting operations
// reached through the slots of the global `error`.
//
// At program start and after a log has started or ended the slots hold this module's
// functions; with no log active these report to descriptor 2, `end` does nothing and
// the exit operations just end the process. A program may put its own function in a
// slot; every chained call below goes through the slots, so it changes the chain.
// Threads: any thread may call every operation. Starting and ending the log, and
// printerr and printadd, take one lock, so they may run concurrently; a program that
// fills slots does so before other threads use them.
// Diagnostic lines are "error" lines; while a log is active they land in the log file.
#pragma once

#include <cstdint>

namespace qf {

struct ErrorHandler {
  int active;      // 1 while a log is active
  char* log_name;  // the log's path, owned by the record; null with no log
  // While a log is active: a descriptor above 2 on the former standard error, or -1 when
  // descriptor 2 was closed before the log started (it is closed again when the log
  // ends, and printerr writes nothing). -1 also after a failed redirection.
  int saved_fd;
  std::int64_t start_time;  // seconds since the epoch when the log started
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

// Start a log: in "err-<time>.log" in the working directory, or in the file at path
// (created with bits 0700 less the umask, appended to; `log_name` is null only when
// memory ran out). An active log is ended first through the `end` slot; when it stays
// active, nothing else happens. On success
// descriptor 2 is the log file, its header line is written, `saved_fd`, `log_name` and
// `start_time` are set and the slots reset. No result: a failure writes its line and
// leaves descriptor 2 as it was, with no log active:
//   167 the file cannot be opened (also a null path, EINVAL, or an empty one);
//   172 the end of the file cannot be sought;
//   115, 120 or 125 a step of the redirection, then 178; `saved_fd` is then -1.
// A write to the log that fails (a full disk) is reported once per log on the former
// standard error: "Erreur dans le fichier error ligne 185, Erreur pendant l'ecriture
// dans le fichier de log : <system error>".
void error_init();
void error_finit(const char* path);

// fd takes fd2's target, fd2 is closed (redirect_fd) or left open (redirect_fd2); the
// result is a new descriptor on fd's former target, owned by the caller, or -1. On
// failure nothing has moved and nothing leaks; the line is 115 (duplicating fd), 120
// (onto fd) or 125 (closing fd2) for redirect_fd, 137 or 142 for redirect_fd2. With
// fd == fd2 nothing moves and nothing is closed: the result is a duplicate of fd.
int redirect_fd(int fd, int fd2);
int redirect_fd2(int fd, int fd2);

// Ends the active log: writes the footer, gives descriptor 2 back (with its flags) and
// closes the log file; releases `log_name` and resets the slots. Nothing with no log.
// When descriptor 2 cannot be given back (115, 120 or 125, then 43) the log stays
// active and in place; when the log file cannot be closed (48) `active` stays 1.
void end();

// The exit operations never return. exit_status calls the `end` slot, then ends the
// process with status; exit_ok and exit_err call the `exit_status` slot with 0 and 1;
// exit_msg flushes standard output, writes the formatted message to descriptor 1 and
// calls the `exit_status` slot with status. An emptied slot is skipped.
[[noreturn]] void exit_status(int status);
[[noreturn]] void exit_ok();
[[noreturn]] void exit_err();
[[noreturn]] void exit_msg(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Reports, each formatted once and written whole: add to descriptor 2 (the log while
// one is active); printerr to the former standard error, bypassing the log (nowhere when
// that was closed); printadd to both, former standard error first, and once when no log
// is active. A format that cannot be rendered, or no memory, writes nothing.
void add(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printerr(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printadd(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qf
