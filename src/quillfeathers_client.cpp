// quillfeathers_client: discovery probe, the two connections, requests and replies,
// notifications. Every descriptor is non-blocking and every wait is a poll bounded by
// the caller's deadline, so no call blocks past its timeout.
#include "quillfeathers_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/deadline.h"
#include "internal/heap_text.h"
#include "internal/unique_fd.h"
#include "internal/seams.h"
#include "internal/session.h"

namespace qf {

namespace {

using Clock = std::chrono::steady_clock;

// Indexed by QfClientResult.
constexpr const char* kResultTexts[] = {
    "success",
    "timed out",
    "connection closed by the server",
    "connection refused",
    "error reply from the server",
    "request too long",
    "malformed reply from the server",
    "input/output failure",
    "bad argument",
    "the server has forgotten this session",
};

constexpr int kFirstBuffer = 4096;
// A whole message and the line feed that ends it.
constexpr int kMaxBuffer = QF_CLIENT_MAX_MESSAGE + 1;

constexpr int kMinRequestLimit = 16;
constexpr int kMaxRequestLimit = 16 * 1024 * 1024;
std::atomic<int> request_max_bytes{QF_CLIENT_MAX_REQUEST};

// The result for the errno of a failed socket call; errno is left as it was.
int result_of_errno(int err) {
  switch (err) {
    case ECONNREFUSED:
      return QF_CLIENT_REFUSED;
    case ECONNRESET:
    case EPIPE:
      return QF_CLIENT_CLOSED;
    case ETIMEDOUT:
      return QF_CLIENT_TIMEOUT;
    default:
      errno = err;
      return QF_CLIENT_IO;
  }
}

// Waits until fd is ready for events. An error or hang-up also counts as ready: the
// call that follows reports it.
int wait_ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, deadline.left_ms());
    if (r > 0) return QF_CLIENT_OK;
    if (r == 0) return QF_CLIENT_TIMEOUT;
    if (errno != EINTR) return QF_CLIENT_IO;
  }
}

bool parse_address(const char* host, in_addr* out) {
  if (host == nullptr) return false;
  if (std::strcmp(host, "localhost") == 0) host = "127.0.0.1";
  return ::inet_pton(AF_INET, host, out) == 1;
}

sockaddr_in socket_address(in_addr ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr = ip;
  return a;
}

// ---- Discovery ----

void add_server(const sockaddr_in& from, QfServerInfo* servers, int* count) {
  QfServerInfo found{};
  if (::inet_ntop(AF_INET, &from.sin_addr, found.address, sizeof found.address) == nullptr) return;
  found.port = ntohs(from.sin_port);
  for (int i = 0; i < *count; ++i) {
    if (servers[i].port == found.port && std::strcmp(servers[i].address, found.address) == 0)
      return;
  }
  servers[(*count)++] = found;
}

// Reads one datagram and keeps its sender when it is exactly the reply phrase.
int receive_answer(int fd, QfServerInfo* servers, int* count) {
  char buffer[64];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                         &from_length);
  if (n < 0) {
    bool passing =
        errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED;
    return passing ? QF_CLIENT_OK : QF_CLIENT_IO;
  }
  std::string_view phrase(QF_REPLY_PHRASE);
  if (static_cast<size_t>(n) == phrase.size() && phrase == std::string_view(buffer, n)) {
    add_server(from, servers, count);
  }
  return QF_CLIENT_OK;
}

// ---- Connection ----

int connect_one(const sockaddr_in& to, const Deadline& deadline, int* out) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return QF_CLIENT_IO;
  // Every message goes out whole in one send: Nagle could only hold one back behind an
  // unacknowledged one.
  int on = 1;
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return QF_CLIENT_IO;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return result_of_errno(errno);
    int r = wait_ready(fd.get(), POLLOUT, deadline);
    if (r != QF_CLIENT_OK) return r;
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &length) != 0) return QF_CLIENT_IO;
    if (err != 0) return result_of_errno(err);
  }
  *out = fd.release();
  return QF_CLIENT_OK;
}

void release_buffer(QfLineBuffer* b) {
  std::free(b->data);
  *b = QfLineBuffer{};
}

// ---- Line reading ----

// Offset just past the line feed that ends line number `lines`; 0 while incomplete.
int lines_end(const QfLineBuffer& b, int lines) {
  const char* at = b.data;
  const char* end = b.data + b.length;
  while (at < end) {
    at = static_cast<const char*>(std::memchr(at, '\n', end - at));
    if (at == nullptr) return 0;
    ++at;
    if (--lines == 0) return static_cast<int>(at - b.data);
  }
  return 0;
}

// Makes room for at least one more byte, up to a whole message of the largest size.
int make_room(QfLineBuffer* b) {
  if (b->length < b->capacity) return QF_CLIENT_OK;
  if (b->capacity >= kMaxBuffer) return QF_CLIENT_BAD_REPLY;
  int capacity = b->capacity == 0 ? kFirstBuffer : std::min(b->capacity * 2, kMaxBuffer);
  char* data = static_cast<char*>(seams::resize(b->data, capacity));
  if (data == nullptr) {
    errno = ENOMEM;
    return QF_CLIENT_IO;
  }
  b->data = data;
  b->capacity = capacity;
  return QF_CLIENT_OK;
}

// Appends whatever has arrived on fd, waiting for it until the deadline.
int fill(int fd, QfLineBuffer* b, const Deadline& deadline) {
  int r = make_room(b);
  if (r == QF_CLIENT_OK) r = wait_ready(fd, POLLIN, deadline);
  if (r != QF_CLIENT_OK) return r;
  ssize_t n = ::recv(fd, b->data + b->length, b->capacity - b->length, 0);
  if (n > 0) {
    b->length += static_cast<int>(n);
    return QF_CLIENT_OK;
  }
  if (n == 0) return QF_CLIENT_CLOSED;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return QF_CLIENT_OK;
  return result_of_errno(errno);
}

// Waits until b holds `lines` whole lines; *end gets the offset just past them.
int wait_lines(int fd, QfLineBuffer* b, int lines, const Deadline& deadline, int* end) {
  for (;;) {
    *end = lines_end(*b, lines);
    if (*end > 0) return QF_CLIENT_OK;
    int r = fill(fd, b, deadline);
    if (r != QF_CLIENT_OK) return r;
  }
}

// Drops the first n bytes of b, keeping what follows them.
void consume(QfLineBuffer* b, int n) {
  b->length -= n;
  std::memmove(b->data, b->data + n, b->length);
}

// ---- Requests ----

int send_all(int fd, const char* text, size_t length, const Deadline& deadline) {
  while (length > 0) {
    ssize_t n = ::send(fd, text, length, MSG_NOSIGNAL);
    if (n >= 0) {
      text += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return result_of_errno(errno);
    int r = wait_ready(fd, POLLOUT, deadline);
    if (r != QF_CLIENT_OK) return r;
  }
  return QF_CLIENT_OK;
}

bool valid_resource(const char* resource) {
  return resource != nullptr && resource[0] != '\0' && std::strchr(resource, '\n') == nullptr;
}

size_t request_size(std::string_view method, std::string_view resource, std::string_view body) {
  return method.size() + resource.size() + 1 + body.size();
}

// method resource "\n" body, the whole request as it goes out in one send.
std::string compose_request(std::string_view method, std::string_view resource,
                            std::string_view body) {
  std::string out;
  out.reserve(request_size(method, resource, body));
  out.append(method).append(resource).append(1, '\n').append(body);
  return out;
}

// An error reply is an object whose member named exactly "statut" holds a string.
bool is_error_reply(const JsonParser& p) {
  for (int i = 0; i < p.key_count; ++i) {
    if (p.key_lengths[i] == 6 && std::memcmp(p.keys[i], "statut", 6) == 0 &&
        p.types[i] == JSON_STRING) {
      return true;
    }
  }
  return false;
}

// OK or ERROR_REPLY for an object. A line that is no object is still OK unless the
// caller asked for it parsed. The reader stops at a NUL byte, so a line holding one is
// read with each NUL as a blank: a NUL must not hide the error member behind it. Such a
// line is never OK, since the protocol's messages hold no NUL.
// line.data() is NUL-terminated just past the line.
int classify_reply(std::string_view line, JsonParser* parsed) {
  bool has_nul = line.find('\0') != std::string_view::npos;
  std::string readable;
  if (has_nul) {
    readable.assign(line);
    std::replace(readable.begin(), readable.end(), '\0', ' ');
  }
  JsonParser local{};
  JsonParser* p = parsed != nullptr ? parsed : &local;
  if (json_parse(p, has_nul ? readable.c_str() : line.data()) != 0) {
    return parsed != nullptr || has_nul ? QF_CLIENT_BAD_REPLY : QF_CLIENT_OK;
  }
  int r = is_error_reply(*p) ? QF_CLIENT_ERROR_REPLY
                             : (has_nul ? QF_CLIENT_BAD_REPLY : QF_CLIENT_OK);
  if (parsed == nullptr || r == QF_CLIENT_BAD_REPLY) clean_json_parser(p);
  return r;
}

int read_reply(QfConnection* c, const Deadline& deadline, char** reply, JsonParser* parsed) {
  c->reply_length = 0;
  int end = 0;
  int r = wait_lines(c->request_fd, &c->request_in, 1, deadline, &end);
  if (r != QF_CLIENT_OK) return r;
  int length = end - 1;
  HeapText line(copy_span(c->request_in.data, static_cast<size_t>(length)));
  if (line == nullptr) {
    errno = ENOMEM;
    return QF_CLIENT_IO;
  }
  consume(&c->request_in, end);
  r = classify_reply(std::string_view(line.get(), static_cast<size_t>(length)), parsed);
  if (reply != nullptr) {
    *reply = line.release();
    c->reply_length = length;
  }
  return r;
}

int request(QfConnection* c, std::string_view method, const char* resource, const char* body,
            int timeout_ms, char** reply, JsonParser* parsed) {
  if (c == nullptr || c->request_fd < 0 || timeout_ms < 0 || !valid_resource(resource)) {
    return QF_CLIENT_BAD_ARGUMENT;
  }
  c->reply_length = 0;
  if (request_size(method, resource, body) > static_cast<size_t>(client_get_request_max_bytes())) {
    return QF_CLIENT_TOO_LONG;
  }
  std::string text = compose_request(method, resource, body);
  Deadline deadline = Deadline::after_ms(timeout_ms);
  int r = send_all(c->request_fd, text.data(), text.size(), deadline);
  if (r != QF_CLIENT_OK) return r;
  return read_reply(c, deadline, reply, parsed);
}

// The notification connection's first line: the local port of the request connection.
// "PAIR <port>" and tail (a session's words, or nothing), then the line feed.
int send_pairing_line(int request_fd, int notification_fd, const Deadline& deadline,
                      std::string_view tail = {}) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(request_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return QF_CLIENT_IO;
  }
  std::string line =
      std::string(QF_PAIR_KEYWORD) + " " + std::to_string(ntohs(local.sin_port)) + std::string(tail) + "\n";
  int r = send_all(notification_fd, line.data(), line.size(), deadline);
  wipe_secret(line.data(), line.size());
  return r;
}

// ---- Notifications ----

// Splits the two lines that end at `end` into n; false when out of memory.
bool split_notification(const QfLineBuffer& b, int end, QfNotification* n) {
  std::string_view both(b.data, static_cast<size_t>(end));
  size_t first_end = both.find('\n');
  std::string_view head = both.substr(0, first_end);
  std::string_view body = both.substr(first_end + 1, end - first_end - 2);
  size_t blank = head.find(' ');
  std::string_view method = head.substr(0, blank);
  std::string_view resource = blank == std::string_view::npos ? "" : head.substr(blank + 1);
  n->method = copy_span(method.data(), method.size());
  n->resource = copy_span(resource.data(), resource.size());
  n->body = copy_span(body.data(), body.size());
  n->method_length = static_cast<int>(method.size());
  n->resource_length = static_cast<int>(resource.size());
  n->body_length = static_cast<int>(body.size());
  if (n->method != nullptr && n->resource != nullptr && n->body != nullptr) return true;
  client_free_notification(n);
  errno = ENOMEM;
  return false;
}

}  // namespace

const char* client_result_text(int result) {
  constexpr int count = static_cast<int>(sizeof kResultTexts / sizeof kResultTexts[0]);
  return result >= 0 && result < count ? kResultTexts[result] : "unknown result";
}

int client_set_request_max_bytes(int bytes) {
  if (bytes < kMinRequestLimit || bytes > kMaxRequestLimit) return 0;
  request_max_bytes.store(bytes, std::memory_order_relaxed);
  return 1;
}

int client_get_request_max_bytes() {
  return request_max_bytes.load(std::memory_order_relaxed);
}

long client_request_size(const char* resource, const char* object_text) {
  if (!valid_resource(resource)) return -1;
  if (object_text == nullptr) return static_cast<long>(request_size("GET ", resource, ""));
  return static_cast<long>(request_size("POST ", resource, object_text));
}

int client_discover(const char* address, int port, int timeout_ms, QfServerInfo* servers,
                    int capacity, int* count) {
  if (count != nullptr) *count = 0;
  in_addr ip{};
  if (servers == nullptr || count == nullptr || capacity < 1 || timeout_ms < 0 || port < 1 ||
      port > 65535 || !parse_address(address, &ip)) {
    return QF_CLIENT_BAD_ARGUMENT;
  }
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return QF_CLIENT_IO;
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return QF_CLIENT_IO;
  sockaddr_in to = socket_address(ip, port);
  std::string_view probe(QF_PROBE_PHRASE);
  if (::sendto(fd.get(), probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0) {
    return QF_CLIENT_IO;
  }
  Deadline deadline = Deadline::after_ms(timeout_ms);
  while (*count < capacity) {
    int r = wait_ready(fd.get(), POLLIN, deadline);
    if (r == QF_CLIENT_OK) r = receive_answer(fd.get(), servers, count);
    if (r == QF_CLIENT_TIMEOUT) break;
    if (r != QF_CLIENT_OK) return r;
  }
  return *count > 0 ? QF_CLIENT_OK : QF_CLIENT_TIMEOUT;
}

namespace {

// Opens both connections to ip:port and sends the pairing line with tail; c holds them
// on OK. c->failed_port is set on failure.
int open_pair(QfConnection* c, in_addr ip, int port, const Deadline& deadline, std::string_view tail) {
  int request_fd = -1;
  int r = connect_one(socket_address(ip, port), deadline, &request_fd);
  if (r != QF_CLIENT_OK) {
    c->failed_port = port;
    return r;
  }
  UniqueFd request_guard(request_fd);
  int notification_fd = -1;
  r = connect_one(socket_address(ip, port + 1), deadline, &notification_fd);
  if (r != QF_CLIENT_OK) {
    c->failed_port = port + 1;
    return r;
  }
  UniqueFd notification_guard(notification_fd);
  r = send_pairing_line(request_fd, notification_fd, deadline, tail);
  if (r != QF_CLIENT_OK) {
    c->failed_port = port + 1;
    return r;
  }
  c->request_fd = request_guard.release();
  c->notification_fd = notification_guard.release();
  return QF_CLIENT_OK;
}

// Closes the connections and drops what was buffered, keeping the session.
void drop_connections(QfConnection* c) {
  if (c->request_fd >= 0) ::close(c->request_fd);
  if (c->notification_fd >= 0) ::close(c->notification_fd);
  c->request_fd = c->notification_fd = -1;
  c->request_in.length = 0;
  c->notification_in.length = 0;
  c->reply_length = 0;
}

// What the server's first line on a session's notification connection said.
enum class FirstLine { kSession, kGone, kOther };

// Reads that line (what follows stays buffered): "SESSION <id> <token>" (token may be
// absent, when allowed) sets *id and token; "GONE" gives kGone.
int read_first_line(QfConnection* c, const Deadline& deadline, FirstLine* kind, int* id, char* token) {
  int end = 0;
  int r = wait_lines(c->notification_fd, &c->notification_in, 1, deadline, &end);
  if (r != QF_CLIENT_OK) return r;
  std::string_view line(c->notification_in.data, static_cast<size_t>(end - 1));
  *kind = FirstLine::kOther;
  if (line == std::string_view(QF_GONE_LINE, sizeof QF_GONE_LINE - 2)) {
    *kind = FirstLine::kGone;
  } else if (line.substr(0, sizeof QF_SESSION_KEYWORD) == std::string(QF_SESSION_KEYWORD) + " ") {
    std::string_view rest = line.substr(sizeof QF_SESSION_KEYWORD);
    size_t blank = rest.find(' ');
    std::string_view digits = rest.substr(0, blank);
    std::string_view secret = blank == std::string_view::npos ? "" : rest.substr(blank + 1);
    int value = -1;
    auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    bool hex = std::all_of(secret.begin(), secret.end(),
                           [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
    if (error == std::errc() && at == digits.data() + digits.size() && !digits.empty() && value >= 0 &&
        (secret.empty() || (secret.size() == QF_SESSION_TOKEN_DIGITS && hex))) {
      *kind = FirstLine::kSession;
      *id = value;
      std::memcpy(token, secret.data(), secret.size());
      token[secret.size()] = '\0';
    }
  }
  consume(&c->notification_in, end);
  return QF_CLIENT_OK;
}

}  // namespace

int client_connect(QfConnection* c, const char* host, int port, int timeout_ms) {
  if (c == nullptr) return QF_CLIENT_BAD_ARGUMENT;
  client_close(c);
  in_addr ip{};
  if (!parse_address(host, &ip) || port < 1 || port > 65534 || timeout_ms < 0) {
    return QF_CLIENT_BAD_ARGUMENT;
  }
  return open_pair(c, ip, port, Deadline::after_ms(timeout_ms), {});
}

int client_connect_session(QfConnection* c, const char* host, int port, int timeout_ms) {
  if (c == nullptr) return QF_CLIENT_BAD_ARGUMENT;
  client_close(c);
  in_addr ip{};
  if (!parse_address(host, &ip) || port < 1 || port > 65534 || timeout_ms < 0) {
    return QF_CLIENT_BAD_ARGUMENT;
  }
  Deadline deadline = Deadline::after_ms(timeout_ms);
  int r = open_pair(c, ip, port, deadline, std::string(" ") + QF_SESSION_KEYWORD);
  if (r != QF_CLIENT_OK) return r;
  FirstLine kind = FirstLine::kOther;
  int id = -1;
  char token[QF_SESSION_TOKEN_DIGITS + 1] = {};
  r = read_first_line(c, deadline, &kind, &id, token);
  if (r == QF_CLIENT_CLOSED || r == QF_CLIENT_TIMEOUT) {
    // A server without sessions: it closed a line it does not know, or ignored it.
    client_close(c);
    return client_connect(c, host, port, timeout_ms);
  }
  if (r == QF_CLIENT_OK && kind != FirstLine::kSession) r = QF_CLIENT_BAD_REPLY;
  if (r != QF_CLIENT_OK) {
    client_close(c);
    return r;
  }
  c->session_id = id;
  std::memcpy(c->session_token, token, sizeof token);
  wipe_secret(token, sizeof token);
  c->received = 0;
  ::inet_ntop(AF_INET, &ip, c->session_host, sizeof c->session_host);
  c->session_port = port;
  return QF_CLIENT_OK;
}

int client_resume(QfConnection* c, int timeout_ms) {
  if (c == nullptr || c->session_id < 0 || c->session_token[0] == '\0' || timeout_ms < 0) {
    return QF_CLIENT_BAD_ARGUMENT;
  }
  in_addr ip{};
  if (!parse_address(c->session_host, &ip)) return QF_CLIENT_BAD_ARGUMENT;
  drop_connections(c);
  Deadline deadline = Deadline::after_ms(timeout_ms);
  std::string tail = std::string(" ") + QF_RESUME_KEYWORD + " " + std::to_string(c->session_id) + " " +
                     c->session_token + " " + std::to_string(c->received);
  int r = open_pair(c, ip, c->session_port, deadline, tail);
  wipe_secret(tail.data(), tail.size());
  if (r != QF_CLIENT_OK) return r;
  FirstLine kind = FirstLine::kOther;
  int id = -1;
  char token[QF_SESSION_TOKEN_DIGITS + 1] = {};
  r = read_first_line(c, deadline, &kind, &id, token);
  bool same = r == QF_CLIENT_OK && kind == FirstLine::kSession && id == c->session_id &&
              std::strcmp(token, c->session_token) == 0;
  wipe_secret(token, sizeof token);
  if (same) return QF_CLIENT_OK;
  if (r == QF_CLIENT_OK && kind == FirstLine::kGone) {
    client_close(c);  // nothing to say BYE for: the session is gone
    return QF_CLIENT_GONE;
  }
  drop_connections(c);
  return r == QF_CLIENT_OK ? QF_CLIENT_BAD_REPLY : r;
}

int client_session_id(const QfConnection* c) {
  return c != nullptr ? c->session_id : -1;
}

void client_close(QfConnection* c) {
  if (c == nullptr) return;
  // Leaving on purpose: the server removes the client at once instead of waiting out its
  // grace. A notification connection too full to take the line leaves it to the grace.
  if (c->session_token[0] != '\0' && c->notification_fd >= 0) {
    [[maybe_unused]] ssize_t n =
        ::send(c->notification_fd, QF_BYE_LINE, sizeof QF_BYE_LINE - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (c->request_fd >= 0) ::close(c->request_fd);
  if (c->notification_fd >= 0) ::close(c->notification_fd);
  release_buffer(&c->request_in);
  release_buffer(&c->notification_in);
  wipe_secret(c->session_token, sizeof c->session_token);
  *c = QfConnection{};
}

int client_post(QfConnection* c, const char* resource, const JsonEncoder* body, int timeout_ms,
                char** reply, JsonParser* parsed) {
  if (reply != nullptr) *reply = nullptr;
  if (body == nullptr) return QF_CLIENT_BAD_ARGUMENT;
  HeapText text(json_encode(body));
  if (text == nullptr) {
    errno = ENOMEM;
    return QF_CLIENT_IO;
  }
  return request(c, "POST ", resource, text.get(), timeout_ms, reply, parsed);
}

int client_post_text(QfConnection* c, const char* resource, const char* object_text, int timeout_ms,
                     char** reply, JsonParser* parsed) {
  if (reply != nullptr) *reply = nullptr;
  if (object_text == nullptr) return QF_CLIENT_BAD_ARGUMENT;
  return request(c, "POST ", resource, object_text, timeout_ms, reply, parsed);
}

int client_get(QfConnection* c, const char* resource, int timeout_ms, char** reply,
               JsonParser* parsed) {
  if (reply != nullptr) *reply = nullptr;
  return request(c, "GET ", resource, "", timeout_ms, reply, parsed);
}

int client_read_reply(QfConnection* c, int timeout_ms, char** reply, JsonParser* parsed) {
  if (reply != nullptr) *reply = nullptr;
  if (c == nullptr || c->request_fd < 0 || timeout_ms < 0) return QF_CLIENT_BAD_ARGUMENT;
  return read_reply(c, Deadline::after_ms(timeout_ms), reply, parsed);
}

int client_next_notification(QfConnection* c, int timeout_ms, QfNotification* n,
                             JsonParser* parsed) {
  if (n != nullptr) *n = QfNotification{};
  if (c == nullptr || n == nullptr || c->notification_fd < 0 || timeout_ms < 0) {
    return QF_CLIENT_BAD_ARGUMENT;
  }
  int end = 0;
  int r = wait_lines(c->notification_fd, &c->notification_in, 2, Deadline::after_ms(timeout_ms), &end);
  if (r != QF_CLIENT_OK) return r;
  if (!split_notification(c->notification_in, end, n)) return QF_CLIENT_IO;
  consume(&c->notification_in, end);
  ++c->received;
  if (parsed == nullptr) return QF_CLIENT_OK;
  // The reader would stop at a NUL byte and give a body shorter than the one received.
  if (std::memchr(n->body, '\0', static_cast<size_t>(n->body_length)) != nullptr) {
    return QF_CLIENT_BAD_REPLY;
  }
  return json_parse(parsed, n->body) == 0 ? QF_CLIENT_OK : QF_CLIENT_BAD_REPLY;
}

void client_free_notification(QfNotification* n) {
  if (n == nullptr) return;
  std::free(n->method);
  std::free(n->resource);
  std::free(n->body);
  *n = QfNotification{};
}

}  // namespace qf
