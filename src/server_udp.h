// server_udp: the endpoint record shared by both kinds, the datagram endpoint, closing
// an endpoint and copying a record; also the endpoint status code and its messages.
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

// Code of this thread's latest failed endpoint operation; index into serrlib.
// constinit lets every reader reach it directly instead of through a TLS wrapper call,
// whose null check GCC 12 and ld 2.40 miscompile in optimised UBSan builds.
extern thread_local constinit int serrno;
extern const char* const serrlib[8];

ServerSocket* server_create_udp();
int server_bind(ServerSocket* s, int port);
ssize_t server_receive_udp(ServerSocket* s, char* buffer, size_t length);
int server_send_udp(ServerSocket* s, const char* text);
// Closes the endpoint's own socket and releases the record (either kind).
void server_close(ServerSocket* s);
// A second record sharing the same sockets; release it with std::free, never server_close.
ServerSocket* server_clone(const ServerSocket* s);

}  // namespace qf
