// server_front: the one owner of the server front's process-wide state: the lock of the
// handler tables, the client registry (whose shape and operations are the client
// module's) and every server launched, with its listening endpoints and its thread.
// The settings keep their own table (server_settings), read where they are used.
//
// Internal: server programs reach the front through quillfeathers_server.h, which
// declares the calls that stop servers (defined in server_front.cpp).
#pragma once

#include <shared_mutex>

#include "server_udp.h"

namespace qf {

// Guards the handler tables `get` and `post`. Held only to look up or change an entry,
// never across a call into a handler.
std::shared_mutex& handler_tables_lock();

// The registry the front owns, made by the client module.
struct Registry;
Registry* registry_create();
Registry* front_registry();

struct Acceptor;
// Launches hand their server to the front before its thread starts; the thread tells
// the front when it has ended.
// `pair` is the argument its tcp_thread is given, by which the thread finds it.
void front_adopt_acceptor(Acceptor* acceptor, const void* pair);
void front_disown_acceptor(Acceptor* acceptor);  // a launch whose thread did not start
Acceptor* front_acceptor_of(const void* pair);
void front_adopt_responder(ServerSocket* endpoint);
void front_disown_responder(ServerSocket* endpoint);
// Whether the responder on that endpoint is asked to stop; and its thread's last word.
bool front_responder_stopping(const ServerSocket* endpoint);
void front_responder_ended(const ServerSocket* endpoint);

}  // namespace qf
