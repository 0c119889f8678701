// testkit: the small worlds the suites build: captured descriptors, temporary
// directories, loopback sockets with timeouts, child processes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qf::testkit {

// Redirects descriptor fd into a temporary file until text() is called (or the
// object dies), then gives back what was written.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  std::string text();  // restores fd; later calls give the same text

 private:
  int fd_;
  int saved_;
  int file_;
  bool done_ = false;
  std::string text_;
};

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  void mkdir(const std::string& name) const;

 private:
  std::string path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string previous_;
};

std::string read_file(const std::string& path);

// Ports the system has just handed out on loopback; free at the time of the call.
int free_tcp_port();
int free_udp_port();
int free_tcp_port_pair();  // p and p + 1 both free for TCP

// Loopback sockets; every wait is bounded by timeout_ms. -1 on failure.
int tcp_connect(int port, int timeout_ms = 2000);
int udp_socket(int port = 0);  // bound on loopback (0: any port)
int local_port(int fd);
bool send_all(int fd, const std::string& data);
bool udp_send(int fd, int port, const std::string& data);
// One datagram, or "" with *got = false after the timeout.
std::string udp_recv(int fd, int timeout_ms, bool* got = nullptr);
// Reads until `delimiter` occurs `count` times, the peer closes, or the timeout.
std::string recv_until(int fd, const std::string& delimiter, int count = 1, int timeout_ms = 2000);
// Reads exactly n bytes, or fewer when the peer closes or the timeout passes.
std::string recv_exact(int fd, size_t n, int timeout_ms = 2000);
// Everything until the peer closes or the timeout passes.
std::string recv_all(int fd, int timeout_ms = 2000);
// true when the peer has closed the connection (read gives 0) within the timeout.
bool wait_closed(int fd, int timeout_ms = 2000);
void close_fd(int fd);

// Polls pred every few milliseconds; true when it held before the timeout.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 2000);

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed or timed out
  std::string out;
  std::string err;
};
// Runs argv[0] with arguments in directory cwd; killed after timeout_ms.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& cwd,
                          int timeout_ms = 10000, const std::string& input = "");

}  // namespace qf::testkit

namespace qf::testkit {

// The descriptor number the next open, socket or dup would get.
int lowest_free_fd();

// Lowers the soft descriptor limit for its lifetime (default: to the lowest free
// descriptor, so the next open, socket or dup fails); ok() tells whether it took.
class DescriptorLimit {
 public:
  DescriptorLimit() : DescriptorLimit(lowest_free_fd()) {}
  explicit DescriptorLimit(int soft);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  long saved_soft_ = -1;
  bool ok_ = false;
};

// Runs body in a forked child with descriptors 1 and 2 captured; the child's exit status
// is body's result, unless body ends the process itself. Killed after timeout_ms.
ProcessResult run_in_child(const std::function<int()>& body, int timeout_ms = 10000);

}  // namespace qf::testkit
