// client: the registry of connected clients; an identifier is a client's position.
//
// The registry owns each client's two endpoint copies. All operations are thread-safe.
// A removed client is unreachable through get_client. Its Client record stays as a
// small tombstone until clean_clientlist, so a thread still holding the Client* never
// holds a dangling pointer: every toolkit call given it fails cleanly, and its endpoint
// pointers lead to a closed endpoint (client_fd -1). What a live client holds besides
// (locks, endpoint copies) is released as soon as no thread uses it any more.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "server_tcp.h"

namespace qf {

class RequestReader;

struct Client {
  int id;
  ServerSocket* request;
  ServerSocket* notification;
};

// Registers copies of both endpoints (each holding the connection it just accepted);
// returns the new identifier, or -1 when memory runs out.
int add_client(ServerSocket* request, ServerSocket* notification);
// The registered client, or null (never given, or removed).
Client* get_client(int id);
// Closes both connections and unregisters the client; unknown or removed ids are ignored.
// A client thread still serving that client ends quietly.
void remove_client(int id);
// Removes every client and empties the registry; identifiers start again at 0.
// Client threads end quietly on their own; their records go when they have.
// Only safe when no other thread still uses a Client* it looked up before the call
// (that record is released here).
void clean_clientlist();
// Clients added since the registry was last emptied, removed ones included.
int get_number_client();

// Called once for every client that is removed, whatever removed it, with its
// identifier, after its connections are closed, on the thread that removed it. No lock
// of the toolkit is held during the call, so it may send to other clients. Null: none.
using DepartureHandler = void (*)(int client_id);
void set_departure_handler(DepartureHandler handler);

// ---- Server-front internals (used by quillfeathers_server, not by server programs) ----
//
// Each client has one lock per connection. A send holds it for the whole message, so
// messages on one connection never interleave; a removal closes the connection and sets
// its client_fd to -1 under it, so a racing send fails cleanly. A Client that the
// registry does not know (built by hand) is served through its slots without a lock.

// Sends text whole through the request (resp. notification) endpoint, within the send
// deadline, which also bounds the wait for the connection's lock. 1 sent; 0 when the
// send fails or times out, or the connection is already closed (serrno 5; no line then).
// A reply that fails shuts the request connection down, so that the client thread
// ends the client; a notification that fails closes the notification connection only.
int client_send_request(Client* client, const char* text);
int client_send_notification(Client* client, const char* text);
// Sends text on the notification connection of every live client, in identifier order,
// without waiting on any one: the slow ones are waited for together, up to one send
// deadline in all. Clients whose notification connection is closed are skipped. Each
// failure closes that connection and calls failed() after the send's own line. Gives
// the number of failures.
int client_notify_all(const char* text, void (*failed)());
// One receive through the request endpoint's slot, without holding the send lock;
// a removal waits for it to come back (the connection is shut down first to wake it).
ssize_t client_receive_request(Client* client, char* buffer, std::size_t length);
// Waits up to timeout_ms for the request connection to have bytes, or its end, to
// receive, accounted like a receive. 1 ready (also when the wait itself fails: the
// receive then reports), 0 timed out, -1 closed by a removal (serrno 4).
int client_wait_request(Client* client, int timeout_ms);
// Holds replies on the request connection to go out together (TCP_CORK), or lets
// them go; a connection that cannot hold them sends them at once.
void client_hold_replies(Client* client, bool hold);
// The request reader of a registered client, made on first use and released with its
// record; only the thread that serves the client uses it. Null for a Client built by
// hand, or when memory runs out.
RequestReader* client_request_reader(Client* client);
// True once the client has been removed (by anyone).
bool client_removed(const Client* client);
// Removes this very client (not whatever now holds its identifier).
void client_remove(Client* client);
// The registered client with that identifier, held for the client thread: its record
// lives until client_detach, even across clean_clientlist. Null when there is none.
Client* client_attach(int id);
void client_detach(Client* client);

// add_client, remembering which acceptor (origin) added the client.
int add_client_from(ServerSocket* request, ServerSocket* notification, const void* origin);
// Removes every live client that origin added.
void remove_clients_from(const void* origin);
// Clients registered and not removed.
int live_client_count();

}  // namespace qf
