// quillfeathers_client: the client side of the server front.
//
// A client finds servers with a UDP probe, then holds two TCP connections to one of
// them: requests and their reply lines on the request port, pushed notifications on
// the next port up. Every call takes a timeout in milliseconds and never waits longer;
// results are QfClientResult values, nothing throws, and no call writes a diagnostic
// line: IO leaves errno telling which system error it was (ENOMEM when memory ran out).
// Texts handed back are std::malloc'ed and released by the caller with std::free.
//
// Threads: the request side of a QfConnection (client_post, client_post_text,
// client_get, client_read_reply) and its notification side (client_next_notification)
// touch disjoint fields, so one thread may wait for notifications while another makes
// requests. Each side is used by one thread at a time; client_close runs when neither
// is in use. The other calls keep no per-connection state: any thread may call them.
#pragma once

#include "json_encoder.h"
#include "json_parser.h"
#include "protocol.h"

namespace qf {

enum QfClientResult : int {
  QF_CLIENT_OK = 0,
  QF_CLIENT_TIMEOUT,       // nothing (or not enough) arrived before the timeout
  QF_CLIENT_CLOSED,        // the server closed or reset the connection
  QF_CLIENT_REFUSED,       // nobody listens on the port
  QF_CLIENT_ERROR_REPLY,   // the reply is an error object (a string "statut" member)
  QF_CLIENT_TOO_LONG,      // the request exceeds client_get_request_max_bytes(); nothing sent
  QF_CLIENT_BAD_REPLY,     // a line over QF_CLIENT_MAX_MESSAGE, a body that is no object,
                           // or a line holding a NUL byte that is not an error reply
  QF_CLIENT_IO,            // a system call failed; errno tells which error
  QF_CLIENT_BAD_ARGUMENT,  // a null pointer, a bad address, port or timeout, not connected
  QF_CLIENT_GONE,          // the server has forgotten this session: it cannot be resumed
};

// The default limit on one request, header line and body together: the size a server
// serves unless its program raised its own limit.
constexpr int QF_CLIENT_MAX_REQUEST = QF_REQUEST_SIZE;
// Longest reply line, or notification (its two lines and the line feed between them),
// not counting the line feed that ends it. A message of exactly this size is accepted.
constexpr int QF_CLIENT_MAX_MESSAGE = 1 << 20;
// The discovery phrases QF_PROBE_PHRASE and QF_REPLY_PHRASE come from protocol.h; the
// reply is matched whole, without a NUL.

// One line of English for a result ("unknown result" for any other value); a static
// text, not to be freed.
const char* client_result_text(int result);

// ---- Settings -----------------------------------------------------------------------

// The longest request the client sends, header line and body together; a longer one
// gives TOO_LONG and nothing goes out. Default QF_CLIENT_MAX_REQUEST; 16 .. 16 777 216
// bytes, the range a server accepts for its own limit. Returns 1 when the value was
// taken, 0 when it is outside the range (the limit then stays). Process-wide, safe to
// call from any thread; a request already under way keeps the limit it was checked with.
int client_set_request_max_bytes(int bytes);
int client_get_request_max_bytes();

// The size in bytes of the request that client_post_text (object_text given) or
// client_get (object_text null) would send for resource; -1 for a resource the calls
// refuse (null, empty, or holding a line feed). Lets a caller check a request against
// the limit before connecting.
long client_request_size(const char* resource, const char* object_text);

// ---- Discovery --------------------------------------------------------------------

struct QfServerInfo {
  char address[16];  // dotted IPv4 address of the answering server
  int port;          // the UDP port it answered from (its discovery port)
};

// Sends the probe to address:port (a dotted IPv4 address, "localhost", or a broadcast
// address such as "255.255.255.255") and collects each distinct server whose answer
// is exactly the reply phrase, until timeout_ms has passed or capacity servers are
// found. Other datagrams are ignored. *count (0 first) gets the number stored in
// servers. OK when at least one server answered, TIMEOUT when none did; IO when a
// socket call fails (servers found before it stay stored and counted); BAD_ARGUMENT,
// with nothing sent, for a null servers or count, capacity < 1, timeout_ms < 0, port
// outside 1..65535 or an address that is neither dotted IPv4 nor "localhost".
int client_discover(const char* address, int port, int timeout_ms, QfServerInfo* servers,
                    int capacity, int* count);

// ---- Connection -------------------------------------------------------------------

// Bytes received after the last complete line stay here for the next read.
struct QfLineBuffer {
  char* data = nullptr;
  int length = 0;
  int capacity = 0;
};

// Owned by the caller; `QfConnection c;` starts closed. Release with client_close.
struct QfConnection {
  int request_fd = -1;
  int notification_fd = -1;
  QfLineBuffer request_in;       // request side only
  QfLineBuffer notification_in;  // notification side only
  // Request side: the length of the last reply line handed back, NUL bytes included
  // (the text itself may hold NUL bytes); 0 when the last call handed none back (but
  // see BAD_ARGUMENT below).
  int reply_length = 0;
  // After a failed client_connect: the port whose connection failed, port or port + 1
  // (0 when none was tried), so that a caller can say which one refused.
  int failed_port = 0;
  // A session's (client_connect_session): the identifier the server gave (-1: none),
  // its token (empty when the server keeps no session for it), the whole notifications
  // received since its first SESSION line (what a resume tells the server), and the
  // server to resume with.
  int session_id = -1;
  char session_token[QF_SESSION_TOKEN_DIGITS + 1] = {};
  unsigned long long received = 0;
  char session_host[16] = {};
  int session_port = 0;
};

// Opens the request connection on host:port, then the notification connection on
// port + 1, in that order, both within timeout_ms, and sends on the notification
// connection its pairing line "PAIR <port>\n", <port> being the local port of the
// request connection, so that the server pairs the two exactly whoever else connects at
// the same time (a server that does not read the line is not disturbed by it). Both
// connections have TCP_NODELAY: each message goes out whole in one send. host is a
// dotted IPv4 address or "localhost"; port + 1 must be a valid port. c (not null) is
// closed first when it is open, even when the other arguments are refused; on failure
// it is left closed and nothing stays open. OK when both are open and paired; REFUSED,
// TIMEOUT, CLOSED or IO when either connection cannot be made or the pairing line
// cannot be sent; BAD_ARGUMENT for a null c, another host text, port outside 1..65534
// or timeout_ms < 0. After a failure other than BAD_ARGUMENT, c->failed_port tells
// which connection failed.
int client_connect(QfConnection* c, const char* host, int port, int timeout_ms);

// Sessions (docs/protocol.md, "Sessions"): client_connect, with the pairing line
// "PAIR <port> SESSION\n", then the server's first line on the notification connection
// read within the same timeout: "SESSION <id> <token>\n" records the identifier and
// token (the session can be resumed), "SESSION <id>\n" the identifier only (the server
// keeps no session). A server without sessions closes a line it does not know, or says
// nothing: on that close, or on no line within the timeout, it connects again with the
// plain pairing line, within a new timeout_ms; session_id is then -1. Results as
// client_connect's, and BAD_REPLY (nothing left open) for another first line.
int client_connect_session(QfConnection* c, const char* host, int port, int timeout_ms);
// Comes back after a lost connection (or at any time): closes both connections, opens
// new ones to the same server and sends "PAIR <port> RESUME <id> <token> <received>\n",
// so that the server replays every notification after the `received` ones, within
// timeout_ms. Replies and a part of a notification not yet read when the connections
// were lost are dropped. OK when the server took it back ("SESSION <id> <token>\n"):
// the same identifier, the notifications it missed come next. GONE when the server
// refused ("GONE\n": grace over, removed, a wrong token): the session is forgotten and c
// is closed. Otherwise (REFUSED, TIMEOUT, CLOSED, IO, BAD_REPLY) c is left without
// connections but keeps its session, so the call may be made again. BAD_ARGUMENT for a
// null c, one without a resumable session, or timeout_ms < 0.
int client_resume(QfConnection* c, int timeout_ms);
// The identifier of c's session, -1 for none (null c, a plain connection).
int client_session_id(const QfConnection* c);

// Closes both connections and releases the buffers; c is closed afterwards. A session
// that can be resumed is left on purpose: "BYE\n" goes on the notification connection
// first (without waiting), and the server removes the client at once. Safe on a closed
// record, twice, and on null.
void client_close(QfConnection* c);

// ---- Requests ---------------------------------------------------------------------
//
// Each request goes out in one send and then waits for one reply line, all within
// timeout_ms. The reply handed back is the oldest line not yet read, without its line
// feed: after a request that timed out, its late reply is what the next read returns.
// *reply (may be null to discard) gets the line whenever one was read, else nullptr;
// c->reply_length its length. Lines are cut at line feeds only: a NUL byte inside one
// stays in the text (read it by reply_length).
// parsed (may be null) is filled by json_parse on OK and ERROR_REPLY only; the caller
// then releases it with clean_json_parser. With parsed given, a line that is not a
// JSON object gives BAD_REPLY (the line still handed back). A line holding a NUL byte
// is classified as if each NUL were a blank: ERROR_REPLY when that reads as an error
// object (parsed then holds that reading), else BAD_REPLY, never OK. A line longer
// than QF_CLIENT_MAX_MESSAGE gives BAD_REPLY with no line, and the connection is out
// of step: close it. The resource is at least one byte, with no line feed; a request
// longer than client_get_request_max_bytes() gives TOO_LONG and nothing is sent.
// Other results: TIMEOUT, CLOSED or IO while sending or waiting for the line (no line
// handed back); BAD_ARGUMENT, with nothing sent, for a null or closed c, a refused
// resource, a null body or object_text, or timeout_ms < 0. A call refused with
// BAD_ARGUMENT leaves reply_length as it was; every other call sets it.

// "POST " resource "\n" and the object text that json_encode writes for body.
int client_post(QfConnection* c, const char* resource, const JsonEncoder* body, int timeout_ms,
                char** reply, JsonParser* parsed);
// "POST " resource "\n" object_text, the object text sent as given.
int client_post_text(QfConnection* c, const char* resource, const char* object_text, int timeout_ms,
                     char** reply, JsonParser* parsed);
// "GET " resource "\n".
int client_get(QfConnection* c, const char* resource, int timeout_ms, char** reply,
               JsonParser* parsed);
// Reads one more reply line without sending anything: a server may answer one
// request with a handler's reply followed by an error reply.
int client_read_reply(QfConnection* c, int timeout_ms, char** reply, JsonParser* parsed);

// ---- Notifications ----------------------------------------------------------------

// Lines "METHOD RESOURCE" and the object text, split at the first blank of the first.
// Lines are cut at line feeds only; the lengths count any NUL byte a text holds.
struct QfNotification {
  char* method = nullptr;
  char* resource = nullptr;  // "" when the first line has no blank
  char* body = nullptr;
  int method_length = 0;
  int resource_length = 0;
  int body_length = 0;
};

// Waits up to timeout_ms for the next whole notification (both lines); a partial one
// stays buffered for the next call. Each whole one taken from the connection, whatever
// the result, counts in c->received. On OK, n holds three new texts (release with
// client_free_notification) and parsed, when given, the parsed body (release with
// clean_json_parser). A body that is not a JSON object, or that holds a NUL byte, with
// parsed given, gives BAD_REPLY with n still filled (parsed holds nothing). On every
// other result n is empty: BAD_REPLY for a notification longer than
// QF_CLIENT_MAX_MESSAGE, after which the notification side is out of step and every
// later call gives BAD_REPLY again (close the connection); TIMEOUT, CLOSED or IO (out of
// memory: the notification stays buffered); BAD_ARGUMENT for a null c or n, a closed
// notification side or timeout_ms < 0.
int client_next_notification(QfConnection* c, int timeout_ms, QfNotification* n,
                             JsonParser* parsed);
// Releases n's three texts; n is empty afterwards. Safe on an empty n and on null.
void client_free_notification(QfNotification* n);

}  // namespace qf
