// quillfeathers_server: handler tables, discovery, acceptance, request handling,
// replies and notifications.
#pragma once

#include <cstddef>

#include "arraylist.h"
#include "client.h"
#include "json_encoder.h"
#include "server_front.h"

namespace qf {

// The handler tables, one per method. The server front reads and writes them under a
// lock of its own; a program that calls the arraylist operations on them directly
// does so before any client is served.
extern ArrayList get, post;
// The error replies, indexed alike: ERROR_REPLY_UNKNOWN is never sent by the toolkit
// itself and is there for a server program; ERROR_REPLY_BAD_REQUEST answers every
// request that fails. Static texts, read-only: any thread may read them.
enum : int { ERROR_REPLY_UNKNOWN = 0, ERROR_REPLY_BAD_REQUEST = 1, ERROR_REPLY_COUNT = 2 };
extern const char* const error_code[ERROR_REPLY_COUNT];     // "520", "400"
extern const char* const error_message[ERROR_REPLY_COUNT];  // "Unknown error", "Bad Request"

// Empties both tables (releasing any entries they hold).
void ini_server();
void add_handler(const char* method, const char* resource, HandlerFn fn);  // "POST" only
void add_get_handler(const char* resource, HandlerFn fn);                  // fills `get`

// 1 when the responder (resp. acceptor on port and port + 1) thread was started.
int launch_udp_server(int port);
int launch_tcp_server(int port);

// Sends never clean or release the caller's JsonEncoder. 1 sent, 0 not.
// Every message is read by line feeds and nothing is escaped: a reply or notification
// whose text would hold a line feed is not sent (the send's own line, result 0).
// A reply is "<object>\n" on the request connection.
int send_client(int client_id, const JsonEncoder* reply);
// The error reply {"statut": error_code[index], "message": error_message[index]} to the
// client, index being an ERROR_REPLY_ constant; line 37 when it does not go out, and
// for any other index, which sends nothing.
void send_err_client(int client_id, int index);
// A notification is "<method> <resource>\n<object>\n" on the notification connection.
// One that fails or misses the send deadline closes that connection (the client keeps
// its request connection); to a client whose notification connection is closed it fails.
int notify_client(Client* client, const char* method, const char* resource,
                  const JsonEncoder* body);
// Every registered client in identifier order, all sent at once and waited for
// together, so one call takes about one send deadline at most however many clients
// are slow. A failure closes that client's notification connection and does not stop
// the others. Clients whose notification connection is closed are skipped.
// 1 when none failed, also with no client at all; 0 when any failed.
int notify_all(const char* method, const char* resource, const JsonEncoder* body);
// 1 when text (length bytes) received from a client may go out again as a string value:
// no control byte (line feed, NUL, carriage return, tab...) or DEL, and none of
// " \ , { } [ ], which the protocol does not escape and the reader trips on. A server
// program checks what it relays; an empty text passes. 0 otherwise, or for null.
int is_plain_text(const char* text, std::size_t length);

// Reads and serves one request, as the protocol delimits it, from what the client has
// sent (docs/protocol.md): 1 when a handler served it, 0 on every failure (answered with
// the error reply of index 1 once a request was read), and 0 without a word when the
// client has closed and every request it sent has been served.
int receive_client(Client* client);

// The acceptor's argument: both listening endpoints, request port and port + 1.
struct ServerPair {
  ServerSocket* request;
  ServerSocket* notification;
};

// Thread start routines.
void* udp_thread(void* endpoint);  // a bound SERV_UDP ServerSocket*
void* tcp_thread(void* pair);      // a ServerPair*
void* client_thread(void* id);     // the identifier, carried by value in the pointer

}  // namespace qf
