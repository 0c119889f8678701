// quillfeathers_server: the server front. Discovery answers the probe on a UDP port;
// the acceptor pairs a request and a notification connection into a client and starts
// its thread; the client thread reads one request at a time and dispatches it to the
// handler of its resource; replies and notifications go out whole, one per call.
#include "quillfeathers_server.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "internal/acceptor.h"
#include "internal/connection.h"
#include "internal/diag.h"
#include "internal/heap_text.h"
#include "internal/json_fragment.h"
#include "json_parser.h"
#include "protocol.h"
#include "internal/registry.h"
#include "internal/request_reader.h"
#include "internal/server_front.h"
#include "server_settings.h"
#include "internal/seams.h"

namespace qf {

ArrayList get, post;

// Indexed by the ERROR_REPLY_ constants.
const char* const error_code[ERROR_REPLY_COUNT] = {"520", "400"};
const char* const error_message[ERROR_REPLY_COUNT] = {"Unknown error", "Bad Request"};

namespace {

constexpr const char* kModule = "quillfeathers_server";

// The diagnostic lines of the server front.
constexpr DiagLine kNoErrorReply{37, "Impossible d'avertir le client de l'erreur"};
constexpr DiagLine kUnknownClientThread{56, "Le client n'existe pas"};
constexpr DiagLine kRequestFailed{62, "Erreur lors de la reception d'une requete du client"};
constexpr DiagLine kClientGivenUp{70, "Client non accessible, fin de la connexion"};
constexpr DiagLine kProbeReceive{96, "Impossible de recevoir le demande de recherche"};
constexpr DiagLine kProbeReply{102, "Impossible de repondre à la recherche"};
// Lines 130 and 136 are written by the acceptor module, which takes the clients on.
constexpr DiagLine kUdpCreate{163, "Impossible de créer le serveur UDP"};
constexpr DiagLine kUdpBind{167, "Impossible de bind le serveur UDP"};
constexpr DiagLine kUdpThread{172, "Impossible de créer le thread UDP"};
constexpr DiagLine kTcpCreate{187, "Impossible de créer les serveurs TCP"};
constexpr DiagLine kTcpBind{191, "Impossible de bind les serveurs TCP"};
constexpr DiagLine kTcpThread{196, "Impossible de créer le thread TCP"};
constexpr DiagLine kRequestReceive{212, "Impossible de recevoire les données du client"};
constexpr DiagLine kTooLong{218, "Requete trop longue, ignorée jusqu'à sa fin"};
constexpr DiagLine kBadMethod{226, "Methode incorrect"};
constexpr DiagLine kNoResource{236, "Aucune ressource demandée"};
constexpr DiagLine kNoBody{246, "Absence de parametre en POST"};
constexpr DiagLine kBadJson{253, "Impossible de parser le JSON"};
constexpr DiagLine kNoCallback{262, "Impossible d'executer le callback"};
constexpr DiagLine kNoClient{280, "Le client n'existe pas"};
constexpr DiagLine kNoReply{290, "Impossible de repondre à la requete du client"};
constexpr DiagLine kNoNotify{312, "Impossible de notifier le client"};
// A session client whose kept notifications passed their bound (line 320, a resume
// refused, is the acceptor module's).
constexpr DiagLine kHeldOverBound{326, "Trop de notifications en attente, client retiré"};

void say(const DiagLine& line) {
  diag_line(kModule, line);
}
// One failed notification of notify_all, after the send's own line.
void say_no_notify() {
  say(kNoNotify);
}
void say_held_over_bound() {
  say(kHeldOverBound);
}

// The same line with the endpoint status message of this thread's latest failure.
void say_status(const DiagLine& line) {
  const char* status = serrno >= SERR_OK && serrno < SERR_COUNT ? serrlib[serrno] : "";
  diag_status(kModule, line, status);
}

// A failure that repeats at once (no descriptors left, a broken socket) must not spin.
void pause_after_failure() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// ---- Handler tables ----

// Guards `get` and `post`; the server front owns it.
std::shared_mutex& tables_lock() {
  return handler_tables_lock();
}

// Changed, under the tables' lock held exclusive, by every registration and launch:
// each thread looks handlers up in its own copy of the tables, made again when this has
// moved on since.
std::atomic<std::uint64_t> tables_version{1};

void tables_changed() {
  tables_version.fetch_add(1, std::memory_order_release);
}

struct CachedHandler {
  const char* key;
  std::size_t length;
  HandlerFn fn;
};

// A thread's copy of both tables: one block of entries (`get` first), then their keys.
struct HandlerCache {
  std::uint64_t version = 0;
  void* block = nullptr;
  std::size_t capacity = 0;
  CachedHandler* entries[2] = {nullptr, nullptr};
  std::size_t counts[2] = {0, 0};
  ~HandlerCache() { std::free(block); }
};
thread_local HandlerCache handler_cache;

// Copies both tables into the thread's cache; false when memory runs out.
bool refresh_handlers(HandlerCache& c) {
  std::shared_lock guard(tables_lock());
  std::uint64_t version = tables_version.load(std::memory_order_acquire);
  const ArrayList* tables[2] = {&get, &post};
  std::size_t entries = 0, keys = 0;
  for (const ArrayList* t : tables)
    for (const ArrayListNode* n = t->head; n != nullptr; n = n->next) {
      ++entries;
      keys += std::strlen(n->key);
    }
  std::size_t bytes = std::max<std::size_t>(1, entries * sizeof(CachedHandler) + keys);
  if (c.capacity < bytes) {
    void* grown = seams::resize(c.block, bytes);
    if (grown == nullptr) return false;
    c.block = grown;
    c.capacity = bytes;
  }
  auto* entry = static_cast<CachedHandler*>(c.block);
  char* key = reinterpret_cast<char*>(entry + entries);
  for (int k = 0; k < 2; ++k) {
    c.entries[k] = entry;
    for (const ArrayListNode* n = tables[k]->head; n != nullptr; n = n->next) {
      std::size_t length = std::strlen(n->key);
      std::memcpy(key, n->key, length);
      *entry++ = {key, length, n->handler};
      key += length;
    }
    c.counts[k] = static_cast<std::size_t>(entry - c.entries[k]);
  }
  c.version = version;
  return true;
}

// Resource names are short: compared without a call, a word at a time, the last word
// overlapping the one before it; nothing past either name's length is read.
template <typename Word>
bool same_word(const char* a, const char* b) {
  Word x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x == y;
}

bool same_bytes(const char* a, const char* b, std::size_t length) {
  if (length >= 8) {
    for (std::size_t i = 0; i + 8 < length; i += 8)
      if (!same_word<std::uint64_t>(a + i, b + i)) return false;
    return same_word<std::uint64_t>(a + length - 8, b + length - 8);
  }
  if (length >= 4)
    return same_word<std::uint32_t>(a, b) &&
           same_word<std::uint32_t>(a + length - 4, b + length - 4);
  for (std::size_t i = 0; i < length; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The handler of resource (length bytes, no NUL among them) in table, null when none;
// false when memory runs out for the thread's copy of the tables.
bool find_handler(ArrayList* table, const char* resource, std::size_t length, HandlerFn* fn) {
  HandlerCache& c = handler_cache;
  if (c.version != tables_version.load(std::memory_order_acquire) && !refresh_handlers(c))
    return false;
  int k = table == &get ? 0 : 1;
  *fn = nullptr;
  for (std::size_t i = 0; i < c.counts[k]; ++i) {
    const CachedHandler& e = c.entries[k][i];
    if (e.length == length && same_bytes(e.key, resource, length)) {
      *fn = e.fn;
      break;
    }
  }
  return true;
}

// ---- Messages ----

// Clients read replies and notifications line by line, so a line feed inside one would
// end it early and let what follows pass for a message of its own. (A NUL byte cannot
// get in: every part is a C text.)
bool holds_line_feed(const char* text, std::size_t length) {
  return std::memchr(text, '\n', length) != nullptr;
}

int member_count(const JsonEncoder& e) {
  int count = 0;
  for (const JsonEncoderNode* node = e.first; node != nullptr; node = node->next) ++count;
  return count;
}

// The calling thread's reply line, kept for its next reply; a block grown past the
// usual size for a large reply goes once that reply has been sent.
struct ReplyLine {
  char* text = nullptr;
  std::size_t capacity = 0;
  ~ReplyLine() { std::free(text); }
  void give_back_large() {
    if (capacity <= 4096) return;
    std::free(text);
    text = nullptr;
    capacity = 0;
  }
};
thread_local ReplyLine reply_line;

// "<object>\n" in the thread's reply line, the object as json_encode writes it ("{",
// the fragments from first to last joined by ", ", "}"), its length in *length; null
// when the text would not stand as one line or memory runs out. The fragments are
// copied at the lengths the encoder kept: the line grows as it is written.
const char* compose_reply(const JsonEncoder* reply, std::size_t* length) {
  if (reply == nullptr) return nullptr;
  ReplyLine& line = reply_line;
  std::size_t size = 0;
  // Room for `more` bytes past size, and the separator, the brace, the line feed and
  // the NUL that may follow.
  auto room = [&line, &size](std::size_t more) {
    std::size_t wanted = size + more + 5;
    if (line.capacity >= wanted) return true;
    std::size_t capacity = std::max({wanted, 2 * line.capacity, std::size_t{256}});
    auto* grown = static_cast<char*>(seams::resize(line.text, capacity));
    if (grown == nullptr) return false;
    line.text = grown;
    line.capacity = capacity;
    return true;
  };
  if (!room(0)) return nullptr;
  line.text[size++] = '{';
  for (const JsonEncoderNode* n = reply->first; n != nullptr; n = n->next) {
    std::string_view fragment = json_fragment::text_of(n);
    if (!room(fragment.size())) return nullptr;
    if (n != reply->first) {
      line.text[size++] = ',';
      line.text[size++] = ' ';
    }
    json_fragment::copy_bytes(line.text + size, fragment.data(), fragment.size());
    size += fragment.size();
  }
  line.text[size++] = '}';
  if (holds_line_feed(line.text, size)) return nullptr;
  line.text[size++] = '\n';
  line.text[size] = '\0';
  *length = size;
  return line.text;
}

// "<method> <resource>\n<object>\n" in one allocation; null when a part holds a line
// feed, which would make the message other than its two lines.
HeapText compose_notification(const char* method, const char* resource, const JsonEncoder* body) {
  if (method == nullptr || resource == nullptr || body == nullptr) return nullptr;
  HeapText object(json_encode(body));
  if (object == nullptr) return nullptr;
  std::size_t lm = std::strlen(method), lr = std::strlen(resource), lo = std::strlen(object.get());
  if (holds_line_feed(method, lm) || holds_line_feed(resource, lr) ||
      holds_line_feed(object.get(), lo))
    return nullptr;
  char* message = static_cast<char*>(seams::alloc(lm + 1 + lr + 1 + lo + 2));
  if (message == nullptr) return nullptr;
  char* at = message;
  std::memcpy(at, method, lm);
  at += lm;
  *at++ = ' ';
  std::memcpy(at, resource, lr);
  at += lr;
  *at++ = '\n';
  std::memcpy(at, object.get(), lo);
  at += lo;
  *at++ = '\n';
  *at = '\0';
  return HeapText(message);
}

// ---- Request handling ----

// Room for a T made only when needed: unlike std::optional, the room is not cleared on
// every call that makes none.
template <typename T>
class InPlace {
 public:
  InPlace() = default;
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;
  ~InPlace() {
    if (made_ != nullptr) made_->~T();
  }
  template <typename... Args>
  T& emplace(Args&&... args) {
    made_ = new (room_) T(std::forward<Args>(args)...);
    return *made_;
  }

 private:
  alignas(T) unsigned char room_[sizeof(T)];
  T* made_ = nullptr;
};

// Serves the request text (length bytes, NUL bytes included, then a NUL) for the client.
// Null when a handler served it, else the line of the failing step. The body is
// released on every path when this returns.
const DiagLine* serve_request(int client_id, const char* buffer, std::size_t size) {
  ArrayList* table;
  std::size_t offset;
  switch (request_method(buffer[0])) {
    case RequestMethod::kPost:
      table = &post;
      offset = 5;
      break;
    case RequestMethod::kGet:
      table = &get;
      offset = 4;
      break;
    default:
      return &kBadMethod;
  }
  // The name never starts past the header line: a line too short for the offset has an
  // empty name. Within the line, a NUL byte ends the name as a line feed does.
  const auto* eol = static_cast<const char*>(std::memchr(buffer, '\n', size));
  std::size_t line = eol != nullptr ? static_cast<std::size_t>(eol - buffer) : size;
  const char* name = buffer + std::min(offset, line);
  // Up to the line feed or a NUL byte, whichever comes first.
  std::size_t length = strnlen(name, static_cast<std::size_t>(buffer + line - name));
  if (length == 0) return &kNoResource;

  JsonParser parsed;
  JsonParser* body = nullptr;
  if (table == &post) {
    if (name[length] != '\n') return &kNoBody;
    if (json_parse(&parsed, name + length + 1) != 0) return &kBadJson;  // nothing to clean
    body = &parsed;
  }
  struct Release {
    JsonParser* body;
    ~Release() {
      if (body != nullptr) clean_json_parser(body);
    }
  } release{body};
  HandlerFn fn = nullptr;
  if (!find_handler(table, name, length, &fn)) return &kNoCallback;
  if (fn == nullptr || fn(client_id, body) == -1) return &kNoCallback;
  return nullptr;
}

}  // namespace

// ---- Handler tables ----

void ini_server() {
  std::unique_lock guard(tables_lock());
  // Emptying releases what a previous registration left, so a restart does not leak.
  arraylist_clean(&get);
  arraylist_clean(&post);
  arraylist_ini(&get);
  arraylist_ini(&post);
  tables_changed();
}

void add_handler(const char* method, const char* resource, HandlerFn fn) {
  if (method == nullptr || std::strcmp(method, "POST") != 0) return;
  std::unique_lock guard(tables_lock());
  arraylist_add(&post, resource, fn);
  tables_changed();
}

void add_get_handler(const char* resource, HandlerFn fn) {
  std::unique_lock guard(tables_lock());
  arraylist_add(&get, resource, fn);
  tables_changed();
}

// ---- Discovery ----

// The launches bind to the address of set_bind_address; the bind slot takes the address
// the new endpoint holds.
static void use_bind_address(ServerSocket* endpoint) {
  char text[INET_ADDRSTRLEN];
  get_bind_address(text);
  ::inet_pton(AF_INET, text, &endpoint->addr.sin_addr);
}

int launch_udp_server(int port) {
  ServerSocket* endpoint = server_create_udp();
  if (endpoint == nullptr) {
    say_status(kUdpCreate);
    return 0;
  }
  use_bind_address(endpoint);
  if (!endpoint->bind(endpoint, port)) {  // the failed bind has released the endpoint
    say_status(kUdpBind);
    return 0;
  }
  // Without its entry in the front the thread could not be stopped: it is not started.
  if (front_adopt_responder(endpoint) == 0) {
    say(kUdpThread);
    server_close(endpoint);
    return 0;
  }
  pthread_t thread;
  if (seams::start_thread(&thread, udp_thread, endpoint) != 0) {
    say(kUdpThread);
    // A stop that took it meanwhile waits for its thread's last word: that is given
    // here, and the stop closes the endpoint.
    if (front_disown_responder(endpoint)) {
      server_close(endpoint);
    } else {
      front_responder_ended(endpoint);
    }
    return 0;
  }
  return 1;
}

void* udp_thread(void* arg) {
  auto* endpoint = static_cast<ServerSocket*>(arg);
  if (pthread_detach(pthread_self()) != 0) {
    front_responder_ended(endpoint);
    return nullptr;
  }
  // The probe with its terminator: a datagram is answered when its text is a leading
  // part of it, so the longest comparison is these 34 bytes.
  constexpr std::size_t kDatagramMax = QF_REQUEST_SIZE;
  constexpr std::size_t kProbeSize = sizeof QF_PROBE_PHRASE;
  char buffer[kDatagramMax + 1] = {};  // the last byte stays NUL
  for (;;) {
    ssize_t got = endpoint->receive(endpoint, buffer, kDatagramMax);
    // A stop shuts the endpoint down, which ends the wait with nothing received.
    if (got <= 0 && front_stopping(endpoint)) break;
    if (got < 0) {
      say_status(kProbeReceive);
      pause_after_failure();
      continue;
    }
    std::size_t compared = std::strlen(buffer);
    if (compared > kProbeSize) compared = kProbeSize;
    if (std::memcmp(buffer, QF_PROBE_PHRASE, compared) != 0) continue;
    if (!endpoint->send(endpoint, QF_REPLY_PHRASE)) say_status(kProbeReply);
  }
  front_responder_ended(endpoint);
  return nullptr;
}

// ---- Acceptance ----

int launch_tcp_server(int port) {
  {
    // A program may have changed the tables directly before its launch.
    std::unique_lock guard(tables_lock());
    tables_changed();
  }
  auto* pair = static_cast<ServerPair*>(seams::alloc(sizeof(ServerPair)));
  if (pair == nullptr) {  // no memory to make the servers: a creation failure, as for an endpoint
    serrno = SERR_CREATE;
    say_status(kTcpCreate);
    return 0;
  }
  pair->request = server_create_tcp();
  pair->notification = server_create_tcp();
  // Each failure releases what the launch made; a failed bind has already released
  // the endpoint it was given.
  if (pair->request == nullptr || pair->notification == nullptr) {
    say_status(kTcpCreate);
    if (pair->request != nullptr) server_close(pair->request);
    if (pair->notification != nullptr) server_close(pair->notification);
    std::free(pair);
    return 0;
  }
  use_bind_address(pair->request);
  use_bind_address(pair->notification);
  if (!pair->request->bind(pair->request, port)) {
    say_status(kTcpBind);
    server_close(pair->notification);
    std::free(pair);
    return 0;
  }
  if (!pair->notification->bind(pair->notification, port + 1)) {
    say_status(kTcpBind);
    server_close(pair->request);
    std::free(pair);
    return 0;
  }
  Acceptor* acceptor = acceptor_create(pair, pair->request, pair->notification, client_thread);
  if (acceptor == nullptr) {
    say(kTcpThread);
    server_close(pair->request);
    server_close(pair->notification);
    std::free(pair);
    return 0;
  }
  if (front_adopt_acceptor(acceptor, pair) == 0) {
    say(kTcpThread);
    acceptor_discard(acceptor);  // closes both endpoints and releases the pair
    return 0;
  }
  pthread_t thread;
  if (seams::start_thread(&thread, tcp_thread, pair) != 0) {
    say(kTcpThread);
    // Likewise an acceptor a stop took meanwhile: the stop waits for it to say it is
    // done, then closes both endpoints and releases it with the pair.
    if (front_disown_acceptor(acceptor)) {
      acceptor_discard(acceptor);  // closes both endpoints and releases the pair
    } else {
      acceptor_abandon(acceptor);
    }
    return 0;
  }
  return 1;
}

// The acceptor module pairs the connections and starts each client's thread.
void* tcp_thread(void* arg) {
  Acceptor* acceptor = front_acceptor_of(arg);
  if (acceptor == nullptr) return nullptr;
  if (pthread_detach(pthread_self()) != 0) {
    acceptor_abandon(acceptor);
    return nullptr;
  }
  acceptor_run(acceptor);
  return nullptr;
}

// ---- Request handling ----

namespace {

// What serving one request gave.
enum class Served { kServed, kRefused, kReadFailed, kEnded, kRemoved };

// The reader and request connection of the client a thread serves, asked of the
// registry once rather than for every request; asked again after anything but a served
// request, since a resumed session reads with a new reader.
struct Serving {
  RequestReader* reader = nullptr;
  Connection* connection = nullptr;
};

Served serve_next(Client* client, Serving* kept = nullptr) {
  if (client == nullptr) return Served::kRemoved;
  Connection* connection = nullptr;
  RequestReader* reader = nullptr;
  if (kept != nullptr && kept->reader != nullptr) {
    reader = kept->reader;
    connection = kept->connection;
  } else {
    reader = registry_request_reader(client, &connection);
    if (kept != nullptr && reader != nullptr) *kept = {reader, connection};
  }
  // A departed client has no request left to read; a Client built by hand is read
  // through its own slots, and keeps no bytes.
  InPlace<Connection> over;
  if (connection == nullptr) {
    if (registry_removed(client)) return Served::kRemoved;
    connection = &over.emplace(Connection::Role::kRequest, client->request);
  }
  std::unique_ptr<RequestReader> for_this_call;
  if (reader == nullptr) {
    for_this_call.reset(seams::make<RequestReader>());
    if (for_this_call == nullptr) {  // no memory to read with: as the reader's own shortage
      serrno = SERR_RECEIVE;
      say_status(kRequestReceive);
      return Served::kRefused;
    }
    reader = for_this_call.get();
  }
  // A reader made for this call ends with it: replies it held go out now.
  struct LetGo {
    RequestReader* reader;
    Connection* connection;
    ~LetGo() {
      if (reader != nullptr) reader->let_replies_go(connection);
    }
  } let_go{for_this_call.get(), connection};
  const char* text = nullptr;
  std::size_t length = 0;
  ReadOutcome outcome = reader->next(connection, &text, &length);
  // A client removed while its request was awaited has no request left to serve.
  if (registry_removed(client)) return Served::kRemoved;
  const DiagLine* failed = nullptr;
  switch (outcome) {
    case ReadOutcome::kFailed:
      say_status(kRequestReceive);
      return Served::kReadFailed;
    case ReadOutcome::kEnded:  // the client has left: nothing to answer
      return Served::kEnded;
    case ReadOutcome::kOversize:
      failed = &kTooLong;
      break;
    case ReadOutcome::kRequest:
      failed = serve_request(client->id, text, length);
      if (failed == nullptr) return Served::kServed;
      break;
  }
  say(*failed);
  send_err_client(client->id, ERROR_REPLY_BAD_REQUEST);
  return Served::kRefused;
}

}  // namespace

void* client_thread(void* arg) {
  int client_id = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  Client* client = registry_attach(client_id);
  if (client == nullptr) {
    say(kUnknownClientThread);
    return nullptr;
  }
  // Three failed requests in a row, or the end of the stream once every request sent
  // before it has been served, give the client up. A session client whose connections
  // are lost waits, suspended, to come back instead.
  bool session = registry_is_session(client);
  int failures = 0;
  Serving kept;
  for (;;) {
    Served served = serve_next(client, &kept);
    if (served == Served::kServed) {
      failures = 0;
      continue;
    }
    kept = {};
    if (served == Served::kRemoved || registry_removed(client)) break;  // torn down by the registry
    bool lost = served == Served::kEnded || (session && served == Served::kReadFailed);
    if (lost && session) {
      SessionTurn turn = registry_session_continue(client, say_resume_refused);
      if (turn == SessionTurn::kResumed) {
        failures = 0;
        continue;
      }
      if (turn == SessionTurn::kRemoved) break;
    } else if (!lost) {
      say(kRequestFailed);
      if (++failures < 3) continue;
    }
    say(kClientGivenUp);
    registry_remove(client);
    break;
  }
  registry_detach(client);
  return nullptr;
}

int receive_client(Client* client) {
  return serve_next(client) == Served::kServed ? 1 : 0;
}

// ---- Replies and notifications ----

int send_client(int client_id, const JsonEncoder* reply) {
  // The usual case, a handler answering the client its thread serves, goes straight to
  // its connection.
  Connection* own = registry_own_request_connection(client_id);
  Client* client = nullptr;
  if (own == nullptr) {
    client = get_client(client_id);
    if (client == nullptr) {
      say(kNoClient);
      return 0;
    }
  }
  std::size_t length = 0;
  const char* message = compose_reply(reply, &length);
  int sent = message != nullptr && (own != nullptr ? own->send(message, length)
                                                    : registry_send_request(client, message, length));
  reply_line.give_back_large();
  if (!sent) say(kNoReply);
  return sent;
}

void send_err_client(int client_id, int index) {
  if (index < 0 || index >= ERROR_REPLY_COUNT) {  // no such error reply
    say(kNoErrorReply);
    return;
  }
  JsonEncoder reply;
  ini_encoder(&reply);
  add_string(&reply, "statut", error_code[index]);
  add_string(&reply, "message", error_message[index]);
  // An add that ran out of memory appended nothing: a reply short of a member is not
  // the error reply, and is not sent.
  if (member_count(reply) != 2 || !send_client(client_id, &reply)) say(kNoErrorReply);
  clean_json_encoder(&reply);
}

int notify_client(Client* client, const char* method, const char* resource,
                  const JsonEncoder* body) {
  HeapText message = client != nullptr ? compose_notification(method, resource, body) : nullptr;
  int sent = message != nullptr && registry_send_notification(client, message.get(), say_held_over_bound);
  if (!sent) say(kNoNotify);
  return sent;
}

int is_plain_text(const char* text, std::size_t length) {
  if (text == nullptr) return 0;
  static constexpr char kUnsafe[] = "\"\\,{}[]";
  for (std::size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || std::memchr(kUnsafe, c, sizeof kUnsafe - 1) != nullptr) return 0;
  }
  return 1;
}

// Every live client in identifier order; a failure does not stop the others.
int notify_all(const char* method, const char* resource, const JsonEncoder* body) {
  if (registry_live_count() <= 0) return 1;
  // Every client gets the same bytes: the message is composed once.
  HeapText message = compose_notification(method, resource, body);
  if (message == nullptr) {
    say(kNoNotify);
    return 0;
  }
  return registry_notify_all(message.get(), say_no_notify, say_held_over_bound) == 0 ? 1 : 0;
}

int notify_clients(const int* ids, int count, const char* method, const char* resource,
                   const JsonEncoder* body) {
  if (count <= 0) return 1;
  HeapText message = ids != nullptr ? compose_notification(method, resource, body) : nullptr;
  if (message == nullptr) {
    say(kNoNotify);
    return 0;
  }
  return registry_notify_some(ids, count, message.get(), say_no_notify, say_held_over_bound) == 0 ? 1 : 0;
}

}  // namespace qf
