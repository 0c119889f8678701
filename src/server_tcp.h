// server_tcp: the stream endpoint and closing of its connection.
#pragma once

#include "server_udp.h"

namespace qf {

ServerSocket* server_create_tcp();
int server_bind_tcp(ServerSocket* s, int port);
int server_accept_tcp(ServerSocket* s);
ssize_t server_receive_tcp(ServerSocket* s, char* buffer, size_t length);
int server_send_tcp(ServerSocket* s, const char* text);
// 1 when the connection socket was closed, 0 otherwise.
int server_close_client(ServerSocket* s);

}  // namespace qf
