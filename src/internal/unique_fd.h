// unique_fd: the one owner of a descriptor on the stack: it closes it on scope exit
// unless released, and errno survives the close. Any thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qf {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ < 0) return;
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace qf
