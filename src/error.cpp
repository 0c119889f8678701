// error: the diagnostics log. Starting it moves descriptor 2 into a log file (keeping a
// duplicate of the former standard error in error.saved_fd); ending it writes a footer
// and moves descriptor 2 back. The exit and reporting operations live in the slots of
// the global `error`, and every chained call goes through those slots, so a program
// that installs its own function changes the chain.
//
// Nothing here takes a lock: descriptor 2 belongs to the whole process.
#include "error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "diag.h"
#include "str.h"

namespace qf {

ErrorHandler error = {};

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

constexpr const char* kHeader = "----- Log processus %d (timestamp : %ld) -----\n";
constexpr const char* kFooter = "----- Fin log processus %d (temps en seconde : %ld) -----\n";

void report_sys(const DiagLine& d, int err) {
  diag_sys(kModule, d, err);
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
  HeapText text(static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1)));
  if (text == nullptr) return nullptr;
  std::vsnprintf(text.get(), static_cast<size_t>(n) + 1, format, args);
  *length = static_cast<size_t>(n);
  return text;
}

__attribute__((format(printf, 2, 0))) void vwrite(int fd, const char* format, va_list args) {
  size_t length = 0;
  HeapText text = vformat(format, args, &length);
  if (text != nullptr) write_all(fd, text.get(), length);
}

__attribute__((format(printf, 2, 3))) void write_format(int fd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(fd, format, args);
  va_end(args);
}

// Where printerr writes: the former standard error while a log holds descriptor 2.
int former_stderr() {
  return error.active && error.saved_fd >= 0 ? error.saved_fd : 2;
}

// The steps of redirect_fd and redirect_fd2. A failed step gives back what the earlier
// ones did (fd keeps its target, the duplicate is closed), so a failure leaks nothing.
// *fd2_closed tells whether fd2 is gone.
int move_fd(int fd, int fd2, bool close_fd2, const DiagLine& dup_diag, const DiagLine& onto_diag,
            bool* fd2_closed) {
  *fd2_closed = false;
  int former = ::dup(fd);
  if (former < 0) {
    report_sys(dup_diag, errno);
    return -1;
  }
  if (::dup2(fd2, fd) < 0) {
    int err = errno;
    ::close(former);
    report_sys(onto_diag, err);
    return -1;
  }
  if (close_fd2 && ::close(fd2) != 0) {
    int err = errno;
    *fd2_closed = true;  // Linux releases the descriptor even when close reports an error
    ::dup2(former, fd);
    ::close(former);
    report_sys(kCloseFd2, err);
    return -1;
  }
  *fd2_closed = close_fd2;
  return former;
}

void fill_slots() {
  error.end = &qf::end;
  error.exit_ok = &qf::exit_ok;
  error.exit_err = &qf::exit_err;
  error.exit_status = &qf::exit_status;
  error.exit_msg = &qf::exit_msg;
  error.add = &qf::add;
  error.printerr = &qf::printerr;
  error.printadd = &qf::printadd;
}

void empty_slots() {
  error.end = nullptr;
  error.exit_ok = nullptr;
  error.exit_err = nullptr;
  error.exit_status = nullptr;
  error.exit_msg = nullptr;
  error.add = nullptr;
  error.printerr = nullptr;
  error.printadd = nullptr;
}

}  // namespace

int redirect_fd(int fd, int fd2) {
  bool closed = false;
  return move_fd(fd, fd2, true, kDup, kDupOnto, &closed);
}

int redirect_fd2(int fd, int fd2) {
  bool closed = false;
  return move_fd(fd, fd2, false, kDup2Dup, kDup2DupOnto, &closed);
}

// The name comes from one clock reading and the header's timestamp from a second one.
void error_init() {
  char name[19];  // a ten-digit clock gives eighteen characters
  std::snprintf(name, sizeof name, "err-%ld.log", static_cast<long>(std::time(nullptr)));
  error_finit(name);
}

void error_finit(const char* path) {
  // Ending the current log releases its name, and the path may be that very name.
  HeapText name(path != nullptr ? copy_span(path, std::strlen(path)) : nullptr);
  if (name != nullptr) path = name.get();
  if (error.active && error.end != nullptr) error.end();
  // A log that could not be ended stays in place; starting over it would lose its
  // saved descriptor.
  if (error.active) return;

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
  bool file_closed = false;
  int former = move_fd(2, file, true, kDup, kDupOnto, &file_closed);
  if (former < 0) {
    if (!file_closed) ::close(file);
    error.saved_fd = -1;
    diag_line(kModule, kStartRedirect.line, kStartRedirect.message);
    return;
  }
  error.saved_fd = former;
  error.log_name = name.release();  // null only when memory ran out
  error.start_time = static_cast<std::int64_t>(std::time(nullptr));
  fill_slots();
  write_format(2, kHeader, static_cast<int>(::getpid()), static_cast<long>(error.start_time));
  error.active = 1;
}

// With no log active there is nothing to end.
void end() {
  if (!error.active) return;
  long elapsed =
      static_cast<long>(static_cast<std::int64_t>(std::time(nullptr)) - error.start_time);
  write_format(2, kFooter, static_cast<int>(::getpid()), elapsed);
  bool saved_closed = false;
  int log = move_fd(2, error.saved_fd, true, kDup, kDupOnto, &saved_closed);
  if (log < 0) {
    diag_line(kModule, kEndRedirect.line, kEndRedirect.message);
    return;
  }
  if (::close(log) != 0) {
    report_sys(kEndClose, errno);
    return;
  }
  std::free(error.log_name);
  error.log_name = nullptr;
  error.start_time = 0;
  empty_slots();
  error.active = 0;
}

// With no log active the slots are empty, and the process simply ends with the status.
void exit_status(int status) {
  if (error.end != nullptr) error.end();
  std::exit(status);
}

void exit_ok() {
  if (error.exit_status != nullptr) error.exit_status(0);
  std::exit(0);
}

void exit_err() {
  if (error.exit_status != nullptr) error.exit_status(1);
  std::exit(1);
}

// The message goes to standard output, after whatever the program has buffered there.
void exit_msg(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fflush(stdout);
  vwrite(1, format, args);
  va_end(args);
  if (error.exit_status != nullptr) error.exit_status(status);
  std::exit(status);
}

void add(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(2, format, args);
  va_end(args);
}

void printerr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(former_stderr(), format, args);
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
  int former = former_stderr();
  if (former != 2) write_all(former, text.get(), length);
  write_all(2, text.get(), length);
}

}  // namespace qf
