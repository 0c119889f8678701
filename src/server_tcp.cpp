// server_tcp: the stream endpoint (listening socket plus the latest accepted
// connection) and closing of that connection. Creation and the address are the
// endpoint core's, told this module's lines; the address-reuse option and listening
// are the stream's own.
//
// Every failure stores its code in serrno first, then writes its one diagnostic line.
#include "server_tcp.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/diag.h"
#include "internal/endpoint_core.h"
#include "internal/server_tcp_lines.h"

namespace qf {

namespace {

using namespace tcp_lines;

constexpr int kBacklog = 128;

void fail(int code, const DiagLine& d, int err) {
  endpoint_fail(code, kModule, d, err);
}

constexpr EndpointKind kStream{.type = SERV_TCP,
                               .socket_type = SOCK_STREAM,
                               .protocol = IPPROTO_TCP,
                               .module = kModule,
                               .create = kCreate,
                               .bind = server_bind_tcp,
                               .receive = server_receive_tcp,
                               .send = server_send_tcp,
                               .accept = server_accept_tcp};

}  // namespace

ServerSocket* server_create_tcp() {
  ServerSocket* s = endpoint_create(kStream);
  if (s == nullptr) return nullptr;
  // Lets a restarted server bind while connections of the previous one sit in TIME_WAIT.
  int reuse = 1;
  if (::setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    endpoint_abandon(s, SERR_CREATE, kModule, kOption, errno);
    return nullptr;
  }
  return s;
}

// Binds and starts listening. On failure the endpoint is gone (socket closed, record freed).
int server_bind_tcp(ServerSocket* s, int port) {
  if (!endpoint_bind(s, port, kModule, kBind)) return 0;
  if (::listen(s->fd, kBacklog) != 0)
    return endpoint_abandon(s, SERR_BIND, kModule, kListen, errno);
  return 1;
}

// Replaces client_fd without closing the previous connection (a caller keeps it through
// server_clone). A failed accept leaves client_fd at -1.
int server_accept_tcp(ServerSocket* s) {
  do {
    s->client_fd = ::accept(s->fd, nullptr, nullptr);
  } while (s->client_fd < 0 && errno == EINTR);
  if (s->client_fd < 0) {
    fail(SERR_ACCEPT, kAccept, errno);
    return 0;
  }
  return 1;
}

// One read of what has arrived so far; 0 when the peer has closed its side. No byte of
// the buffer is kept back for a terminator.
ssize_t server_receive_tcp(ServerSocket* s, char* buffer, size_t length) {
  if (length > 0) std::memset(buffer, 0, length);
  for (;;) {
    ssize_t n = ::read(s->client_fd, buffer, length);
    if (n >= 0) return n;
    if (errno == EINTR) continue;  // a signal is not a failure of the endpoint
    fail(SERR_RECEIVE, kReceive, errno);
    return -1;
  }
}

// Writes the whole text. MSG_NOSIGNAL turns a gone peer into a failed send instead of
// SIGPIPE; the process's signal dispositions are left alone. An empty text still makes
// one call, so it fails on a connection that does not exist.
int server_send_tcp(ServerSocket* s, const char* text) {
  size_t left = std::strlen(text);
  for (;;) {
    ssize_t n = ::send(s->client_fd, text, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(SERR_SEND, kSend, errno);
      return 0;
    }
    text += n;
    left -= static_cast<size_t>(n);
    if (left == 0) return 1;
  }
}

// Closes the connection socket only; the record, and its listening socket, stay as they are.
int server_close_client(ServerSocket* s) {
  if (s->type != SERV_TCP) {
    serrno = SERR_TYPE;
    diag_line(kModule, kType);
    return 0;
  }
  if (::close(s->client_fd) != 0) {
    fail(SERR_CLOSE, kCloseClient, errno);
    return 0;
  }
  return 1;
}

}  // namespace qf
