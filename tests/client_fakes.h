// client_fakes: hand-driven stand-ins for a server, so the client suites can send any
// bytes at any moment: a UDP responder that answers one probe with chosen datagrams,
// and a listener pair on port and port + 1 whose accepted connections the test drives.
// The sockets they are made of are testkit's; the toolkit's own server for the client
// suites is server_support.h's InProcessServer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace qf::client_fakes {

// Listens on a free port P and on P + 1, as a server does; accept_pair takes the
// request connection, then the notification connection and its pairing line, as the
// server reads it.
class FakeServer {
 public:
  FakeServer() : port_(testkit::free_tcp_port_pair()), request_(port_), notification_(port_ + 1) {}
  ~FakeServer() {
    testkit::close_fd(request_fd_);
    testkit::close_fd(notification_fd_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  bool listening() const { return port_ > 0 && request_.fd() >= 0 && notification_.fd() >= 0; }
  int port() const { return port_; }
  // As a server without sessions: a session's pairing line is one it does not know, so
  // it closes that pair and takes the next (the client falls back to the plain line).
  bool accept_pair(int timeout_ms = 5000) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      request_fd_ = request_.accept(timeout_ms);
      notification_fd_ = notification_.accept(timeout_ms);
      if (notification_fd_ >= 0) {
        pair_line_ = testkit::recv_until(notification_fd_, "\n", 1, timeout_ms);
      }
      if (pair_line_.find(" SESSION") == std::string::npos) break;
      close_request();
      close_notification();
    }
    return request_fd_ >= 0 && notification_fd_ >= 0;
  }
  // What came first on the notification connection, up to its line feed.
  const std::string& pair_line() const { return pair_line_; }
  // The client's port of the accepted request connection; -1 when none.
  int request_peer_port() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getpeername(request_fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return -1;
    return ntohs(a.sin_port);
  }
  int request_fd() const { return request_fd_; }
  int notification_fd() const { return notification_fd_; }
  void close_request() {
    testkit::close_fd(request_fd_);
    request_fd_ = -1;
  }
  void close_notification() {
    testkit::close_fd(notification_fd_);
    notification_fd_ = -1;
  }

 private:
  int port_;
  testkit::Listener request_;
  testkit::Listener notification_;
  int request_fd_ = -1;
  int notification_fd_ = -1;
  std::string pair_line_;
};

// Waits (bounded) for one datagram on a loopback UDP port and answers its sender with
// each of `replies`, in order, the first from the probed socket, then, for those in
// `from_other`, from a second socket (another port, so another server to the client).
class FakeResponder {
 public:
  explicit FakeResponder(std::vector<std::string> replies, std::vector<std::string> from_other = {},
                         int timeout_ms = 5000)
      : fd_(testkit::udp_socket(0)),
        other_fd_(testkit::udp_socket(0)),
        port_(testkit::local_port(fd_)) {
    thread_ = std::thread(
        [this, replies, from_other, timeout_ms] { serve(replies, from_other, timeout_ms); });
  }
  ~FakeResponder() {
    if (thread_.joinable()) thread_.join();
    testkit::close_fd(fd_);
    testkit::close_fd(other_fd_);
  }
  FakeResponder(const FakeResponder&) = delete;
  FakeResponder& operator=(const FakeResponder&) = delete;
  int port() const { return port_; }
  int other_port() const { return testkit::local_port(other_fd_); }
  // The probe as received ("" when none came); waits for the responder to finish.
  std::string probe() {
    if (thread_.joinable()) thread_.join();
    return probe_;
  }

 private:
  void serve(const std::vector<std::string>& replies, const std::vector<std::string>& from_other,
             int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return;
    char buffer[4096];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    probe_.assign(buffer, static_cast<size_t>(n));
    for (const auto& r : replies) send_to(fd_, from, r);
    for (const auto& r : from_other) send_to(other_fd_, from, r);
  }
  static void send_to(int fd, const sockaddr_in& to, const std::string& text) {
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  int fd_;
  int other_fd_;
  int port_;
  std::string probe_;
  std::thread thread_;
};

}  // namespace qf::client_fakes
