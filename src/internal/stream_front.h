// stream_front: what the server front does with stream connections beyond the
// endpoint's own calls: sends bounded by a deadline, failures reported on the endpoint's
// lines, and the options of an accepted connection. Made by server_tcp; used by the
// registry and the acceptor, never by server programs.
#pragma once

#include <chrono>
#include <cstddef>

#include "server_tcp.h"

namespace qf {

// Writes length bytes of text on the connection before the deadline (a steady-clock
// time), whatever the socket's blocking mode. 1 when all went out; 0 on failure or
// when the deadline passes (serrno SERR_SEND, line 78, with "Connection timed out" for
// the deadline). *sent, when given, receives the bytes that went out either way.
int server_send_tcp_until(ServerSocket* s, const char* text, std::size_t length,
                          std::chrono::steady_clock::time_point deadline, std::size_t* sent);
// The failure of a send (resp. accept) made elsewhere: serrno SERR_SEND and line 78
// (resp. SERR_ACCEPT and line 52) with the error err.
void server_send_failed(int err);
void server_accept_failed(int err);
// Tunes an accepted connection: TCP_NODELAY, keepalive probes after idle_ms without
// traffic, and the connection dropped once data or probes stay unacknowledged for
// timeout_ms. Options the socket does not have (not TCP) are left alone; nothing is
// reported.
void server_tune_tcp(int fd, int idle_ms, int timeout_ms);

}  // namespace qf
