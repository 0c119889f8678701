// diag: composes a diagnostic line in a stack buffer and writes it in one go.
#include "diag.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace qf {

namespace {

// Longer than any message of the system; a longer line is cut, never overrun.
constexpr int kLineMax = 1024;

void emit(char* text, int length) {
  if (length < 0) return;
  if (length >= kLineMax) {  // cut, but keep the line a line
    length = kLineMax - 1;
    text[length - 1] = '\n';
  }
  int saved = errno;  // reporting must not disturb the caller's errno
  write_all(2, text, static_cast<unsigned long>(length));
  errno = saved;
}

}  // namespace

void diag_sys(const char* module, int line, const char* message, int err) {
  char reason[256];
  // GNU strerror_r: thread-safe, returns the text (possibly not in `reason`).
  const char* text = strerror_r(err, reason, sizeof reason);
  char buffer[kLineMax];
  int n = std::snprintf(buffer, sizeof buffer, "Erreur dans le fichier %s ligne %d, %s: %s\n",
                        module, line, message, text);
  emit(buffer, n);
}

void diag_line(const char* module, int line, const char* message) {
  char buffer[kLineMax];
  int n = std::snprintf(buffer, sizeof buffer, "Erreur dans le fichier %s ligne %d, %s\n", module,
                        line, message);
  emit(buffer, n);
}

void diag_status(const char* module, int line, const char* message, const char* status) {
  char buffer[kLineMax];
  int n = std::snprintf(buffer, sizeof buffer, "Erreur dans le fichier %s ligne %d, %s : %s\n",
                        module, line, message, status);
  emit(buffer, n);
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

}  // namespace qf
