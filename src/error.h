// error: redirects descriptor 2 into a log file, and the exit and reporting operations
// reached through the slots of the global `error`.
#pragma once

#include <cstdint>

namespace qf {

struct ErrorHandler {
  int active;
  char* log_name;
  int saved_fd;  // the former standard error while a log is active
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

void error_init();                   // log in "err-<time>.log" in the working directory
void error_finit(const char* path);  // log in the file at path
int redirect_fd(int fd, int fd2);    // fd takes fd2's target, fd2 closed; -1 on failure
int redirect_fd2(int fd, int fd2);   // as redirect_fd, fd2 left open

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
