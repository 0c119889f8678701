// qf_test_server: the server the client libraries' tests run against. It is built on the
// public headers like any server program, and serves what the lobby cannot show:
//
//   POST echo\n{...}                 ->  the body's members as the reader saw them
//   POST notify\n{"count": N, "tag": "t", "to": C, "from": F}
//                                    ->  N notifications to client C alone (the caller
//                                        without "to"), POST tick\n{"seq": i, "tag": "t"}\n
//                                        (i = F..F + N - 1, F 1 without "from"), then
//                                        {"etat": "ok", "count": <how many were sent>}
//   POST nest\n{"depth": D, "to": "reply" | "notification"}
//                                    ->  {"a": {"a": ... {}}} nested D deep, as the reply or
//                                        as a POST nest notification (then {"etat": "ok"})
//   POST drop\n{}                    ->  {"etat": "ok"}, then the server ends this client
//   GET whoami\n                     ->  {"id": <client identifier>}
//
// It picks free loopback ports itself (a pair p, p + 1 for TCP and one for UDP), prints
// "ready <request port> <discovery port>" on standard output once both servers listen,
// and stops on SIGTERM or SIGINT. Diagnostics stay on standard error.
// "--session-grace-ms N" sets the sessions' grace (0 turns sessions off), so that a test
// can see a grace end.
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client.h"
#include "json_encoder.h"
#include "json_parser.h"
#include "quillfeathers_server.h"
#include "server_settings.h"

namespace {

constexpr int kMaxNotify = 100000;
constexpr int kMaxDepth = 200000;

struct Encoder {
  qf::JsonEncoder e;
  Encoder() { qf::ini_encoder(&e); }
  ~Encoder() { qf::clean_json_encoder(&e); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
};

int reply_ok(int client) {
  Encoder reply;
  qf::add_string(&reply.e, "etat", "ok");
  return qf::send_client(client, &reply.e) ? 0 : -1;
}

// The members as the server's reader cut them: strings quoted again, every other value
// as written. What comes back shows whether the client wrote the layout the reader takes.
int on_echo(int client, qf::JsonParser* body) {
  Encoder reply;
  for (int i = 0; i < body->key_count; ++i) {
    std::string member = "\"" + std::string(body->keys[i], body->key_lengths[i]) + "\": ";
    std::string value(body->values[i], body->value_lengths[i]);
    member += body->types[i] == qf::JSON_STRING ? "\"" + value + "\"" : value;
    qf::add_value(&reply.e, member.c_str());
  }
  return qf::send_client(client, &reply.e) ? 0 : -1;
}

int on_notify(int client, qf::JsonParser* body) {
  if (qf::get_type(body, "count") != qf::JSON_NUMBER) return -1;
  int count = qf::get_integer(body, "count");
  if (count < 0 || count > kMaxNotify) return -1;
  int to = client;
  if (qf::get_type(body, "to") == qf::JSON_NUMBER) to = qf::get_integer(body, "to");
  int from = 1;
  if (qf::get_type(body, "from") == qf::JSON_NUMBER) from = qf::get_integer(body, "from");
  if (from < 0 || from > kMaxNotify) return -1;
  char* tag = qf::get_value(body, "tag");
  bool plain = tag == nullptr || qf::is_plain_text(tag, std::strlen(tag));
  qf::Client* target = qf::get_client(to);
  int sent = 0;
  for (int i = from; plain && target != nullptr && i < from + count; ++i) {
    Encoder note;
    qf::add_integer(&note.e, "seq", i);
    if (tag != nullptr) qf::add_string(&note.e, "tag", tag);
    if (!qf::notify_client(target, "POST", "tick", &note.e)) break;
    ++sent;
  }
  std::free(tag);
  if (!plain) return -1;
  Encoder reply;
  qf::add_string(&reply.e, "etat", "ok");
  qf::add_integer(&reply.e, "count", sent);
  return qf::send_client(client, &reply.e) ? 0 : -1;
}

// {"a": {"a": ... {}}}, depth objects in all, written as one fragment: the encoder's
// own nesting would copy the whole text once per level.
int on_nest(int client, qf::JsonParser* body) {
  if (qf::get_type(body, "depth") != qf::JSON_NUMBER) return -1;
  int depth = qf::get_integer(body, "depth");
  if (depth < 1 || depth > kMaxDepth) return -1;
  char* to = qf::get_value(body, "to");
  bool as_note = to != nullptr && std::strcmp(to, "notification") == 0;
  std::free(to);
  Encoder nested;
  std::string member;
  if (depth > 1) {
    member.reserve(static_cast<std::size_t>(depth) * 7);
    member += "\"a\": ";
    for (int i = 2; i < depth; ++i) member += "{\"a\": ";
    member += "{}";
    member.append(static_cast<std::size_t>(depth - 2), '}');
    qf::add_value(&nested.e, member.c_str());
  }
  if (!as_note) return qf::send_client(client, &nested.e) ? 0 : -1;
  qf::Client* self = qf::get_client(client);
  if (self == nullptr || !qf::notify_client(self, "POST", "nest", &nested.e)) return -1;
  return reply_ok(client);
}

int on_drop(int client, qf::JsonParser*) {
  int sent = reply_ok(client);
  qf::remove_client(client);
  return sent;
}

int on_whoami(int client, qf::JsonParser*) {
  Encoder reply;
  qf::add_integer(&reply.e, "id", client);
  return qf::send_client(client, &reply.e) ? 0 : -1;
}

// A port the system had free a moment ago, of the given socket type; 0 when none.
int free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Another program may take a port between the probe and the launch: try a few.
bool launch(int* tcp, int* udp) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int port = free_port(SOCK_STREAM);
    if (port == 0 || port >= 65535) continue;
    if (!qf::launch_tcp_server(port)) continue;
    for (int u = 0; u < 20; ++u) {
      int discovery = free_port(SOCK_DGRAM);
      if (discovery != 0 && qf::launch_udp_server(discovery)) {
        *tcp = port;
        *udp = discovery;
        return true;
      }
    }
    qf::stop_tcp_server(port);
  }
  return false;
}

// The arguments: "--session-grace-ms N" or nothing. False, with a line, for anything else.
bool read_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--session-grace-ms") != 0 || i + 1 >= argc) {
      std::fprintf(stderr, "qf_test_server: usage: qf_test_server [--session-grace-ms N]\n");
      return false;
    }
    char* end = nullptr;
    long grace = std::strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || grace < 0 || grace > 3'600'000 ||
        !qf::set_session_grace_ms(static_cast<int>(grace))) {
      std::fprintf(stderr, "qf_test_server: --session-grace-ms takes 0 to 3600000, not '%s'\n", argv[i + 1]);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Threads inherit the mask: the stop signals are taken by the sigwait below only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (!read_arguments(argc, argv)) return 2;
  qf::ini_server();
  qf::add_handler("POST", "echo", on_echo);
  qf::add_handler("POST", "notify", on_notify);
  qf::add_handler("POST", "nest", on_nest);
  qf::add_handler("POST", "drop", on_drop);
  qf::add_get_handler("whoami", on_whoami);

  int tcp = 0;
  int udp = 0;
  if (!launch(&tcp, &udp)) {
    std::fprintf(stderr, "qf_test_server: no free loopback ports to listen on\n");
    return 1;
  }
  std::printf("ready %d %d\n", tcp, udp);
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&stop, &sig) == 0 && (sig == SIGINT || sig == SIGTERM)) break;
  }
  // Client threads end on their own after the stop: leave without running static
  // destructors under them.
  qf::stop_servers();
  std::fflush(nullptr);
  std::_Exit(0);
}
