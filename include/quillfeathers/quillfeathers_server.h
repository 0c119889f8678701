// quillfeathers_server: handler tables, discovery, acceptance, request handling,
// replies and notifications.
//
// Failures are plain results plus diagnostic lines of the module "quillfeathers_server"
// (the line numbers below), written after the endpoint's own line when an endpoint call
// failed. Nothing here throws but std::bad_alloc, from the front's own bookkeeping (its
// state on first use, the list of servers, notify_all's batch) when memory runs out.
// No call releases what its caller gave it.
// Threads: every call may be made from any thread, at any time, unless said otherwise;
// the toolkit's threads (responder, acceptor, one per client) are started and owned by
// the launches and stopped by the stop calls.
#pragma once

#include <cstddef>

#include "arraylist.h"
#include "client.h"
#include "json_encoder.h"

namespace qf {

// ---- Handler tables ----

// The handler tables, one per method. The server front reads and writes them under a
// lock of its own; a program that calls the arraylist operations on them directly
// does so before any client is served, and before its launch: each thread that serves
// clients looks handlers up in its own copy of the tables, made again after each of the
// registrations below and each launch.
extern ArrayList get, post;
// The error replies, static texts, indexed alike: ERROR_REPLY_UNKNOWN {"520", "Unknown
// error"} is never sent by the toolkit itself and is there for a server program;
// ERROR_REPLY_BAD_REQUEST {"400", "Bad Request"} answers every request that fails.
// Read-only: any thread may read them.
enum : int { ERROR_REPLY_UNKNOWN = 0, ERROR_REPLY_BAD_REQUEST = 1, ERROR_REPLY_COUNT = 2 };
extern const char* const error_code[ERROR_REPLY_COUNT];     // "520", "400"
extern const char* const error_message[ERROR_REPLY_COUNT];  // "Unknown error", "Bad Request"

// Empties both tables (releasing any entries they hold). A handler already looked up
// still runs; requests after the call find no handler.
void ini_server();
// Registers fn for resource in `post` (method "POST"; any other method, or null, is
// ignored). The table keeps its own copy of resource; an entry for the same resource is
// replaced. Nothing is registered, without a line, for a null resource or when memory
// runs out (the table stays as it was). A null fn makes the resource fail (line 262).
// Registrations may overlap with request handling; a handler may register others.
void add_handler(const char* method, const char* resource, HandlerFn fn);
// The same for `get`.
void add_get_handler(const char* resource, HandlerFn fn);
// A handler runs on the thread that serves client_id, with no lock of the toolkit held,
// so it may reply, notify, register and remove. body: the parsed POST body, owned by the
// toolkit and released once the handler returns (never keep or release it); null for
// GET. It returns -1 when the request failed (line 262, then the error reply of index
// 1), anything else when it was served; it sends its own reply.

// ---- Launches and stops ----

// Binds a datagram endpoint to `port` (INADDR_ANY, its low 16 bits) and starts the
// discovery responder's thread (udp_thread) on it. 1 started; the front owns the endpoint
// and the thread until stop_udp_server or stop_servers. 0 on failure, after the
// endpoint's line and line 163 (no socket) or 167 (bind), or line 172 when the thread
// cannot start; nothing is left behind.
int launch_udp_server(int port);
// Binds stream endpoints to `port` (requests) and port + 1 (notifications) and starts
// the acceptor's thread (tcp_thread), which pairs connections into clients and starts a
// client thread for each. 1 started; the front owns the endpoints, the acceptor and its
// thread until stop_tcp_server or stop_servers. 0 on failure, nothing left behind:
// line 187 when an endpoint (or the pair's memory) cannot be had, 191 when a bind fails,
// each after the endpoint's line (none for the pair's memory); 196 when the acceptor
// cannot be made or its thread cannot start.
int launch_tcp_server(int port);

// Stops the acceptor launched on request port `port`: closes its listeners and the
// connections awaiting their partner, ends its thread and removes the clients it added
// (each departure is reported as any other, on the calling thread). It returns once the
// acceptor's thread has ended and none of its client threads waits parked; the client
// threads still running end on their own afterwards (a handler still running finishes,
// and its sends fail). 1 when one was running there, 0
// otherwise, also while a stop of it is under way. Any thread. Called on the acceptor's
// own thread (from a departure handler, which runs there when a client thread cannot
// start) it returns at once, and that thread finishes the stop, listeners, waiting
// connections and clients, as soon as the handler has returned.
int stop_tcp_server(int port);
// Stops the discovery responder on `port` and closes its endpoint, once its thread has
// ended. 1 or 0 likewise.
int stop_udp_server(int port);
// Stops every server launched, one after the other, as the calls above do.
void stop_servers();

// ---- Replies and notifications ----
//
// Sends never clean or release the caller's JsonEncoder. 1 sent, 0 not.
// Every message is read by line feeds and nothing is escaped: a reply or notification
// whose text would hold a line feed is not sent (the send's own line, result 0).
// A send blocks its caller up to the send deadline (get_send_deadline_ms), the wait for
// the connection's lock included; messages sent on one connection by several threads
// go out whole, one after the other. A send that fails or misses the deadline writes
// the endpoint's line (server_tcp line 78, serrno 5); one to a connection already
// closed fails with serrno 5 and no endpoint line.

// A reply is "<object>\n" on the request connection of the registered client
// client_id. 0 with line 280 when there is no such client; with line 290 when reply is
// null, memory runs out, the text holds a line feed or the send fails. A failed send
// shuts the request connection down: the client thread then ends the client.
int send_client(int client_id, const JsonEncoder* reply);
// The error reply {"statut": error_code[index], "message": error_message[index]}, index
// being an ERROR_REPLY_ constant, by send_client (and its lines), then line 37 when it
// was not sent. Any other index sends nothing and writes line 37 only.
void send_err_client(int client_id, int index);
// A notification is "<method> <resource>\n<object>\n" on the notification connection.
// client: one get_client gave (a removed client's record fails cleanly), or a Client
// built by hand, sent through its slot without a lock. 0 with line 312 when client,
// method, resource or body is null, a part holds a line feed, memory runs out or the
// send fails. One that fails or misses the send deadline closes that connection (the
// client keeps its request connection); to a client whose notification connection is
// closed it fails.
int notify_client(Client* client, const char* method, const char* resource,
                  const JsonEncoder* body);
// Every registered client in identifier order, all sent at once and waited for
// together, so one call takes about one send deadline at most however many clients
// are slow. A failure closes that client's notification connection, writes line 312
// after the endpoint's line, and does not stop the others. Clients whose notification
// connection is closed are skipped. 1 when none failed, also with no client at all
// (then nothing is composed or checked); 0 when any failed, or, with line 312 once, when
// the message cannot be composed (a null or line-feed part, no memory). Clients that
// join during the call do not get it.
// A session client (docs/protocol.md, "Sessions"), suspended or not, keeps each
// notification for a resume to replay, and it counts as sent whether or not it went out
// now (notify_client likewise); one whose kept notifications would pass their bound
// fails, writes line 326, and is removed once the call is done.
int notify_all(const char* method, const char* resource, const JsonEncoder* body);
// notify_all for the count clients listed in ids: the message composed once, sent to
// them at once and waited for together, with notify_all's rules. An identifier that
// names no client (never given, removed) fails for its entry only, with line 312. 1 when
// none failed, also for count <= 0 (nothing composed); 0 when any failed, or, with line
// 312 once, when ids is null or the message cannot be composed.
int notify_clients(const int* ids, int count, const char* method, const char* resource,
                   const JsonEncoder* body);
// 1 when text (length bytes) received from a client may go out again as a string value:
// no control byte (line feed, NUL, carriage return, tab...) or DEL, and none of
// " \ , { } [ ], which the protocol does not escape and the reader trips on. A server
// program checks what it relays; an empty text passes. 0 otherwise, or for null.
// Pure: no line, no state.
int is_plain_text(const char* text, std::size_t length);

// ---- Request handling ----

// Reads and serves one request, as the protocol delimits it, from what the client has
// sent (docs/protocol.md): 1 when a handler served it, 0 on every failure (answered with
// the error reply of index 1 once a request was read), and 0 without a word when the
// client has closed and every request it sent has been served.
// It waits for a request without bound until one begins, then as the request settings
// say. 0 without a line also for null, and for a client removed before or during the
// wait. 0 with line 212 and the status of serrno 4, without an error reply, when no
// request could be read: the receive failed (after its own line, server_tcp 66), or
// memory ran out for the reader or for the request.
// With the error reply (and send_err_client's lines should it fail): 218 for a request
// over the size limit, 226 a method other than POST and GET, 236 no resource, 246 a POST
// without a body, 253 a body that is no JSON object (or no memory for it), 262 no
// handler (or no memory, or the handler gave -1).
// Threads: a registered client is read only by its client thread, which calls this; a
// program may call it for a Client it built by hand from its own connected endpoints,
// one thread at a time per Client. Each such call reads with a reader of its own, which
// ends with the call: bytes that came after its request are dropped, and replies it
// held for a batch go out before it returns.
int receive_client(Client* client);

// ---- Thread start routines ----

// The acceptor's argument: both listening endpoints, request port and port + 1.
struct ServerPair {
  ServerSocket* request;
  ServerSocket* notification;
};

// The routines the launches and the acceptor run on threads they start (the acceptor
// also on the threads it keeps parked between two clients); each returns null. A
// program does not normally start them itself.
//
// udp_thread: endpoint is the bound SERV_UDP ServerSocket* that launch_udp_server handed
// to the front. Detaches itself and answers with the reply phrase every datagram whose
// text (up to its first NUL byte, so the empty one too) is a leading part of the probe
// phrase, until a stop asks (the stop then closes the endpoint). A failed receive
// writes line 96 after the endpoint's and pauses 20 ms; a failed answer writes line 102.
// Given an endpoint no launch made, it serves it until a receive fails or brings an
// empty datagram, and the endpoint stays the caller's.
void* udp_thread(void* endpoint);
// tcp_thread: pair is the ServerPair* that launch_tcp_server handed to the front, by
// which the thread finds its acceptor; it detaches itself and runs the acceptor until a
// stop. A pair the front does not know ends it at once, not detached (the pair stays
// the caller's).
void* tcp_thread(void* pair);
// client_thread: the identifier, carried by value in the pointer. Holds the client's
// record while it runs and serves its requests with receive_client until the client is
// removed (it then ends quietly), its stream ends (line 70, and it removes the client)
// or three requests in a row fail (line 62 for each, then 70, and it removes the
// client). An identifier with no live client writes line 56 and ends. It does not
// detach itself: the acceptor detaches the threads it starts, and runs it again on a
// thread whose previous client has gone (see set_parked_threads).
void* client_thread(void* id);

}  // namespace qf
