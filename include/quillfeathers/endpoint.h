// endpoint: what both transports share: the endpoint record with its operation slots,
// the endpoint status code `serrno` and its messages `serrlib`. The stream calls are in
// server_tcp.h, the datagram calls, closing and copying in server_udp.h; both include
// this header, so either gives the record and the status code.
//
// Threads: serrno is per thread. An endpoint record takes no lock: one thread at a time
// per endpoint (a clone shares its sockets, so it counts as the same endpoint);
// different endpoints may be used on different threads at once.
#pragma once

#include <cstddef>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace qf {

enum : int { SERV_UDP = 1, SERV_TCP = 2 };

// One endpoint on the heap, owned by whoever created it until server_close (or a failed
// bind) releases it. The slots are called with the record as first argument; what each
// does, gives and reports is said at the function a constructor puts there.
struct ServerSocket {
  int type;       // SERV_UDP or SERV_TCP
  int fd;         // listening socket (stream) or the socket (datagram)
  int client_fd;  // stream: the latest accepted connection, -1 when none
  sockaddr_in addr;         // the local address: zero until a bind fills it
  sockaddr_in client_addr;  // datagram: sender of the latest datagram
  socklen_t client_len;     // length of client_addr: 16, updated by each datagram receive
  int (*bind)(ServerSocket* s, int port);
  ssize_t (*receive)(ServerSocket* s, char* buffer, size_t length);
  int (*send)(ServerSocket* s, const char* text);
  int (*accept)(ServerSocket* s);  // null in a datagram endpoint
};

// The endpoint status codes, each the index of its message in serrlib.
enum : int {
  SERR_OK = 0,       // "Reussite": no failure yet on this thread
  SERR_CREATE = 1,   // a constructor: no record, socket or socket option
  SERR_BIND = 2,     // a bind slot: bind or listen
  SERR_ACCEPT = 3,   // the stream accept slot
  SERR_RECEIVE = 4,  // a receive slot
  SERR_SEND = 5,     // a send slot
  SERR_CLOSE = 6,    // server_close or server_close_client: close
  SERR_TYPE = 7,     // server_close_client on an endpoint that is not SERV_TCP
  SERR_COUNT = 8,    // the number of codes
};

// Code of this thread's latest failed endpoint operation (SERR_OK before any); index into
// serrlib. Successes leave it alone, so read it right after the failure. Any thread
// may read and write its own.
// constinit lets every reader reach it directly instead of through a TLS wrapper call,
// whose null check GCC 12 and ld 2.40 miscompile in optimised UBSan builds.
extern thread_local constinit int serrno;
// The status messages, static texts that are never released: serrlib[serrno] names the
// latest failure. Read-only, so any thread may read them.
extern const char* const serrlib[SERR_COUNT];

}  // namespace qf
