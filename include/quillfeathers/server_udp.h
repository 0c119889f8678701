// server_udp: the datagram endpoint, closing an endpoint of either kind and copying a
// record. The record, serrno and serrlib come with it (endpoint.h).
//
// Every failure sets serrno first, then writes one "server_udp" line in the
// system-error form (the message, then ": " and the system's error text), then gives
// its plain result. Endpoints live on the heap, owned by whoever created them, until
// server_close or a failed bind releases them.
// Threads: any thread may call any function, one thread at a time per endpoint (a
// clone counts as the same endpoint); serrno is the calling thread's.
#pragma once

#include <cstddef>

#include <sys/types.h>

#include "endpoint.h"

namespace qf {

// A new unbound datagram endpoint, owned by the caller (server_close releases it):
// type SERV_UDP, the slots below (accept null), client_fd -1, no sender yet. Null with
// serrno SERR_CREATE and line 81 ("Impossible de créer la socket ") when no socket can
// be had, or no memory ("Cannot allocate memory").
ServerSocket* server_create_udp();

// The datagram bind slot: binds s to INADDR_ANY and the low 16 bits of port. 1 on
// success; 0 with serrno SERR_BIND and line 31 ("Impossible de bind la socket "), and
// then s is released: never use it or close it again.
int server_bind(ServerSocket* s, int port);

// The datagram receive slot: zeroes all `length` bytes of buffer (the caller's), then
// receives one datagram into them (the part beyond length is lost; nothing is kept for
// a terminator) and makes its sender the send target. The byte count (0 for an empty
// datagram), or -1 with serrno SERR_RECEIVE and line 47 ("Impossible de récupèrer les
// données "). A signal does not interrupt it.
ssize_t server_receive_udp(ServerSocket* s, char* buffer, size_t length);

// The datagram send slot: one datagram of text's bytes (no terminator; the text stays
// the caller's) to the sender of the latest datagram received. 1 on success; 0 with
// serrno SERR_SEND and line 63 ("Impossible d'envoyer les données "), also before any
// datagram was received ("Destination address required").
int server_send_udp(ServerSocket* s, const char* text);

// Closes the endpoint's own socket and releases the record (either kind); s is gone
// afterwards. The record is released even when close fails (serrno SERR_CLOSE, line
// 104, "Impossible de fermer la socket "). A stream connection is not closed: close it
// first with server_close_client.
void server_close(ServerSocket* s);

// A second record with the same contents, sharing the same sockets, owned by the caller:
// finish a stream copy with server_close_client, then release it with std::free, never
// server_close. Null, with no line and serrno unchanged, when memory runs out.
ServerSocket* server_clone(const ServerSocket* s);

}  // namespace qf
