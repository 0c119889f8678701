// client: the registry of connected clients; an identifier is a client's position.
//
// The registry owns each client's two endpoint copies. All operations are thread-safe.
// A removed client is unreachable through get_client, but its record (and its endpoint
// copies, with client_fd set to -1) stays allocated until clean_clientlist, so a
// thread still holding the Client* gets failed sends, never a dangling pointer.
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

// ---- Server-front internals (used by quillfeathers_server, not by server programs) ----
//
// Each client has one lock per connection. A send holds it for the whole message, so
// messages on one connection never interleave; a removal closes the connection and sets
// its client_fd to -1 under it, so a racing send fails cleanly. A Client that the
// registry does not know (built by hand) is served through its slots without a lock.

// Sends text whole through the request (resp. notification) endpoint's send slot.
// 1 sent; 0 when the slot fails or the connection is already closed (serrno 5).
int client_send_request(Client* client, const char* text);
int client_send_notification(Client* client, const char* text);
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

}  // namespace qf
