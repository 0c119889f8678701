// testkit: what every suite builds its small worlds from, calling none of the library's
// modules: captured descriptors, temporary directories, owning pointers of malloc'ed
// results, loopback ports and sockets with timeouts, raw-socket clients of the wire
// protocol, bounded waits, child processes and what a `qf shell` session prints.
//
// The other kit headers build on this one: server_support.h holds the server side
// (endpoints, the registry and handler fixtures, an in-process server, expected
// diagnostic lines); client_fakes.h holds hand-driven servers for the client suites;
// json_support.h holds the JSON records a test owns.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qf::testkit {

// The sanitizers this build runs under, for the tests that cannot run beside one.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Redirects descriptor fd into a temporary file until text() is called (or the
// object dies), then gives back what was written. For descriptors 1 and 2 the stdio
// stream is flushed first and again before the text is taken, so the capture holds
// exactly what was printed in between.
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

// Owning pointers of what the toolkit gives out with malloc.
struct MallocDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, MallocDeleter>;
using OwnedText = Malloced<char>;
// The text as a string, "<null>" for none; the text is freed.
std::string take_text(char* text);

// Ports the system has just handed out on loopback; free at the time of the call.
int free_tcp_port();
int free_udp_port();
int free_tcp_port_pair();  // p and p + 1 both free for TCP
// Whether a socket of `type` could bind `port` on every address now (with address reuse
// when asked, as the stream endpoints do). errno is bind's when it could not.
bool can_bind(int type, int port, bool reuse_address = false);
// Holds `port` on every address so that no one else can bind it: a listener (with
// address reuse, so that it steps over TIME_WAIT) for SOCK_STREAM, a bound socket for
// SOCK_DGRAM. The descriptor, or -1.
int hold_port(int type, int port);

// Loopback sockets; every wait is bounded by timeout_ms. -1 on failure.
sockaddr_in loopback_address(int port);
int tcp_connect(int port, int timeout_ms = 2000);
// From a given loopback source address (127.0.0.x), so that clients differ by address.
int tcp_connect_from(const char* source, int port, int timeout_ms = 2000);
int tcp_socket();  // unconnected, for options set before connect_socket
bool connect_socket(int fd, int port);
int udp_socket(int port = 0);  // bound on loopback (0: any port)
int local_port(int fd);
bool fd_is_open(int fd);
// The bytes queued for reading on fd, or -1.
int queued_bytes(int fd);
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
// true once fd has something to read (or its peer has closed) within the timeout.
bool wait_readable(int fd, int timeout_ms = 2000);
void close_fd(int fd);

// A TCP socket listening on loopback; -1 in fd() when the port could not be taken.
class Listener {
 public:
  explicit Listener(int port, int backlog = 16);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_; }
  // The next queued connection, or -1 when none comes within timeout_ms.
  int accept(int timeout_ms) const;

 private:
  int fd_;
};

// A client of the wire protocol made of raw sockets: the request connection, then the
// notification connection with its pairing line. The descriptors are not owned: a
// suite closes them when its server is done with them (RawClient below owns its own).
struct Peer {
  int id = -1;  // the identifier the server gave it, when the suite knows it
  int request = -1;
  int notification = -1;
};
// The pairing line of a notification connection for the request connection fd.
std::string pairing_line(int request_fd);
// Request connection, then notification connection with its pairing line, on loopback
// ports port and port + 1; a notification connection whose line could not go is closed.
Peer connect_with_line(int port, int timeout_ms = 2000);
// Sends one request and reads the answer up to its first line feed.
std::string ask(const Peer& peer, const std::string& request, int timeout_ms = 2000);
// The next notification, its two lines.
std::string next_notification(const Peer& peer, int timeout_ms = 2000);

// The error reply a server gives a request it cannot serve, without its line feed.
inline const std::string kBadRequest = "{\"statut\": \"400\", \"message\": \"Bad Request\"}";

// One process, run in a temporary directory with its output in files and its standard
// input a pipe the test writes to. The destructor kills a process that is still running.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool write_input(const std::string& text) const;
  void close_input();
  // True once standard output (standard error) holds `part`, within the wait.
  bool wait_output(const std::string& part, int timeout_ms = 10000) const;
  bool wait_error(const std::string& part, int timeout_ms = 10000) const;

  pid_t pid() const { return pid_; }
  const TempDir& dir() const { return dir_; }
  std::string out() const { return read_file(dir_.file("stdout")); }
  std::string err() const { return read_file(dir_.file("stderr")); }
  bool signal(int sig) const;
  // The exit status; -1 when it ended by a signal, or was still running after the wait
  // (then it is killed).
  int wait_exit(int timeout_ms = 10000);
  // True once the process has ended (its status is then kept for wait_exit).
  bool ended();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
  int input_ = -1;
};

// A Peer that closes its connections when it leaves or dies.
class RawClient {
 public:
  explicit RawClient(int port, int timeout_ms = 2000);
  ~RawClient() { leave(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return peer_.request >= 0 && peer_.notification >= 0; }
  const Peer& peer() const { return peer_; }
  void leave();
  // One request, one reply line. A suite sends the next request only after this reply.
  std::string ask(const std::string& request) const {
    return testkit::ask(peer_, request, timeout_ms_);
  }
  std::string next_notification() const { return testkit::next_notification(peer_, timeout_ms_); }

 private:
  Peer peer_;
  int timeout_ms_;
};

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

// The lines a `qf shell` session printed: the replies in order, and the notification
// lines (marked "! ") apart, since the two connections keep no order between them. An
// unterminated last line is a reply "(unterminated) <text>".
struct ShellOutput {
  std::vector<std::string> replies;
  std::vector<std::string> notes;
};
ShellOutput split_shell_output(const std::string& out);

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
