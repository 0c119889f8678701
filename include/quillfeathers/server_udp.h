// server_udp: the endpoint record shared by both kinds, the datagram endpoint, closing
// an endpoint and copying a record; also the endpoint status code and its messages.
//
// Every failure sets serrno first, then writes one "server_udp" line in the
// system-error form, then gives its plain result. Endpoints live on the heap, owned by
// whoever created them, until server_close or a failed bind releases them.
// Threads: an endpoint takes no lock; one thread at a time per endpoint (a clone shares
// its sockets, so it counts as the same endpoint). Different endpoints may be used on
// different threads at once.
#pragma once

#include <cstddef>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace qf {

enum : int { SERV_UDP = 1, SERV_TCP = 2 };

struct ServerSocket {
  int type;
  int fd;         // listening socket (stream) or the socket (datagram)
  int client_fd;  // stream: the latest accepted connection, -1 when none
  sockaddr_in addr;
  sockaddr_in client_addr;  // datagram: sender of the latest datagram
  socklen_t client_len;
  int (*bind)(ServerSocket* s, int port);
  ssize_t (*receive)(ServerSocket* s, char* buffer, size_t length);
  int (*send)(ServerSocket* s, const char* text);
  int (*accept)(ServerSocket* s);
};

// Code of this thread's latest failed endpoint operation (0 before any); index into
// serrlib. Successes leave it alone, so read it right after the failure.
// constinit lets every reader reach it directly instead of through a TLS wrapper call,
// whose null check GCC 12 and ld 2.40 miscompile in optimised UBSan builds.
extern thread_local constinit int serrno;
// The eight status messages, static texts: serrlib[serrno] names the latest failure.
extern const char* const serrlib[8];

// A new unbound datagram endpoint (client_fd -1, no sender yet, accept slot null), or
// null with serrno 1 and line 81 when no socket (or no memory) can be had.
ServerSocket* server_create_udp();

// The datagram bind slot: binds to INADDR_ANY and the low 16 bits of port. 1 on
// success; 0 with serrno 2 and line 31, and then the endpoint is released: never use
// it or close it again.
int server_bind(ServerSocket* s, int port);

// The datagram receive slot: zeroes all `length` bytes of buffer, then receives one
// datagram into them (the part beyond length is lost; nothing is kept for a
// terminator) and makes its sender the send target. The byte count, or -1 with
// serrno 4 and line 47. A signal does not interrupt it.
ssize_t server_receive_udp(ServerSocket* s, char* buffer, size_t length);

// The datagram send slot: one datagram of text's bytes (no terminator) to the sender
// of the latest datagram received. 1 on success; 0 with serrno 5 and line 63, also
// before any datagram was received ("Destination address required").
int server_send_udp(ServerSocket* s, const char* text);

// Closes the endpoint's own socket and releases the record (either kind); the record is
// released even when close fails (serrno 6, line 104). A stream connection is not
// closed: close it first with server_close_client.
void server_close(ServerSocket* s);

// A second record sharing the same sockets, owned by the caller: finish a stream copy
// with server_close_client, then release it with std::free, never server_close. Null,
// with no line and serrno unchanged, when memory runs out.
ServerSocket* server_clone(const ServerSocket* s);

}  // namespace qf
