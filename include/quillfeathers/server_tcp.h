// server_tcp: the stream endpoint and closing of its connection.
#pragma once

#include <chrono>
#include <cstddef>

#include "server_udp.h"

namespace qf {

ServerSocket* server_create_tcp();
int server_bind_tcp(ServerSocket* s, int port);
int server_accept_tcp(ServerSocket* s);
ssize_t server_receive_tcp(ServerSocket* s, char* buffer, size_t length);
int server_send_tcp(ServerSocket* s, const char* text);
// 1 when the connection socket was closed, 0 otherwise.
int server_close_client(ServerSocket* s);

// ---- Server-front internals ----

// Writes length bytes of text on the connection before the deadline (a steady-clock
// time), whatever the socket's blocking mode. 1 when all went out; 0 on failure or
// when the deadline passes (serrno 5, line 78, with "Connection timed out" for the
// deadline). *sent, when given, receives the bytes that went out either way.
int server_send_tcp_until(ServerSocket* s, const char* text, std::size_t length,
                          std::chrono::steady_clock::time_point deadline, std::size_t* sent);
// The failure of a send (resp. accept) made elsewhere: serrno 5 and line 78 (resp.
// serrno 3 and line 52) with the error err.
void server_send_failed(int err);
void server_accept_failed(int err);
// Tunes an accepted connection: TCP_NODELAY, keepalive probes after idle_ms without
// traffic, and the connection dropped once data or probes stay unacknowledged for
// timeout_ms. Options the socket does not have (not TCP) are left alone.
void server_tune_tcp(int fd, int idle_ms, int timeout_ms);

}  // namespace qf
