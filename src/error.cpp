// error: the diagnostics log. Starting it moves descriptor 2 into a log file (keeping a
// duplicate of the former standard error in error.saved_fd); ending it writes a footer
// and moves descriptor 2 back. The exit and reporting operations live in the slots of
// the global `error`, and every chained call goes through those slots, so a program
// that installs its own function changes the chain.
//
// Locking: one recursive lock guards the record `error`, the moves of descriptor 2 and
// the state below. It is recursive because a start calls the `end` slot, which a
// program may fill with a function that ends the log through this module again. It is
// never held across the process's exit.
#include "error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "internal/diag.h"
#include "internal/heap_text.h"
#include "internal/seams.h"

namespace qf {

// Constant-initialized, so the slots are usable before any other code runs.
ErrorHandler error = {
    .active = 0,
    .log_name = nullptr,
    .saved_fd = 0,
    .start_time = 0,
    .end = &qf::end,
    .exit_ok = &qf::exit_ok,
    .exit_err = &qf::exit_err,
    .exit_status = &qf::exit_status,
    .exit_msg = &qf::exit_msg,
    .add = &qf::add,
    .printerr = &qf::printerr,
    .printadd = &qf::printadd,
};

namespace {

constexpr const char* kModule = "error";

// The module's diagnostic lines.
constexpr DiagLine kEndRedirect = {43, "Impossible de rediriger la sortie d'erreur standard"};
constexpr DiagLine kEndClose = {48, "Erreur pendant la fermeture du fichier de log "};
constexpr DiagLine kDup = {115, "Erreur pendant la duplication "};
constexpr DiagLine kDupOnto = {120, "Erreur pendant le changement de fd "};
constexpr DiagLine kCloseFd2 = {125, "Erreur pendant la fermeture de fd2 "};
constexpr DiagLine kDup2Dup = {137, "Erreur pendant la duplication "};
constexpr DiagLine kDup2DupOnto = {142, "Erreur pendant le changement de fd "};
constexpr DiagLine kOpen = {167, "Erreur lors de l'ouverture du fichier de log "};
constexpr DiagLine kSeek = {172, "Erreur lors du deplacement dans le fichier "};
constexpr DiagLine kStartRedirect = {178, "Impossible de rediriger la sortie d'erreur standard"};
constexpr DiagLine kLogWrite = {185, "Erreur pendant l'ecriture dans le fichier de log "};

constexpr const char* kHeader = "----- Log processus %d (timestamp : %ld) -----\n";
constexpr const char* kFooter = "----- Fin log processus %d (temps en seconde : %ld) -----\n";

// The log keeps its own descriptors above 0, 1 and 2, which belong to the program.
constexpr int kFirstOwnFd = 3;

std::recursive_mutex& log_lock() {
  static auto* lock = new std::recursive_mutex;  // never destroyed: usable during exit
  return *lock;
}
using Guard = std::lock_guard<std::recursive_mutex>;

// Guarded by log_lock(). Whether descriptor 2 is the log file, the flags descriptor 2
// had before the log (given back with it), and whether this log has reported a
// failed write already.
bool log_on_fd2 = false;
int former_fd2_flags = 0;
bool write_failure_reported = false;

void report_sys(const DiagLine& d, int err) {
  diag_sys(kModule, d, err);
}

// A write to the log failed: say so once, where the standard error went before the log.
void log_write_failed(int err) {
  Guard guard(log_lock());
  if (!log_on_fd2 || write_failure_reported) return;
  write_failure_reported = true;
  if (error.saved_fd >= 0) diag_sys_to(error.saved_fd, kModule, kLogWrite, err);
}

void write_text(int fd, const char* text, size_t length) {
  if (write_diag(fd, text, length) == 0 && fd == 2) log_write_failed(errno);
}

// The message in a heap buffer sized by a first pass; null when the format cannot be
// rendered or memory runs out.
__attribute__((format(printf, 1, 0))) HeapText vformat(const char* format, va_list args,
                                                       size_t* length) {
  va_list probe;
  va_copy(probe, args);
  int n = std::vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  if (n < 0) return nullptr;
  HeapText text(static_cast<char*>(seams::alloc(static_cast<size_t>(n) + 1)));
  if (text == nullptr) return nullptr;
  std::vsnprintf(text.get(), static_cast<size_t>(n) + 1, format, args);
  *length = static_cast<size_t>(n);
  return text;
}

__attribute__((format(printf, 2, 0))) void vwrite(int fd, const char* format, va_list args) {
  size_t length = 0;
  HeapText text = vformat(format, args, &length);
  if (text != nullptr) write_text(fd, text.get(), length);
}

__attribute__((format(printf, 2, 3))) void write_format(int fd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(fd, format, args);
  va_end(args);
}

// Where printerr writes, under the lock: the former standard error while a log holds
// descriptor 2 (-1: it was closed, so nowhere), else descriptor 2.
int former_stderr() {
  return error.active ? error.saved_fd : 2;
}

// A slot's current function, read under the lock and called outside it; a program may
// have emptied it.
template <class Fn>
Fn current(Fn ErrorHandler::*member) {
  Guard guard(log_lock());
  return error.*member;
}

// The steps of redirect_fd and redirect_fd2. A failed step gives back what the earlier
// ones did (fd keeps its target, the duplicate is closed), so a failure leaks nothing.
// Moving a descriptor onto itself moves nothing and closes nothing.
int move_fd(int fd, int fd2, bool close_fd2, const DiagLine& dup_diag, const DiagLine& onto_diag) {
  int former = ::dup(fd);
  if (former < 0) {
    report_sys(dup_diag, errno);
    return -1;
  }
  if (fd == fd2) return former;
  if (::dup2(fd2, fd) < 0) {
    int err = errno;
    ::close(former);
    report_sys(onto_diag, err);
    return -1;
  }
  if (close_fd2 && ::close(fd2) != 0) {
    int err = errno;  // Linux releases fd2 even when close reports an error
    ::dup2(former, fd);
    ::close(former);
    report_sys(kCloseFd2, err);
    return -1;
  }
  return former;
}

// Descriptor 2 onto the log file, in the steps of redirect_fd. flags are descriptor
// 2's flags taken before the file was opened, or -1 when it was closed; then the file
// may itself have opened as descriptor 2 and is already in place. *saved receives a
// descriptor above 2 on the former standard error, or -1 when it was closed.
// On failure descriptor 2 is as it was and the file is closed.
bool redirect_into(int file, int flags, int* saved) {
  int former = -1;
  if (flags >= 0) {
    former = ::fcntl(2, F_DUPFD, kFirstOwnFd);
    if (former < 0) {
      int err = errno;
      ::close(file);
      report_sys(kDup, err);
      return false;
    }
  }
  if (file != 2) {
    if (::dup2(file, 2) < 0) {
      int err = errno;
      ::close(file);
      if (former >= 0) ::close(former);
      report_sys(kDupOnto, err);
      return false;
    }
    if (::close(file) != 0) {
      int err = errno;
      if (former >= 0) {
        ::dup3(former, 2, flags & FD_CLOEXEC ? O_CLOEXEC : 0);
        ::close(former);
      } else {
        ::close(2);
      }
      report_sys(kCloseFd2, err);
      return false;
    }
  }
  former_fd2_flags = flags < 0 ? 0 : flags;
  *saved = former;
  return true;
}

// Descriptor 2 back to what it was before the log, in the steps of redirect_fd, then the
// log file closed; closed before the log means closed again. False on failure, with
// descriptor 2 still on the log when the move back failed.
bool restore_fd2() {
  int saved = error.saved_fd;
  int log = -1;
  if (saved >= 0) {
    log = ::fcntl(2, F_DUPFD, kFirstOwnFd);
    if (log < 0) {
      report_sys(kDup, errno);
      diag_line(kModule, kEndRedirect);
      return false;
    }
    if (::dup3(saved, 2, former_fd2_flags & FD_CLOEXEC ? O_CLOEXEC : 0) < 0) {
      int err = errno;
      ::close(log);
      report_sys(kDupOnto, err);
      diag_line(kModule, kEndRedirect);
      return false;
    }
    if (::close(saved) != 0) {  // as in redirect_fd: the log goes back onto descriptor 2
      int err = errno;
      ::dup2(log, 2);
      ::close(log);
      report_sys(kCloseFd2, err);
      diag_line(kModule, kEndRedirect);
      return false;
    }
    log_on_fd2 = false;
  } else {
    log = 2;  // the former standard error was closed: closing the log gives that back
    log_on_fd2 = false;
  }
  if (::close(log) != 0) {
    report_sys(kEndClose, errno);
    return false;
  }
  return true;
}

void reset_slots() {
  error.end = &qf::end;
  error.exit_ok = &qf::exit_ok;
  error.exit_err = &qf::exit_err;
  error.exit_status = &qf::exit_status;
  error.exit_msg = &qf::exit_msg;
  error.add = &qf::add;
  error.printerr = &qf::printerr;
  error.printadd = &qf::printadd;
}

}  // namespace

int redirect_fd(int fd, int fd2) {
  return move_fd(fd, fd2, true, kDup, kDupOnto);
}

int redirect_fd2(int fd, int fd2) {
  return move_fd(fd, fd2, false, kDup2Dup, kDup2DupOnto);
}

// The name comes from one clock reading and the header's timestamp from a second one.
void error_init() {
  char name[19];  // a ten-digit clock gives eighteen characters
  std::snprintf(name, sizeof name, "err-%ld.log", static_cast<long>(std::time(nullptr)));
  error_finit(name);
}

void error_finit(const char* path) {
  Guard guard(log_lock());
  // Ending the current log releases its name, and the path may be that very name.
  HeapText name(path != nullptr ? copy_span(path, std::strlen(path)) : nullptr);
  if (name != nullptr) {
    path = name.get();
  } else if (path != nullptr && path == error.log_name) {
    report_sys(kOpen, ENOMEM);  // without a copy the name would go with the log it names
    return;
  }
  if (error.active && error.end != nullptr) error.end();
  // A log that could not be ended stays in place; starting over it would lose its
  // saved descriptor.
  if (error.active) return;

  if (path == nullptr) {  // no file to open; open itself would be handed a null pointer
    report_sys(kOpen, EINVAL);
    return;
  }
  int fd2_flags = ::fcntl(2, F_GETFD);  // before the open, which may take descriptor 2
  int file = ::open(path, O_RDWR | O_CREAT, 0700);
  if (file < 0) {
    report_sys(kOpen, errno);
    return;
  }
  if (::lseek(file, 0, SEEK_END) < 0) {  // append after any earlier content
    int err = errno;
    ::close(file);
    report_sys(kSeek, err);
    return;
  }
  int former = -1;
  if (!redirect_into(file, fd2_flags, &former)) {
    error.saved_fd = -1;
    diag_line(kModule, kStartRedirect);
    return;
  }
  log_on_fd2 = true;
  write_failure_reported = false;
  set_diag_write_failed(&log_write_failed);
  error.saved_fd = former;
  error.log_name = name.release();  // null only when memory ran out
  error.start_time = static_cast<std::int64_t>(std::time(nullptr));
  reset_slots();
  write_format(2, kHeader, static_cast<int>(::getpid()), static_cast<long>(error.start_time));
  error.active = 1;
}

// With no log active there is nothing to end.
void end() {
  Guard guard(log_lock());
  if (!error.active) return;
  long elapsed =
      static_cast<long>(static_cast<std::int64_t>(std::time(nullptr)) - error.start_time);
  write_format(2, kFooter, static_cast<int>(::getpid()), elapsed);
  if (!restore_fd2()) return;
  std::free(error.log_name);
  error.log_name = nullptr;
  error.start_time = 0;
  reset_slots();
  error.active = 0;
}

// With no log active `end` does nothing, and the process simply ends with the status.
void exit_status(int status) {
  if (auto end_log = current(&ErrorHandler::end)) end_log();
  std::exit(status);
}

void exit_ok() {
  if (auto exit_with = current(&ErrorHandler::exit_status)) exit_with(0);
  std::exit(0);
}

void exit_err() {
  if (auto exit_with = current(&ErrorHandler::exit_status)) exit_with(1);
  std::exit(1);
}

// The message goes to standard output, after whatever the program has buffered there.
void exit_msg(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fflush(stdout);
  size_t length = 0;
  HeapText text = vformat(format, args, &length);
  va_end(args);
  if (text != nullptr) write_all(1, text.get(), length);
  if (auto exit_with = current(&ErrorHandler::exit_status)) exit_with(status);
  std::exit(status);
}

void add(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(2, format, args);
  va_end(args);
}

// Under the lock, so that the former standard error cannot be closed by an ending log
// (and its number reused) during the write.
void printerr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Guard guard(log_lock());
  int former = former_stderr();
  if (former >= 0) vwrite(former, format, args);
  va_end(args);
}

// Formatted once, written to the former standard error and then to the log, so both
// get identical text. With no log active descriptor 2 is both, and gets it once.
void printadd(const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = 0;
  HeapText text = vformat(format, args, &length);
  va_end(args);
  if (text == nullptr) return;
  Guard guard(log_lock());
  int former = former_stderr();
  if (former >= 0 && former != 2) write_text(former, text.get(), length);
  write_text(2, text.get(), length);
}

}  // namespace qf
