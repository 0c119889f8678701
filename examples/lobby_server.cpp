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
// When a client that joined leaves, whatever the cause, every player still in the lobby
// (the clients that joined) is notified with POST leave\n{"name": "alice"}\n.
//
// A request the server cannot serve is answered {"statut": "400", "message": "Bad Request"}.
// docs/protocol.md describes the wire format byte for byte.
//
// Usage: lobby_server [--bind ADDRESS] [--port N] [--discovery-port N] [--log PATH | --no-log]
//
// In-tree the headers are found by bare name; a program built against the installed
// package includes them as <quillfeathers/quillfeathers_server.h> and so on.
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "error.h"
#include "json_encoder.h"
#include "json_parser.h"
#include "protocol.h"
#include "quillfeathers_server.h"
#include "server_settings.h"

namespace {

constexpr int kDefaultDiscoveryPort = qf::QF_DEFAULT_DISCOVERY_PORT;
constexpr int kDefaultPort = qf::QF_DEFAULT_REQUEST_PORT;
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
// so a text that travels on must be plain (qf::is_plain_text: no quote, backslash or
// control byte, none of the bytes the reader's member count trips on). Plain text also
// has no comma, which separates names in the players list.
bool is_relayable(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && qf::is_plain_text(text.data(), text.size());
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
    if (!is_relayable(v, max)) return false;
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
// is dropped and the players still there are told, in one batch (a slow one costs one
// send deadline, as with notify_all). No toolkit lock is held here, so notifying is
// safe.
void on_departure(int client_id) noexcept {
  std::string name;
  std::vector<int> still_here;
  {
    std::lock_guard<std::mutex> hold(players_lock);
    auto it = players.find(client_id);
    if (it == players.end()) return;  // never joined
    name = it->second;
    players.erase(it);
    try {
      for (const auto& [id, player] : players) still_here.push_back(id);
    } catch (const std::bad_alloc&) {
      return;  // nobody can be told
    }
  }
  if (still_here.empty()) return;
  Encoder note;
  qf::add_string(&note.e, "name", name.c_str());
  qf::notify_clients(still_here.data(), static_cast<int>(still_here.size()), "POST", "leave", &note.e);
}

struct Options {
  const char* bind = nullptr;  // null: every address
  int port = kDefaultPort;
  int discovery_port = kDefaultDiscoveryPort;
  bool log = true;
  const char* log_path = nullptr;  // null: err-<time>.log in the working directory
};

// A port option's value, or a problem that names the option and the value.
bool parse_port(std::string_view option, const char* text, int max, int* port,
                std::string* problem) {
  std::string_view s(text);
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < 1 || value > max) {
    *problem = std::string(option) + " must be a port from 1 to " + std::to_string(max) +
               ", not '" + std::string(s) + "'";
    return false;
  }
  *port = value;
  return true;
}

// 1 parsed, 0 bad command line (*problem names the argument at fault), -1 help asked.
int parse_options(int argc, char** argv, Options* o, std::string* problem) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool takes_value =
        arg == "--port" || arg == "--discovery-port" || arg == "--log" || arg == "--bind";
    if (arg == "--help" || arg == "-h") return -1;
    if (arg == "--no-log") {
      o->log = false;
    } else if (!takes_value) {
      *problem = "unknown argument '" + std::string(arg) + "'";
      return 0;
    } else if (value == nullptr) {
      *problem = std::string(arg) + " needs a value";
      return 0;
    } else if (arg == "--port") {
      // Notifications are on port + 1, which must exist too.
      if (!parse_port(arg, value, 65534, &o->port, problem)) return 0;
      ++i;
    } else if (arg == "--bind") {
      // Checked here for its form; whether it is this machine's, the bind tells.
      if (!qf::set_bind_address(value)) {
        *problem = "--bind must be a dotted IPv4 address of this machine, not '" +
                   std::string(value) + "'";
        return 0;
      }
      o->bind = value;
      ++i;
    } else if (arg == "--discovery-port") {
      if (!parse_port(arg, value, 65535, &o->discovery_port, problem)) return 0;
      ++i;
    } else {
      if (*value == '\0') {
        *problem = "--log needs a file name, not ''";
        return 0;
      }
      o->log_path = value;
      ++i;
    }
  }
  if (!o->log && o->log_path != nullptr) {
    *problem = "--log and --no-log exclude each other";
    return 0;
  }
  return 1;
}

// The log file's absolute path, as the person who started the server can find it; ""
// when there is no log.
std::string log_path() {
  if (!qf::error.active || qf::error.log_name == nullptr) return "";
  std::error_code ignored;
  std::filesystem::path path = std::filesystem::absolute(qf::error.log_name, ignored);
  return path.empty() ? std::string(qf::error.log_name) : path.string();
}

// True when nothing holds the TCP port on any local address (a trial bind, released).
bool tcp_port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return true;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// The port the request-and-notification launch could not take, for its message.
std::string tcp_ports_at_fault(int port) {
  if (!tcp_port_free(port)) return "TCP port " + std::to_string(port) + " (--port)";
  if (!tcp_port_free(port + 1)) {
    return "TCP port " + std::to_string(port + 1) + " (notifications, --port + 1)";
  }
  return "TCP ports " + std::to_string(port) + " and " + std::to_string(port + 1) + " (--port)";
}

void usage(FILE* to) {
  std::fprintf(
      to,
      "usage: lobby_server [--bind ADDRESS] [--port N] [--discovery-port N] [--log PATH | --no-log]\n"
      "A chat lobby on quillfeathers: clients join with a name, say texts that every\n"
      "client is told of, and list who is there.\n"
      "\n"
      "Arguments:\n"
      "  --bind ADDRESS      serve on this local address only, such as 127.0.0.1 for this\n"
      "                      machine alone (default: every address)\n"
      "  --port N            TCP request port (default %d); notifications on TCP N + 1\n"
      "  --discovery-port N  UDP discovery port (default %d)\n"
      "  --log PATH          log to PATH (default: err-<time>.log here)\n"
      "  --no-log            keep diagnostics on the standard error stream\n"
      "  --help, -h          print this help\n"
      "\n"
      "Requests and replies:\n"
      "  POST join {\"name\": N}  ->  {\"etat\": \"ok\", \"id\": ID}  (joining again renames)\n"
      "  POST say {\"text\": T}   ->  {\"etat\": \"ok\"}, after every client is notified\n"
      "  GET players            ->  {\"count\": C, \"players\": \"N1,N2\"}  (by id)\n"
      "Notifications:\n"
      "  POST say {\"from\": N, \"text\": T}  to every client, when a client that joined says T\n"
      "  POST leave {\"name\": N}           to the players still there, when one goes\n"
      "Rules:\n"
      "  A name is 1 to %zu bytes, a text 1 to %zu, each a JSON string without '\"', '\\',\n"
      "  ',', control bytes, DEL or any of {}[]. say before join is refused. A refused request\n"
      "  is answered {\"statut\": \"400\", \"message\": \"Bad Request\"}; three in a\n"
      "  row end the client's connections.\n"
      "Stops cleanly on Ctrl-C or SIGTERM.\n",
      kDefaultPort, kDefaultDiscoveryPort, kMaxName, kMaxText);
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
  std::string problem;
  int parsed = parse_options(argc, argv, &options, &problem);
  if (parsed <= 0) {
    if (parsed == 0) std::fprintf(stderr, "lobby_server: %s\n", problem.c_str());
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
      if (options.log_path != nullptr) {
        std::fprintf(stderr, "lobby_server: cannot start the log in '%s' (--log)\n",
                     options.log_path);
      } else {
        std::fprintf(stderr,
                     "lobby_server: cannot start the log err-<time>.log in the working "
                     "directory (--log PATH or --no-log)\n");
      }
      return 1;
    }
  }

  qf::ini_server();
  qf::add_handler("POST", "join", on_join);
  qf::add_handler("POST", "say", on_say);
  qf::add_get_handler("players", on_players);
  qf::set_departure_handler(on_departure);

  // Accept first, then answer discovery: a client that has found the server can connect.
  std::string at_fault;
  if (!qf::launch_tcp_server(options.port)) {
    at_fault = tcp_ports_at_fault(options.port);
  } else if (!qf::launch_udp_server(options.discovery_port)) {
    at_fault = "UDP port " + std::to_string(options.discovery_port) + " (--discovery-port)";
  }
  if (!at_fault.empty()) {
    std::string line = "lobby_server: cannot listen on " + at_fault + "; see the diagnostics" +
                       (qf::error.active ? " in " + log_path() : " above");
    tell(line.c_str());
    finish(1);
  }
  std::string log_place = qf::error.active ? "log in " + log_path()
                                           : "no log file, diagnostics on standard error";
  std::string where = options.bind != nullptr ? std::string(" on ") + options.bind : "";
  std::printf(
      "lobby_server: discovery on UDP %d, requests on TCP %d, notifications on TCP %d%s, %s\n",
      options.discovery_port, options.port, options.port + 1, where.c_str(), log_place.c_str());
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&stop, &sig) == 0 && (sig == SIGINT || sig == SIGTERM)) break;
  }
  finish(0);
}
