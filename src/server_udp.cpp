// server_udp: the datagram endpoint, closing an endpoint of either kind, copying a
// record, and the endpoint status code with its messages.
//
// Every failure stores its code in serrno first, then writes its one diagnostic line.
#include "server_udp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "diag.h"

namespace qf {

thread_local constinit int serrno = 0;

const char* const serrlib[8] = {
    "Reussite",
    "Erreur lors de la creation de la socket",
    "Erreur lors du bind de la socket",
    "Erreur lors l'acceptation d'une connexion TCP",
    "Erreur lors de la reception des données",
    "Erreur lors de l'envoi des données",
    "Erreur lors de la fermeture de la socket",
    "Erreur mauvais type de socket",
};

namespace {

constexpr const char* kModule = "server_udp";

// Diagnostic lines of this module (all in the system-error form).
constexpr DiagLine kBind{31, "Impossible de bind la socket "};
constexpr DiagLine kReceive{47, "Impossible de récupèrer les données "};
constexpr DiagLine kSend{63, "Impossible d'envoyer les données "};
constexpr DiagLine kCreate{81, "Impossible de créer la socket "};
constexpr DiagLine kClose{104, "Impossible de fermer la socket "};

// Sets this thread's status code, then reports; err is the failing call's errno.
void fail(int code, const DiagLine& d, int err) {
  serrno = code;
  diag_sys(kModule, d, err);
}

}  // namespace

// The record starts all zero: no local address, no sender yet (sin_family 0), and no
// connection (-1), so an operation that needs one fails instead of using descriptor 0.
ServerSocket* server_create_udp() {
  auto* s = static_cast<ServerSocket*>(std::calloc(1, sizeof(ServerSocket)));
  if (s == nullptr) {
    fail(1, kCreate, ENOMEM);
    return nullptr;
  }
  s->fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s->fd < 0) {
    int err = errno;
    std::free(s);
    fail(1, kCreate, err);
    return nullptr;
  }
  s->client_fd = -1;
  s->client_len = sizeof(sockaddr_in);
  s->type = SERV_UDP;
  s->bind = server_bind;
  s->receive = server_receive_udp;
  s->send = server_send_udp;
  s->accept = nullptr;
  return s;
}

// On failure the endpoint is gone: its socket is closed and the record released.
int server_bind(ServerSocket* s, int port) {
  s->addr = sockaddr_in{};
  s->addr.sin_family = AF_INET;
  s->addr.sin_addr.s_addr = htonl(INADDR_ANY);
  s->addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  if (::bind(s->fd, reinterpret_cast<const sockaddr*>(&s->addr), sizeof(sockaddr_in)) != 0) {
    int err = errno;
    ::close(s->fd);
    std::free(s);
    fail(2, kBind, err);
    return 0;
  }
  return 1;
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
    fail(4, kReceive, errno);
    return -1;
  }
}

// Answers the sender of the latest datagram; before any datagram there is nobody to answer.
int server_send_udp(ServerSocket* s, const char* text) {
  if (s->client_addr.sin_family == 0) {
    fail(5, kSend, EDESTADDRREQ);
    return 0;
  }
  size_t length = std::strlen(text);
  for (;;) {
    ssize_t n = ::sendto(s->fd, text, length, MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&s->client_addr), sizeof(sockaddr_in));
    if (n >= 0) return 1;
    if (errno == EINTR) continue;
    fail(5, kSend, errno);
    return 0;
  }
}

// Closes the endpoint's own socket only; a stream connection is closed beforehand with
// server_close_client. The record is released whatever close says.
void server_close(ServerSocket* s) {
  if (::close(s->fd) != 0) fail(6, kClose, errno);
  std::free(s);
}

ServerSocket* server_clone(const ServerSocket* s) {
  auto* copy = static_cast<ServerSocket*>(std::malloc(sizeof(ServerSocket)));
  if (copy != nullptr) *copy = *s;
  return copy;
}

}  // namespace qf
