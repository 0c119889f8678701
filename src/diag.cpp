// diag: composes a diagnostic line in a stack buffer and writes it in one go.
#include "internal/diag.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

namespace qf {

namespace {

// Longer than any message of the system; a longer line is cut, never overrun.
constexpr int kLineMax = 1024;

std::atomic<DiagWriteFailed> write_failed{nullptr};

void emit(int fd, char* text, int length) {
  if (length < 0) return;
  if (length >= kLineMax) {  // cut, but keep the line a line
    length = kLineMax - 1;
    text[length - 1] = '\n';
  }
  int saved = errno;  // reporting must not disturb the caller's errno
  if (write_diag(fd, text, static_cast<unsigned long>(length)) == 0 && fd == 2) {
    DiagWriteFailed hook = write_failed.load();
    if (hook != nullptr) hook(errno);
  }
  errno = saved;
}

void emit_sys(int fd, const char* module, int line, const char* message, int err) {
  char reason[256];
  // GNU strerror_r: thread-safe, returns the text (possibly not in `reason`).
  const char* text = strerror_r(err, reason, sizeof reason);
  char buffer[kLineMax];
  int n = std::snprintf(buffer, sizeof buffer, "Erreur dans le fichier %s ligne %d, %s: %s\n",
                        module, line, message, text);
  emit(fd, buffer, n);
}

}  // namespace

void diag_sys(const char* module, int line, const char* message, int err) {
  emit_sys(2, module, line, message, err);
}

void diag_sys_to(int fd, const char* module, const DiagLine& d, int err) {
  emit_sys(fd, module, d.line, d.message, err);
}

void diag_line(const char* module, int line, const char* message) {
  char buffer[kLineMax];
  int n = std::snprintf(buffer, sizeof buffer, "Erreur dans le fichier %s ligne %d, %s\n", module,
                        line, message);
  emit(2, buffer, n);
}

void diag_status(const char* module, int line, const char* message, const char* status) {
  char buffer[kLineMax];
  int n = std::snprintf(buffer, sizeof buffer, "Erreur dans le fichier %s ligne %d, %s : %s\n",
                        module, line, message, status);
  emit(2, buffer, n);
}

void set_diag_write_failed(DiagWriteFailed hook) {
  write_failed.store(hook);
}

int write_all(int fd, const char* text, unsigned long length) {
  while (length > 0) {
    ssize_t n = ::write(fd, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    text += n;
    length -= static_cast<unsigned long>(n);
  }
  return 1;
}

// SIGPIPE is raised for the writing thread, so blocking it here is enough. A SIGPIPE that
// was already pending before the write is not ours to discard: it stays pending.
int write_diag(int fd, const char* text, unsigned long length) {
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) != 0) return write_all(fd, text, length);
  bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  int ok = write_all(fd, text, length);
  int err = errno;
  if (ok == 0 && err == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return ok;
}

}  // namespace qf
