// endpoint_core: the creation and address steps that the stream and datagram transports
// share.
//
// Every failure stores its code in serrno first, then writes its one diagnostic line,
// under the name and number of the transport that asked.
#include "internal/endpoint_core.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "internal/seams.h"

namespace qf {

void endpoint_fail(int code, const char* module, const DiagLine& d, int err) {
  serrno = code;
  diag_sys(module, d, err);
}

// The record starts all zero: no local address, no sender yet (sin_family 0). client_fd
// starts at -1, so an operation that needs a connection fails instead of using
// descriptor 0.
ServerSocket* endpoint_create(const EndpointKind& kind) {
  auto* s = static_cast<ServerSocket*>(seams::alloc_zeroed(1, sizeof(ServerSocket)));
  if (s == nullptr) {
    endpoint_fail(SERR_CREATE, kind.module, kind.create, ENOMEM);
    return nullptr;
  }
  s->fd = ::socket(AF_INET, kind.socket_type, kind.protocol);
  if (s->fd < 0) {
    int err = errno;
    std::free(s);
    endpoint_fail(SERR_CREATE, kind.module, kind.create, err);
    return nullptr;
  }
  s->type = kind.type;
  s->client_fd = -1;
  s->client_len = sizeof(sockaddr_in);
  s->bind = kind.bind;
  s->receive = kind.receive;
  s->send = kind.send;
  s->accept = kind.accept;
  return s;
}

// Nothing of a failed endpoint may outlive the failure; the code and line come last, so
// that they tell the caller what is left: nothing.
int endpoint_abandon(ServerSocket* s, int code, const char* module, const DiagLine& d, int err) {
  ::close(s->fd);
  std::free(s);
  endpoint_fail(code, module, d, err);
  return 0;
}

int endpoint_bind(ServerSocket* s, int port, const char* module, const DiagLine& d) {
  // The address is the one the record holds: zero (INADDR_ANY) unless a launch put its
  // bind address there first.
  in_addr address = s->addr.sin_addr;
  s->addr = sockaddr_in{};
  s->addr.sin_family = AF_INET;
  s->addr.sin_addr = address;
  s->addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  if (::bind(s->fd, reinterpret_cast<const sockaddr*>(&s->addr), sizeof(sockaddr_in)) != 0)
    return endpoint_abandon(s, SERR_BIND, module, d, errno);
  return 1;
}

}  // namespace qf
