// server_udp: the datagram endpoint, closing an endpoint of either kind, and copying a
// record. Creation and the address are the endpoint core's, told this module's lines.
//
// Every failure stores its code in serrno first, then writes its one diagnostic line.
#include "server_udp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "internal/diag.h"
#include "internal/endpoint_core.h"
#include "internal/seams.h"

namespace qf {

namespace {

constexpr const char* kModule = "server_udp";

// Diagnostic lines of this module (all in the system-error form).
constexpr DiagLine kBind{31, "Impossible de bind la socket "};
constexpr DiagLine kReceive{47, "Impossible de récupèrer les données "};
constexpr DiagLine kSend{63, "Impossible d'envoyer les données "};
constexpr DiagLine kCreate{81, "Impossible de créer la socket "};
constexpr DiagLine kClose{104, "Impossible de fermer la socket "};

void fail(int code, const DiagLine& d, int err) {
  endpoint_fail(code, kModule, d, err);
}

// No socket option: a datagram endpoint does not share its port.
constexpr EndpointKind kDatagram{.type = SERV_UDP,
                                 .socket_type = SOCK_DGRAM,
                                 .protocol = IPPROTO_UDP,
                                 .module = kModule,
                                 .create = kCreate,
                                 .bind = server_bind,
                                 .receive = server_receive_udp,
                                 .send = server_send_udp,
                                 .accept = nullptr};

}  // namespace

ServerSocket* server_create_udp() {
  return endpoint_create(kDatagram);
}

// On failure the endpoint is gone: its socket is closed and the record released.
int server_bind(ServerSocket* s, int port) {
  return endpoint_bind(s, port, kModule, kBind);
}

// One datagram; the part beyond length is lost. The sender becomes the send target.
ssize_t server_receive_udp(ServerSocket* s, char* buffer, size_t length) {
  if (length > 0) std::memset(buffer, 0, length);
  for (;;) {
    s->client_len = sizeof(sockaddr_in);
    ssize_t n = ::recvfrom(s->fd, buffer, length, 0, reinterpret_cast<sockaddr*>(&s->client_addr),
                           &s->client_len);
    if (n >= 0) return n;
    if (errno == EINTR) continue;  // a signal is not a failure of the endpoint
    fail(SERR_RECEIVE, kReceive, errno);
    return -1;
  }
}

// Answers the sender of the latest datagram; before any datagram there is nobody to answer.
int server_send_udp(ServerSocket* s, const char* text) {
  if (s->client_addr.sin_family == 0) {
    fail(SERR_SEND, kSend, EDESTADDRREQ);
    return 0;
  }
  size_t length = std::strlen(text);
  for (;;) {
    ssize_t n = ::sendto(s->fd, text, length, MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&s->client_addr), sizeof(sockaddr_in));
    if (n >= 0) return 1;
    if (errno == EINTR) continue;
    fail(SERR_SEND, kSend, errno);
    return 0;
  }
}

// Closes the endpoint's own socket only; a stream connection is closed beforehand with
// server_close_client. The record is released whatever close says.
void server_close(ServerSocket* s) {
  if (::close(s->fd) != 0) fail(SERR_CLOSE, kClose, errno);
  std::free(s);
}

ServerSocket* server_clone(const ServerSocket* s) {
  auto* copy = static_cast<ServerSocket*>(seams::alloc(sizeof(ServerSocket)));
  if (copy != nullptr) *copy = *s;
  return copy;
}

}  // namespace qf
