// lobby_server: a small chat lobby, and a tour of how a server is built on quillfeathers.
//
// Clients find the server with a discovery datagram, then open two TCP connections: the
// request connection on --port and the notification connection on --port + 1, in that
// order. On the request connection they send one request per message:
//
//   POST join\n{"name": "alice"}   ->  {"etat": "ok", "id": 0}
//   POST say\n{"text": "hello"}    ->  {"etat": "ok"}, and every client is notified with
//                                      POST say\n{"from": "alice", "text": "hello"}\n
//   GET players\n                  ->  {"count": 1, "players": "alice"}
//
// When a client that joined leaves, whatever the cause, every other client is notified
// with POST leave\n{"name": "alice"}\n.
//
// A request the server cannot serve is answered {"statut": "400", "message": "Bad Request"}.
// docs/protocol.md describes the wire format byte for byte.
//
// Usage: lobby_server [--port N] [--discovery-port N] [--log PATH | --no-log]
//
// In-tree the headers are found by bare name; a program built against the installed
// package includes them as <quillfeathers/quillfeathers_server.h> and so on.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "client.h"
#include "error.h"
#include "json_encoder.h"
#include "json_parser.h"
#include "quillfeathers_server.h"

namespace {

constexpr int kDefaultDiscoveryPort = 18624;
constexpr int kDefaultPort = 18642;
constexpr std::size_t kMaxName = 32;
constexpr std::size_t kMaxText = 512;  // keeps a notification well under 2048 bytes

// Names of the clients that joined, by client id (the order in which they connected). Handlers and
// the departure handler run on the toolkit's threads, so every access holds players_lock; no
// toolkit call is made while it is held.
std::mutex players_lock;
std::map<int, std::string> players;

// A JsonEncoder that cleans itself up.
struct Encoder {
  qf::JsonEncoder e;
  Encoder() { qf::ini_encoder(&e); }
  ~Encoder() { qf::clean_json_encoder(&e); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
};

// The toolkit writes keys and strings unescaped and its reader does not decode escapes,
// so a text that travels on must not hold a quote, a backslash or a control byte (they
// would break the JSON or the line framing), nor the characters that the reader's
// member count trips on. The comma also separates names in the players list.
bool is_plain_text(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || std::string_view("\"\\,{}[]").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

// The string member whose key is exactly `key` (the toolkit's lookups also match longer
// keys that begin with it), if it is plain text; false otherwise.
bool read_text(const qf::JsonParser* body, std::string_view key, std::size_t max,
               std::string* out) {
  if (body == nullptr) return false;
  for (int i = 0; i < body->key_count; ++i) {
    std::string_view k(body->keys[i], static_cast<std::size_t>(body->key_lengths[i]));
    if (k != key) continue;
    if (body->types[i] != qf::JSON_STRING) return false;
    std::string_view v(body->values[i], static_cast<std::size_t>(body->value_lengths[i]));
    if (!is_plain_text(v, max)) return false;
    out->assign(v);
    return true;
  }
  return false;
}

// Handlers are noexcept: an exception must never unwind through the toolkit's frames
// (running out of memory then ends the process instead).

// A handler's result: -1 also when its reply did not go out, so that the client's
// failures count towards the three that end it.
int reply(int client_id, const Encoder& answer) {
  return qf::send_client(client_id, &answer.e) ? 0 : -1;
}

// POST join {"name": N}: remembers N for this client (joining again renames).
int on_join(int client_id, qf::JsonParser* body) noexcept {
  std::string name;
  if (!read_text(body, "name", kMaxName, &name)) return -1;
  {
    std::lock_guard<std::mutex> hold(players_lock);
    players[client_id] = name;
  }
  Encoder answer;
  qf::add_string(&answer.e, "etat", "ok");
  qf::add_integer(&answer.e, "id", client_id);
  return reply(client_id, answer);
}

// POST say {"text": T}: pushes T to every client, the sender included, then replies.
// Notifying first means that once the sender has its reply, everyone has been sent the
// message. A client whose notification connection fails loses it (and no more
// notifications reach it); the others still get the message.
int on_say(int client_id, qf::JsonParser* body) noexcept {
  std::string text;
  if (!read_text(body, "text", kMaxText, &text)) return -1;
  std::string from;
  {
    std::lock_guard<std::mutex> hold(players_lock);
    auto it = players.find(client_id);
    if (it == players.end()) return -1;  // say before join
    from = it->second;
  }
  Encoder note;
  qf::add_string(&note.e, "from", from.c_str());
  qf::add_string(&note.e, "text", text.c_str());
  qf::notify_all("POST", "say", &note.e);

  Encoder answer;
  qf::add_string(&answer.e, "etat", "ok");
  return reply(client_id, answer);
}

// GET players: who is there, as a count and a comma-separated list by client id.
int on_players(int client_id, qf::JsonParser* /*body: none for GET*/) noexcept {
  std::string list;
  int count = 0;
  {
    std::lock_guard<std::mutex> hold(players_lock);
    for (const auto& [id, name] : players) {
      if (count++ > 0) list += ',';
      list += name;
    }
  }
  Encoder answer;
  qf::add_integer(&answer.e, "count", count);
  qf::add_string(&answer.e, "players", list.c_str());
  return reply(client_id, answer);
}

// The toolkit calls this once for every client that goes, by whatever path: its name
// is dropped and the others are told. No toolkit lock is held here, so notifying is safe.
void on_departure(int client_id) noexcept {
  std::string name;
  {
    std::lock_guard<std::mutex> hold(players_lock);
    auto it = players.find(client_id);
    if (it == players.end()) return;  // never joined
    name = it->second;
    players.erase(it);
  }
  Encoder note;
  qf::add_string(&note.e, "name", name.c_str());
  qf::notify_all("POST", "leave", &note.e);
}

struct Options {
  int port = kDefaultPort;
  int discovery_port = kDefaultDiscoveryPort;
  bool log = true;
  const char* log_path = nullptr;  // null: err-<time>.log in the working directory
};

bool parse_port(const char* text, int max, int* port) {
  std::string_view s(text);
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < 1 || value > max) return false;
  *port = value;
  return true;
}

// 1 parsed, 0 bad command line, -1 help asked.
int parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h") return -1;
    if (arg == "--no-log") {
      o->log = false;
    } else if (value == nullptr) {
      return 0;
    } else if (arg == "--port") {
      if (!parse_port(value, 65534, &o->port)) return 0;  // port + 1 must exist too
      ++i;
    } else if (arg == "--discovery-port") {
      if (!parse_port(value, 65535, &o->discovery_port)) return 0;
      ++i;
    } else if (arg == "--log") {
      o->log_path = value;
      ++i;
    } else {
      return 0;
    }
  }
  return !o->log && o->log_path != nullptr ? 0 : 1;
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: lobby_server [--port N] [--discovery-port N] [--log PATH | --no-log]\n"
               "  --port N            request port (default %d); notifications on N + 1\n"
               "  --discovery-port N  UDP discovery port (default %d)\n"
               "  --log PATH          log to PATH (default: err-<time>.log here)\n"
               "  --no-log            keep diagnostics on the standard error stream\n",
               kDefaultPort, kDefaultDiscoveryPort);
}

// A line for the person who runs the server: while the log holds the standard error
// stream, it goes both to the former standard error and into the log.
void tell(const char* line) {
  if (qf::error.active) {
    qf::error.printadd("%s\n", line);
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
}

// Ends the log, then the process. The toolkit's threads never stop, so the process
// leaves without running static destructors under them.
[[noreturn]] void finish(int status) {
  if (qf::error.active) qf::error.end();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int parsed = parse_options(argc, argv, &options);
  if (parsed <= 0) {
    usage(parsed < 0 ? stdout : stderr);
    return parsed < 0 ? 0 : 2;
  }

  // Threads inherit the signal mask: block the stop signals before the toolkit starts
  // any, so that they are taken only by the sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (options.log) {
    if (options.log_path != nullptr) {
      qf::error_finit(options.log_path);
    } else {
      qf::error_init();
    }
    if (!qf::error.active) {
      std::fprintf(stderr, "lobby_server: cannot start the log\n");
      return 1;
    }
  }

  qf::ini_server();
  qf::add_handler("POST", "join", on_join);
  qf::add_handler("POST", "say", on_say);
  qf::add_get_handler("players", on_players);
  qf::set_departure_handler(on_departure);

  // Accept first, then answer discovery: a client that has found the server can connect.
  if (!qf::launch_tcp_server(options.port) || !qf::launch_udp_server(options.discovery_port)) {
    tell("lobby_server: cannot listen on its ports, see the diagnostics");
    finish(1);
  }
  std::printf("lobby_server: discovery on UDP %d, requests on TCP %d, notifications on TCP %d\n",
              options.discovery_port, options.port, options.port + 1);
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&stop, &sig) == 0 && (sig == SIGINT || sig == SIGTERM)) break;
  }
  finish(0);
}
