// registry: the records of the connected clients, their identifiers, the live list and
// tombstones, holds and departures; the module makes and keeps its one registry.
// client.cpp gives client.h's public calls over it. Internal: the acceptor and the
// client threads use the rest; server programs do not.
//
// Each record holds its two connections (connection.h), owned, over its endpoint
// copies: a send holds the connection's lock for the whole message, so messages on one
// connection never interleave; a removal closes both under their locks, so a racing
// send fails cleanly. A Client that the registry does not know (built by hand) is
// served through connections over its slots, without a lock.
// Threads: any thread, except where a call names the thread that serves the client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "client.h"

namespace qf {

class Connection;
class RequestReader;

// Sends text whole through the request (resp. notification) endpoint, within the send
// deadline, which also bounds the wait for the connection's lock. 1 sent; 0 when the
// send fails or times out, or the connection is already closed (serrno 5; no line then).
// A reply that fails shuts the request connection down, so that the client thread
// ends the client; a notification that fails closes the notification connection only.
// A session client's notification is kept (and counted as sent) whether or not it goes
// out now; one that passes the held-bytes bound removes the client, after the send,
// over_bound() being called first.
int registry_send_request(Client* client, const char* text);
// The same for a text whose length the caller knows (a NUL at text[length]).
int registry_send_request(Client* client, const char* text, std::size_t length);
// The request connection of the calling client thread's own client `id`, the one its
// handlers answer, found without the registry's lock: its attachment keeps the
// connection for as long as the thread serves it, and a removal closes it. Null when
// `id` is not that client or it has been removed: the caller then goes through
// registry_get and registry_send_request.
Connection* registry_own_request_connection(int id);
int registry_send_notification(Client* client, const char* text, void (*over_bound)() = nullptr);
// Sends text on the notification connection of every live client, in identifier order,
// without waiting on any one: the slow ones are waited for together, up to one send
// deadline in all. Clients whose notification connection is closed are skipped. Each
// failure closes that connection and calls failed() after the send's own line. Gives
// the number of failures. Session clients, suspended ones too, keep it as
// registry_send_notification does; one removed for its bound counts as a failure.
int registry_notify_all(const char* text, void (*failed)(), void (*over_bound)() = nullptr);
// The same for the clients listed (count identifiers); an identifier that names no
// client that can be notified is one failure (failed() called for it).
int registry_notify_some(const int* ids, int count, const char* text, void (*failed)(),
                         void (*over_bound)() = nullptr);
// One receive on the request connection (the connection module's receive); a removed
// client's gives -1, serrno 4, no line.
ssize_t registry_receive_request(Client* client, char* buffer, std::size_t length);
// The request reader of a registered client, made on first use and released with its
// record, and (*connection) the request connection it reads; only the thread that
// serves the client uses them. Null, and *connection null, for a Client built by hand
// or a removed one; null with *connection set when memory runs out for the reader.
RequestReader* registry_request_reader(Client* client, Connection** connection);
// True once the stream of a client the registry knows has ended (its reader's
// ended()); false for null and for a Client built by hand, whose reader lives for one
// receive_client call. Called by the thread that serves the client.
bool registry_stream_ended(Client* client);
// True once the client has been removed (by anyone).
bool registry_removed(const Client* client);
// Removes this very client (not whatever now holds its identifier).
void registry_remove(Client* client);
// The registered client with that identifier, held for the client thread: its record
// lives until registry_detach, even across registry_clean. Null when there is none, or
// when a thread has attached it already (each client is served by one thread).
// Called by the thread that serves the client, which detaches the same Client; one
// client at a time per thread (a detach of any other record does nothing).
Client* registry_attach(int id);
void registry_detach(Client* client);

// client.h's registry calls (add_client, get_client, remove_client, clean_clientlist,
// get_number_client, set_departure_handler), as client.cpp gives them.
Client* registry_get(int id);
void registry_remove_id(int id);
void registry_clean();
int registry_ids_given();
void registry_set_departure_handler(DepartureHandler handler);

// Registers a client over two endpoint copies made for it (malloc'ed, each carrying
// its connection in client_fd: connection_endpoint), remembering which acceptor
// (origin) added it: its identifier, the registry owning both copies and their
// connections from then on; -1 when either is null or memory runs out, and both stay
// the caller's.
int registry_add_from(ServerSocket* request, ServerSocket* notification, const void* origin);
// registry_add_from for a client that asked for a session: the SESSION line is written
// on its notification connection before any notification can be, "SESSION <id>
// <token>\n", or "SESSION <id>\n" when sessions are off (grace 0) or one cannot be made
// (the client is then a plain one).
int registry_add_session(ServerSocket* request, ServerSocket* notification, const void* origin);

// ---- Sessions (docs/protocol.md, "Sessions") ----

// A resume's pairing line named client id with token: when that is a session client,
// live or suspended, and the token is its own, it takes the two accepted connections
// (their descriptors are then the registry's) and its serving thread resumes on them;
// an earlier offer not yet taken is closed. False, the descriptors still the caller's,
// otherwise. Never waits on the client. Any thread (the acceptor's).
bool registry_offer_resume(int id, const char* token, std::uint64_t received, int request_fd,
                           int notification_fd);
// Removes the suspended session clients that origin added whose grace is over (each
// departure on the calling thread); gives when the next one's grace ends, max() when
// none is suspended.
std::chrono::steady_clock::time_point registry_expire_sessions(const void* origin,
                                                               std::chrono::steady_clock::time_point now);
// Suspensions since the process began: one that moved may have a grace to watch.
std::uint64_t registry_suspensions();
// Whether the client is a session client.
bool registry_is_session(Client* client);
// What the serving thread does once a session client's stream has ended or failed.
enum class SessionTurn {
  kResumed,  // it came back: serve its new request connection
  kLeave,    // it left on purpose (BYE), or wrote something else than that line: remove it
  kRemoved,  // it was removed meanwhile (grace over, a removal, a stop): end quietly
};
// Suspends the client (its connections closed, the session handler told) unless a
// resume is offered already, and waits for one; takes it, writes the SESSION line and
// what the client missed, and tells the handler. A resume that cannot be given all the
// client missed is told GONE, refused() is called, and the wait goes on. Called by the
// thread that serves the client.
SessionTurn registry_session_continue(Client* client, void (*refused)());
void registry_set_session_handler(SessionHandler handler);

// Removes every live client that origin added.
void registry_remove_from(const void* origin);
// Clients registered and not removed.
int registry_live_count();

}  // namespace qf
