// registry: the client module's operations for the server front, beside the public
// registry calls of client.h. Internal: the acceptor, the client threads and the
// request reader use them; server programs do not.
//
// Each client has one lock per connection. A send holds it for the whole message, so
// messages on one connection never interleave; a removal closes the connection and sets
// its client_fd to -1 under it, so a racing send fails cleanly. A Client that the
// registry does not know (built by hand) is served through its slots without a lock.
// Threads: any thread, except where a call names the thread that serves the client.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "client.h"

namespace qf {

class RequestReader;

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
// lives until client_detach, even across clean_clientlist. Null when there is none, or
// when a thread has attached it already (each client is served by one thread).
// Called by the thread that serves the client, which detaches the same Client; one
// client at a time per thread (a detach of any other record does nothing).
Client* client_attach(int id);
void client_detach(Client* client);

// add_client, remembering which acceptor (origin) added the client.
int add_client_from(ServerSocket* request, ServerSocket* notification, const void* origin);
// Removes every live client that origin added.
void remove_clients_from(const void* origin);
// Clients registered and not removed.
int live_client_count();

}  // namespace qf
