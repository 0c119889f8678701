// server_tcp: the stream endpoint (a listening socket and the latest connection it
// accepted) and closing of that connection. The record, serrno and serrlib come with it
// (endpoint.h), and so do closing and copying a record (server_udp.h): a stream endpoint
// is released with server_close, a copy of it with server_close_client and std::free.
//
// Every failure sets serrno first, then writes one "server_tcp" line, in the
// system-error form (the message, then ": " and the system's error text) unless said
// otherwise, then gives its plain result.
// Threads: any thread may call any function, one thread at a time per endpoint (a
// clone counts as the same endpoint); serrno is the calling thread's.
#pragma once

#include <cstddef>

#include <sys/types.h>

#include "endpoint.h"
#include "server_udp.h"

namespace qf {

// A new unbound stream endpoint, owned by the caller (server_close releases it): type
// SERV_TCP, the four stream slots below, client_fd -1, address reuse on (a restarted
// server binds while connections of the previous one sit in TIME_WAIT). Null with serrno
// SERR_CREATE and line 97 ("Impossible de créer la socket ") when no socket can be had,
// or no memory ("Cannot allocate memory"); or line 109 ("Impossible de modifier les
// options de la socket ") when the option cannot be set.
ServerSocket* server_create_tcp();

// The stream bind slot: binds s to INADDR_ANY and the low 16 bits of port and listens
// with a backlog of 128. 1 on success; 0 with serrno SERR_BIND and line 31 ("Impossible
// de bind la socket ") or 40 ("Impossible d'ecouter "), and then s is released: never
// use it or close it again.
int server_bind_tcp(ServerSocket* s, int port);

// The stream accept slot: waits for one connection and stores it in client_fd, without
// closing the one before (keep it with server_clone first). 1 on success; 0 with
// client_fd -1, serrno SERR_ACCEPT and line 52 ("Impossible d'accepter "). A signal
// does not interrupt it.
int server_accept_tcp(ServerSocket* s);

// The stream receive slot: zeroes all `length` bytes of buffer (the caller's), then one
// read of what has arrived on client_fd, at most length bytes, nothing kept for a
// terminator. The byte count, 0 when the peer has closed its side (serrno unchanged),
// or -1 with serrno SERR_RECEIVE and line 66 ("Impossible de récupèrer les données "),
// also before any accept ("Bad file descriptor"). A signal does not interrupt it.
ssize_t server_receive_tcp(ServerSocket* s, char* buffer, size_t length);

// The stream send slot: writes every byte of text (no terminator; the text stays the
// caller's) on client_fd, looping on partial writes. A peer that has gone gives a failed
// send, never SIGPIPE. 1 on success (an empty text writes nothing); 0 with serrno
// SERR_SEND and line 78 ("Impossible d'envoyer les données "), also before any accept.
int server_send_tcp(ServerSocket* s, const char* text);

// Closes the connection socket only: the record and its listening socket stay as they
// are (client_fd keeps its old number). 1 when it was closed; 0 with serrno SERR_CLOSE
// and line 137 ("Impossible de fermer la socket "), or, when s is not SERV_TCP, serrno
// SERR_TYPE and line 130 in the form without system error ("Type de la socket
// incorrect"), closing nothing.
int server_close_client(ServerSocket* s);

}  // namespace qf
