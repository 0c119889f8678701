// server_front: the one owner of the server front's process-wide state: the lock of the
// handler tables and every server launched, with its listening endpoints and its
// thread. The registry keeps itself (registry.h).
// The settings keep their own table (server_settings), read where they are used.
//
// Internal: server programs reach the front through quillfeathers_server.h, which
// declares the calls that stop servers (defined in server_front.cpp).
#pragma once

#include <shared_mutex>

#include "server_udp.h"

namespace qf {

// Every call here may be made from any thread. The front is made on first use (out of
// memory there throws std::bad_alloc) and never destroyed, so what it gives lives as
// long as the process.

// Guards the handler tables `get` and `post`: shared to look an entry up, exclusive to
// change one. Held only to look up or change an entry, never across a call into a
// handler.
std::shared_mutex& handler_tables_lock();

// The running servers. A launch hands its server to the front before its thread
// starts (adopt), and takes it back when the thread did not start (disown: the server
// is forgotten, not stopped, and stays the launch's to release). A responder's thread
// tells the front when it has ended (an acceptor's tells its acceptor), so that a stop,
// which waits for that, may release the server.
// An adopt gives 1, or 0 when there is no memory for the entry: the server is then not
// the front's, and stays the launch's to release.
struct Acceptor;
// `pair` is the argument its tcp_thread is given, by which the thread finds it.
int front_adopt_acceptor(Acceptor* acceptor, const void* pair);
// A launch whose thread did not start takes its server back: 1, and it is the launch's
// to release; 0 when a stop has taken it meanwhile, and the launch then tells that stop
// the thread's end (acceptor_abandon, front_responder_ended), the stop releasing it.
int front_disown_acceptor(Acceptor* acceptor);
// The acceptor adopted for that pair, or null: still owned by the front.
Acceptor* front_acceptor_of(const void* pair);
int front_adopt_responder(ServerSocket* endpoint);
int front_disown_responder(ServerSocket* endpoint);
// Whether the server adopted under that key (an acceptor's pair, a responder's
// endpoint) is asked to stop, also true for a key the front does not know; and a
// responder thread's last word, after which the thread never touches the endpoint again
// (the stop closes it). Called by the responder's thread.
bool front_stopping(const void* key);
void front_responder_ended(const ServerSocket* endpoint);

}  // namespace qf
