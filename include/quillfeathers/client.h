// client: the registry of connected clients; an identifier is a client's position.
//
// The registry owns each client's two endpoint copies. A removed client is unreachable
// through get_client. Its Client record stays as a small tombstone until
// clean_clientlist, so a thread still holding the Client* never holds a dangling
// pointer: every toolkit call given it fails cleanly, and its endpoint pointers lead to
// a closed endpoint (client_fd -1). What a live client holds besides (locks, endpoint
// copies) is released as soon as no thread uses it any more.
// Threads: every call is thread-safe, from any thread. No call writes a diagnostic line
// but the endpoint's own when closing a connection fails.
#pragma once

#include "server_tcp.h"

namespace qf {

// A registered client. The registry owns the record and both endpoint records: a
// program reads id and hands the Client* to the toolkit's calls (notify_client); it
// never closes, sends through or releases the endpoints itself, which would bypass the
// per-connection locks. A record never moves: the pointer get_client gave stays usable
// until clean_clientlist, through removal.
struct Client {
  int id;
  ServerSocket* request;
  ServerSocket* notification;
};

// Registers copies of both endpoints (each holding the connection it just accepted);
// returns the new identifier (the next one, from 0 up), or -1 when either is null or
// memory runs out (no line; nothing is taken). From then on both connections are the
// registry's, which closes them at the removal: the caller's records stay the caller's,
// but their connections are no longer theirs to use or close. No client thread is
// started: the acceptor starts one for the clients it adds.
int add_client(ServerSocket* request, ServerSocket* notification);
// The registered client, or null (never given, or removed). Owned by the registry,
// never released by the caller; see Client for how long it lasts.
Client* get_client(int id);
// Closes both connections and unregisters the client; unknown or removed ids are ignored.
// A client thread still serving that client ends quietly. Returns once the connections
// are closed and the departure handler has returned: it waits for a receive under way
// to come back (it is woken) and for a send under way, up to its deadline. When another
// thread's removal of that client is under way, it returns at once: that thread closes
// the connections and calls the handler.
void remove_client(int id);
// Removes every client and empties the registry; identifiers start again at 0.
// Client threads let their clients go quietly on their own (then wait, parked, for the
// next ones: set_parked_threads); their records go when they have.
// Only safe when no other thread still uses a Client* it looked up before the call
// (that record is released here). A client added during the call is either removed
// with the others or registered under an identifier of the new count. Without memory
// for a new registry, every client is still removed and the identifiers go on.
void clean_clientlist();
// Clients added since the registry was last emptied, removed ones included: the next
// identifier to be given.
int get_number_client();

// Called once for every client that is removed, whatever removed it, with its
// identifier, after its connections are closed, on the thread that removed it. No lock
// of the toolkit is held during the call, so it may send to other clients. Null: none.
// That thread is the client's own thread (its stream ended or it was given up), the
// acceptor's (its thread could not start), or the one that called remove_client,
// clean_clientlist, stop_tcp_server or stop_servers. Process-wide; replaces the previous
// handler, from any thread; a removal under way may still call the previous one.
using DepartureHandler = void (*)(int client_id);
void set_departure_handler(DepartureHandler handler);

// A session client (docs/protocol.md, "Sessions") whose connections were lost is
// suspended, not removed: it keeps its identifier and its notifications are kept for it,
// until it resumes or its grace (set_session_grace_ms) is over. The departure handler is
// called once, when it is removed for good, never at a suspension.
// The session handler is called with QF_SESSION_SUSPENDED when a session client is
// suspended, and QF_SESSION_RESUMED when it has come back, on the thread that serves the
// client, with no lock of the toolkit held; for one client, these events and its
// departure come in the order they happened. Null: none. Process-wide, from any thread.
inline constexpr int QF_SESSION_SUSPENDED = 1;
inline constexpr int QF_SESSION_RESUMED = 2;
using SessionHandler = void (*)(int client_id, int event);
void set_session_handler(SessionHandler handler);

}  // namespace qf
