// endpoint_core: the steps the two transports share, for server_tcp and server_udp
// only. A transport hands in its module name and its own diagnostic lines, so every line
// still names the module that owns it, with that module's line number.
#pragma once

#include "internal/diag.h"
#include "endpoint.h"

namespace qf {

// What a constructor needs to know of its kind.
struct EndpointKind {
  int type;           // SERV_UDP or SERV_TCP
  int socket_type;    // SOCK_DGRAM or SOCK_STREAM
  int protocol;       // IPPROTO_UDP or IPPROTO_TCP
  const char* module;  // the transport's module name, for its lines
  DiagLine create;     // its line for a failed socket creation (or no memory)
  int (*bind)(ServerSocket* s, int port);
  ssize_t (*receive)(ServerSocket* s, char* buffer, size_t length);
  int (*send)(ServerSocket* s, const char* text);
  int (*accept)(ServerSocket* s);
};

// Sets this thread's serrno to code, then writes module's line d with the error err.
void endpoint_fail(int code, const char* module, const DiagLine& d, int err);

// A new unbound endpoint of that kind: type and slots filled, addr and client_addr zero,
// client_len 16, client_fd -1. Null with SERR_CREATE and kind.create (the socket's error,
// or "Cannot allocate memory") when no record or no socket can be had.
ServerSocket* endpoint_create(const EndpointKind& kind);

// Ends an endpoint whose set-up failed: closes its socket, releases the record, then
// sets code and writes module's line d with err. Gives 0, the failed set-up's result.
int endpoint_abandon(ServerSocket* s, int code, const char* module, const DiagLine& d, int err);

// Fills addr (IPv4, the address addr already holds: INADDR_ANY for a new endpoint, the
// low 16 bits of port) and binds fd to it. 1 bound;
// 0 when bind fails, and then the endpoint is abandoned with SERR_BIND and module's
// line d.
int endpoint_bind(ServerSocket* s, int port, const char* module, const DiagLine& d);

}  // namespace qf
