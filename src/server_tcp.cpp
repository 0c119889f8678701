// server_tcp: the stream endpoint (listening socket plus the latest accepted
// connection) and closing of that connection. Creation and the address are the
// endpoint core's, told this module's lines; the address-reuse option and listening
// are the stream's own.
//
// Every failure stores its code in serrno first, then writes its one diagnostic line.
#include "server_tcp.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "diag.h"
#include "internal/endpoint_core.h"
#include "internal/stream_front.h"

namespace qf {

namespace {

constexpr const char* kModule = "server_tcp";

// Diagnostic lines of this module; all but kType are in the system-error form.
constexpr DiagLine kBind{31, "Impossible de bind la socket "};
constexpr DiagLine kListen{40, "Impossible d'ecouter "};
constexpr DiagLine kAccept{52, "Impossible d'accepter "};
constexpr DiagLine kReceive{66, "Impossible de récupèrer les données "};
constexpr DiagLine kSend{78, "Impossible d'envoyer les données "};
constexpr DiagLine kCreate{97, "Impossible de créer la socket "};
constexpr DiagLine kOption{109, "Impossible de modifier les options de la socket "};
constexpr DiagLine kType{130, "Type de la socket incorrect"};
constexpr DiagLine kCloseClient{137, "Impossible de fermer la socket "};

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

int server_send_tcp_until(ServerSocket* s, const char* text, std::size_t length,
                          std::chrono::steady_clock::time_point deadline, std::size_t* sent) {
  using std::chrono::steady_clock;
  std::size_t done = 0;
  int err = 0;
  // MSG_DONTWAIT: a blocking socket must not hold the sender past its deadline.
  while (done < length || (length == 0 && err == 0)) {
    ssize_t n = ::send(s->client_fd, text + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      if (length == 0) break;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = errno;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      err = ETIMEDOUT;
      break;
    }
    pollfd p{s->client_fd, POLLOUT, 0};
    int waited = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (waited < 0 && errno != EINTR) {
      err = errno;
      break;
    }
  }
  if (sent != nullptr) *sent = done;
  if (err != 0) {
    fail(SERR_SEND, kSend, err);
    return 0;
  }
  return 1;
}

void server_send_failed(int err) {
  fail(SERR_SEND, kSend, err);
}

void server_accept_failed(int err) {
  fail(SERR_ACCEPT, kAccept, err);
}

// Keepalive probes are spaced so that an idle connection whose peer has vanished is
// dropped within timeout_ms too, as TCP_USER_TIMEOUT does for one with data in flight.
// With a user timeout set, the kernel drops an idle connection at the first keepalive
// timer that fires once timeout_ms have passed without a reply. Each timer is re-armed
// from when the last one fired, and the kernel's timer wheel lets a timer of some
// seconds fire late by up to an eighth of it: short probe intervals keep that drift to
// a fraction of a second (30 s, then 10 s apart, drifted by 2 s).
void server_tune_tcp(int fd, int idle_ms, int timeout_ms) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = std::max(1, idle_ms / 1000);
  int probing = std::max(1, timeout_ms / 1000 - idle);  // seconds left for the probes
  int count = probing >= 3 ? 3 : 1;
  int interval = std::max(1, probing / count);
  unsigned user_timeout = static_cast<unsigned>(timeout_ms);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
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
