/*
 * Gives the tests sockets, temporary directories, captured output and child processes, with time
 * limits on the waits. A timed helper turns its timeout into one steady-clock deadline, and each
 * poll gets only what remains, so repeated waits share a single budget. Socket helpers return a
 * plain descriptor that the caller must close, or -1. Scoped classes change process-wide state
 * such as a descriptor, the working directory or the descriptor limit, and put it back when
 * destroyed. The process runners drain a child's output first and then reap it, killing it if its
 * time runs out.
 */
#include "testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "protocol.h"

namespace qf::testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0 because poll takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd is readable; false on timeout.
bool readable_by(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    // Also true at end of stream or on a socket error, so it is the caller's recv that tells data
    // from a close.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Binding to every interface makes the port probes conflict with a server on any local address,
// not just loopback.
sockaddr_in any_address(int port) {
  sockaddr_in a = loopback_address(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return a;
}

// Port 0 lets the kernel pick. The socket is closed before returning, so the port is free at that
// moment but not reserved.
int bound_port(int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in a = any_address(0);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = local_port(fd);
  ::close(fd);
  return port;
}

// Connects fd to `to`, waiting at most until the deadline; fd is left blocking.
bool connect_by(int fd, const sockaddr_in& to, Clock::time_point deadline) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // A non-blocking connect finishes in the background. Writability only says that it is over;
  // SO_ERROR says whether it worked, so both are checked before rc becomes 0.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, remaining_ms(deadline)) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      rc = 0;
  }
  ::fcntl(fd, F_SETFL, flags);
  return rc == 0;
}

// Stdio buffers sit above the descriptor. Flushing before each switch sends text to whichever
// target was active when it was printed.
void flush_stdio(int fd) {
  if (fd == 1) std::fflush(stdout);
  if (fd == 2) std::fflush(stderr);
}

}  // namespace

// The flush runs before the descriptor is redirected, so earlier output stays out of the capture.
// The temporary file is unlinked at once and lives only as long as file_ is open.
CaptureFd::CaptureFd(int fd) : fd_(fd), saved_((flush_stdio(fd), ::dup(fd))) {
  char name[] = "/tmp/qf-capture-XXXXXX";
  file_ = ::mkstemp(name);
  if (file_ < 0 || saved_ < 0) throw std::runtime_error("capture setup failed");
  ::unlink(name);
  ::dup2(file_, fd_);
}

// Restores the descriptor if the test never asked for the text; otherwise this does nothing.
CaptureFd::~CaptureFd() {
  text();
}

// The first call ends the capture and stores the result, and later calls return the same text.
// Output printed after the first call goes to the original target.
std::string CaptureFd::text() {
  if (done_) return text_;
  done_ = true;
  // Must come while fd_ still points at the file, or the last buffered output would escape the
  // capture. The offset is then moved back to 0, because the writes left it at the end.
  flush_stdio(fd_);
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::lseek(file_, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(file_, buffer, sizeof buffer)) > 0) text_.append(buffer, n);
  ::close(file_);
  return text_;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qf-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, hence the writable data() pointer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back permissions a test may have taken away, so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator steps into the directory, so a locked one can be entered. Symlinks
    // are skipped because chmod follows them and would change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream out(file(name), std::ios::binary);
  out << content;
}

void TempDir::mkdir(const std::string& name) const {
  ::mkdir(file(name).c_str(), 0700);
}

// The working directory belongs to the whole process, so other threads see the change too.
ScopedChdir::ScopedChdir(const std::string& dir) {
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  // The error_code overload is used so that a vanished directory cannot throw out of the
  // destructor.
  std::filesystem::current_path(previous_, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes ownership of text. Null becomes a visible marker, since a std::string cannot be built from
// a null pointer.
std::string take_text(char* text) {
  OwnedText owned(text);
  return owned ? std::string(owned.get()) : std::string("<null>");
}

int free_tcp_port() {
  return bound_port(SOCK_STREAM);
}
int free_udp_port() {
  return bound_port(SOCK_DGRAM);
}

// The stream endpoints bind with address reuse, so a port whose old connections are in
// TIME_WAIT is free for them (a busy machine holds many).
int free_tcp_port_pair() {
  // Looks for p with p + 1 also free, the layout that connect_with_line expects. p stays below
  // 65535 so that p + 1 is still a valid port.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int p = free_tcp_port();
    if (p > 0 && p < 65535 && can_bind(SOCK_STREAM, p + 1, true)) return p;
  }
  return -1;
}

bool can_bind(int type, int port, bool reuse_address) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  int on = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = any_address(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // close may overwrite errno, so the bind error is saved and put back for callers that want the
  // reason.
  int bind_errno = errno;
  ::close(fd);
  errno = bind_errno;
  return ok;
}

// The caller owns the returned descriptor and the port stays taken until it is closed. Stream
// sockets also listen, because on Linux two sockets with address reuse can share a port while
// neither is listening.
int hold_port(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = any_address(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in loopback_address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int tcp_connect(int port, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Retries every 10 ms so that a server still starting can be reached. Each attempt uses a new
  // socket, since one whose connect failed is not portably reusable. The do-while makes at least
  // one attempt even with a zero timeout.
  do {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback_address(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  return -1;
}

int tcp_connect_from(const char* source, int port, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int fd = tcp_socket();
  // The source port stays 0, so only the address is fixed and the kernel picks the port. Unlike
  // tcp_connect this tries once; the deadline limits that one attempt.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (fd < 0 || ::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      !connect_by(fd, loopback_address(port), deadline)) {
    close_fd(fd);
    return -1;
  }
  return fd;
}

int tcp_socket() {
  // Close-on-exec keeps the socket from leaking into programs that a test starts, where it would
  // hold the connection open.
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool connect_socket(int fd, int port) {
  sockaddr_in a = loopback_address(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int udp_socket(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback_address(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

bool fd_is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int queued_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that ends the test.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool udp_send(int fd, int port, const std::string& data) {
  sockaddr_in a = loopback_address(port);
  return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(data.size());
}

// An empty result can mean a timeout, an error or an empty datagram; got is true only for a
// received datagram. The buffer is larger than any UDP payload over IPv4, so nothing is cut.
std::string udp_recv(int fd, int timeout_ms, bool* got) {
  if (got) *got = false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!readable_by(fd, deadline)) return "";
  char buffer[65536];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n < 0) return "";
  if (got) *got = true;
  return std::string(buffer, static_cast<size_t>(n));
}

std::string recv_until(int fd, const std::string& delimiter, int count, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string data;
  // Counts over everything received so far, so a delimiter split between two reads is still found.
  auto occurrences = [&] {
    int found = 0;
    for (size_t at = data.find(delimiter); at != std::string::npos;
         at = data.find(delimiter, at + delimiter.size()))
      ++found;
    return found;
  };
  // Returns what has arrived on timeout or close, even if too little, and may include bytes past
  // the last delimiter when they came in the same read.
  while (occurrences() < count && readable_by(fd, deadline)) {
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

std::string recv_exact(int fd, size_t want, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string data;
  while (data.size() < want && readable_by(fd, deadline)) {
    char buffer[4096];
    // Never asks for more than is missing, so later bytes stay queued for the next call.
    size_t ask = std::min(sizeof buffer, want - data.size());
    ssize_t n = ::recv(fd, buffer, ask, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

std::string recv_all(int fd, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string data;
  while (readable_by(fd, deadline)) {
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

bool wait_closed(int fd, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Pending data is read and dropped, because the end of the stream only shows after it. A reset
  // counts as closed; running out of time does not.
  while (readable_by(fd, deadline)) {
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
  return false;
}

bool wait_readable(int fd, int timeout_ms) {
  return readable_by(fd, Clock::now() + std::chrono::milliseconds(timeout_ms));
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

Listener::Listener(int port, int backlog) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback_address(port);
  // A failed setup leaves fd_ at -1. poll ignores negative descriptors, so accept then waits out
  // its timeout and returns -1.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0) {
    close_fd(fd_);
    fd_ = -1;
  }
}

Listener::~Listener() {
  close_fd(fd_);
}

int Listener::accept(int timeout_ms) const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return -1;
  return ::accept(fd_, nullptr, nullptr);
}

// Names the request connection by its client-side port: if that is 40000, the line is the keyword,
// a space, "40000" and a newline.
std::string pairing_line(int request_fd) {
  return std::string(QF_PAIR_KEYWORD) + " " + std::to_string(local_port(request_fd)) + "\n";
}

Peer connect_with_line(int port, int timeout_ms) {
  Peer p;
  p.request = tcp_connect(port, timeout_ms);
  p.notification = tcp_connect(port + 1, timeout_ms);
  // The line goes out on the notification connection and only when both are up. If sending fails,
  // that descriptor becomes -1, so callers see an incomplete pair.
  if (p.request >= 0 && p.notification >= 0 && !send_all(p.notification, pairing_line(p.request))) {
    close_fd(p.notification);
    p.notification = -1;
  }
  return p;
}

std::string ask(const Peer& peer, const std::string& request, int timeout_ms) {
  // A distinct text, so that a failed send is not mistaken for a reply that never came, which
  // gives an empty string.
  if (!send_all(peer.request, request)) return "<send failed>";
  return recv_until(peer.request, "\n", 1, timeout_ms);
}

std::string next_notification(const Peer& peer, int timeout_ms) {
  // A notification is two lines, such as "POST tickA" and its JSON body, hence two newlines.
  return recv_until(peer.notification, "\n", 2, timeout_ms);
}

RawClient::RawClient(int port, int timeout_ms)
    : peer_(connect_with_line(port, timeout_ms)), timeout_ms_(timeout_ms) {
  // If only one connection came up, the other is closed too, so a client has both or neither.
  if (!connected()) leave();
}

void RawClient::leave() {
  close_fd(peer_.request);
  close_fd(peer_.notification);
  // Resetting to -1 makes a second call harmless, since close_fd ignores negative values.
  peer_.request = peer_.notification = -1;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The condition is tested before the clock, so it is tried at least once, even with a zero
    // timeout.
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& cwd,
                          int timeout_ms, const std::string& input) {
  ProcessResult result;
  int out[2], err[2], in[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(in) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The originals must go after dup2: a spare write end left in the child would keep its own
    // stdin from ever reaching the end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    // This comes before execv, so a relative program path is resolved against cwd. Exit status 126
    // means the directory change failed, 127 that the program could not be run.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!input.empty()) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that ignores its input must not kill the test
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ::close(in[1]);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && remaining_ms(deadline) > 0) {
    // A finished stream is passed as -1, which poll skips; otherwise its hang-up would wake the
    // loop again and again.
    pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    int r = ::poll(p, 2, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN, and the read must still happen to see the
      // end and mark the stream closed.
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(i == 0 ? out[0] : err[0], buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  pid_t done = 0;
  // A child can close its outputs and keep running, so it is polled without blocking until the
  // deadline.
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && remaining_ms(deadline) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (done == 0) {
    // Still running past its time: kill it, give a clear failure.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    result.status = -1;
    return result;
  }
  // A child ended by a signal has no exit code and gives -1, as a timeout does.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Lines starting with "! " are notes and the rest replies, each without its newline. "ok\n!
// low\nend" gives replies "ok" and "(unterminated) end" and the note "! low", so a missing last
// newline shows up in a comparison.
ShellOutput split_shell_output(const std::string& out) {
  ShellOutput o;
  size_t at = 0;
  for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = out.substr(at, end - at);
    (line.rfind("! ", 0) == 0 ? o.notes : o.replies).push_back(line);
  }
  if (at < out.size()) o.replies.push_back("(unterminated) " + out.substr(at));
  return o;
}

}  // namespace qf::testkit

namespace qf::testkit {

// dup returns the lowest unused number, and closing it at once frees it again. The result is -1 if
// descriptor 0 is closed or none is left.
int lowest_free_fd() {
  int fd = ::dup(0);
  if (fd >= 0) ::close(fd);
  return fd;
}

DescriptorLimit::DescriptorLimit(int soft) {
  rlimit limit{};
  if (soft < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  saved_soft_ = static_cast<long>(limit.rlim_cur);
  // Only the soft limit changes, so it can be raised again without privileges as long as it stays
  // within the hard limit.
  limit.rlim_cur = static_cast<rlim_t>(soft);
  ok_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  rlimit limit{};
  // Does nothing unless the constructor's change took effect. The limit is read again so that the
  // current hard value is kept.
  if (!ok_ || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = static_cast<rlim_t>(saved_soft_);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

ProcessResult run_in_child(const std::function<int()>& body, int timeout_ms) {
  ProcessResult result;
  int out[2], err[2];
  if (::pipe(out) != 0) return result;
  if (::pipe(err) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  std::fflush(stdout);  // nothing buffered by the parent may come out of the child too
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    // The body runs in a forked copy, so its changes to memory do not reach the parent. _exit
    // skips the exit handlers inherited from the test program and also stdio's flush, hence the
    // explicit one for stdout.
    int status = body();
    std::fflush(stdout);
    ::_exit(status);
  }
  ::close(out[1]);
  ::close(err[1]);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  // If fork failed, both start closed: the loop is skipped, the pipes are closed and the untouched
  // result is returned.
  bool open[2] = {pid > 0, pid > 0};
  while ((open[0] || open[1]) && remaining_ms(deadline) > 0) {
    pollfd p[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
    int r = ::poll(p, 2, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n <= 0) {
        open[i] = false;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (pid < 0) return result;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && remaining_ms(deadline) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return result;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(std::vector<std::string> args) {
  // These pointers refer into args, which was passed by value and so outlives the fork. Output
  // goes to files, not pipes, so the child cannot block on a full pipe while no one reads.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = dir_.file("stdout"), err = dir_.file("stderr");
  int in[2];
  if (::pipe(in) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    if (::dup2(in[0], 0) < 0) ::_exit(126);
    ::close(in[0]);
    ::close(in[1]);
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  input_ = in[1];
}

ChildProcess::~ChildProcess() {
  close_input();
  // ended() sets pid_ to -1 once the child is reaped, so a number that the system may have given
  // to another process is never signalled.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::write_input(const std::string& text) const {
  ::signal(SIGPIPE, SIG_IGN);  // a child that has ended must not end the test
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::close_input() {
  close_fd(input_);
  input_ = -1;
}

bool ChildProcess::wait_output(const std::string& part, int timeout_ms) const {
  return wait_until([&] { return out().find(part) != std::string::npos; }, timeout_ms);
}

bool ChildProcess::wait_error(const std::string& part, int timeout_ms) const {
  return wait_until([&] { return err().find(part) != std::string::npos; }, timeout_ms);
}

bool ChildProcess::signal(int sig) const {
  // The check matters because kill with -1 would signal every process the user may signal.
  return pid_ > 0 && ::kill(pid_, sig) == 0;
}

int ChildProcess::wait_exit(int timeout_ms) {
  bool over = wait_until([&] { return ended(); }, timeout_ms);
  if (!over || !WIFEXITED(status_)) return -1;  // the destructor kills one still running
  return WEXITSTATUS(status_);
}

// Reaps the child at most once and keeps its status in status_, so later calls just return true. A
// child that never started also counts as ended.
bool ChildProcess::ended() {
  if (pid_ <= 0) return true;
  if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

}  // namespace qf::testkit
