// qf: the command-line client of a quillfeathers server. Finds running servers, sends
// one request and prints its reply, prints the notifications pushed to it, or holds one
// client for an interactive or scripted session. Output is plain lines for scripts; each
// failure is one "qf: " line on standard error and an exit status per kind of failure.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qf_cli.h"
#include "quillfeathers_client.h"

namespace {

using namespace qf::cli;

constexpr int kDefaultDiscoveryPort = 18624;
constexpr int kDefaultDiscoveryTimeout = 1000;
constexpr int kListenSlice = 1000;  // one wait of an unbounded listen
constexpr int kMaxServers = 256;

constexpr char kHelp[] =
    R"(Usage: qf COMMAND [ARGUMENTS] [OPTIONS]

Talks to a quillfeathers server: finds running servers, sends a request and prints
its reply, prints the notifications the server pushes, or holds one client for a
whole session. HOST is a dotted IPv4 address or "localhost"; PORT is the server's
request port (notifications come on PORT + 1). Options take their value as
"--name VALUE" or "--name=VALUE".

Commands:
  qf discover [--port P] [--timeout MS] [--address A]
      Sends the discovery probe to UDP port P (default 18624) of address A
      (default 255.255.255.255, broadcast on the local network; give
      --address 127.0.0.1 for a server on this machine) and prints one
      "ADDRESS PORT" line per server that answers within MS milliseconds
      (default 1000); PORT there is the discovery port the server answered from.
  qf post HOST PORT RESOURCE JSON [--timeout MS] [--max-request N]
      Sends a POST of the object text JSON to RESOURCE and prints the reply line.
  qf get HOST PORT RESOURCE [--timeout MS] [--max-request N]
      Sends a GET of RESOURCE and prints the reply line.
      post and get wait at most MS milliseconds (default 5000) to connect, and as
      long again for the reply. A request is at most N bytes (default 2048, the
      size a server serves unless its program raised it); a longer one is not sent.
  qf listen HOST PORT [--count N] [--timeout MS]
      Prints each notification as its two lines, "METHOD RESOURCE" and the object
      text. Stops after N notifications (default: runs until the server closes);
      fails when no notification comes within MS milliseconds (default: waits as
      long as it takes). A server that closes the connection after at least one
      notification ends it with status 0.
  qf shell HOST PORT [--timeout MS] [--linger MS] [--max-request N]
      One client for a whole session. Reads commands from standard input, one per
      line: "post RESOURCE JSON", "get RESOURCE", "help", "quit". Sends each after
      the previous one's reply line has come, or MS milliseconds (default 5000)
      have passed; prints every line that comes on the request connection as it
      comes, and each notification as its two lines, each marked "! ". At the end
      of input or "quit" it waits MS milliseconds more (--linger, default 200) for
      notifications on their way, then exits 0. With a terminal it shows a prompt
      and keeps a history.
  qf --help
      Prints this help.

Exit status:
  0  success
  1  the server answered with an error reply (the reply line is still printed)
  2  bad arguments, or a request longer than the limit (--max-request)
  3  no server answered, or a time-out
  4  connection refused, connection closed by the server, or another I/O failure
Each failure also writes one line starting with "qf: " on standard error.
)";

int run_discover(const Command& cmd) {
  std::string problem;
  int port = kDefaultDiscoveryPort;
  int timeout_ms = kDefaultDiscoveryTimeout;
  auto address_option = cmd.options.find("--address");
  std::string address =
      address_option == cmd.options.end() ? "255.255.255.255" : address_option->second;
  if (!cmd.args.empty())
    return usage_error("discover takes no argument, got '" + cmd.args[0] + "'");
  if (!int_option(cmd, "--port", 1, 65535, &port, &problem) ||
      !int_option(cmd, "--timeout", 0, INT_MAX, &timeout_ms, &problem)) {
    return usage_error(problem);
  }
  if (!valid_host(address)) {
    return usage_error("--address must be a dotted IPv4 address or localhost, not '" + address +
                       "'");
  }
  std::vector<qf::QfServerInfo> servers(kMaxServers);
  int count = 0;
  int r =
      qf::client_discover(address.c_str(), port, timeout_ms, servers.data(), kMaxServers, &count);
  int err = errno;  // printing may change it
  for (int i = 0; i < count; ++i) {
    print(1, std::string(servers[i].address) + " " + std::to_string(servers[i].port) + "\n");
  }
  if (r == qf::QF_CLIENT_TIMEOUT) {
    print(2, "qf: no server answered within " + std::to_string(timeout_ms) + " ms\n");
    return kExitNoServer;
  }
  errno = err;
  return r == qf::QF_CLIENT_OK ? kExitOk : report(r, "answer", Target{address, port, timeout_ms});
}

// post (HOST PORT RESOURCE JSON) and get (HOST PORT RESOURCE).
int run_request(const Command& cmd, bool post) {
  size_t wanted = post ? 4 : 3;
  if (cmd.args.size() != wanted) {
    return usage_error(cmd.name + " takes " + std::to_string(wanted) + " arguments, got " +
                       std::to_string(cmd.args.size()));
  }
  std::string problem;
  Target t;
  t.timeout_ms = kDefaultTimeout;
  if (!parse_target(cmd, &t, &problem) ||
      !int_option(cmd, "--timeout", 0, INT_MAX, &t.timeout_ms, &problem) ||
      !request_limit_option(cmd, &problem)) {
    return usage_error(problem);
  }
  const std::string& resource = cmd.args[2];
  const char* body = post ? cmd.args[3].c_str() : nullptr;
  long size = qf::client_request_size(resource.c_str(), body);
  if (size < 0) return usage_error("RESOURCE must be non-empty, without line feed");
  // Before connecting: a request that cannot go out needs no server.
  if (size > qf::client_get_request_max_bytes()) {
    print(2, too_long_message(size));
    return kExitUsage;
  }
  qf::QfConnection c;
  int r = qf::client_connect(&c, t.host.c_str(), t.port, t.timeout_ms);
  if (r != qf::QF_CLIENT_OK) return report(r, "connection to " + t.host, t);
  char* reply = nullptr;
  r = post ? qf::client_post_text(&c, resource.c_str(), body, t.timeout_ms, &reply, nullptr)
           : qf::client_get(&c, resource.c_str(), t.timeout_ms, &reply, nullptr);
  int err = errno;
  std::string line = reply != nullptr ? std::string(reply, static_cast<size_t>(c.reply_length)) : "";
  bool got_line = reply != nullptr;
  std::free(reply);
  qf::client_close(&c);
  errno = err;
  if (got_line) print(1, line + "\n");
  if (r == qf::QF_CLIENT_ERROR_REPLY) {
    print(2, "qf: error reply: " + line + "\n");
    return kExitErrorReply;
  }
  return r == qf::QF_CLIENT_OK ? kExitOk : report(r, "reply", t);
}

int run_listen(const Command& cmd) {
  if (cmd.args.size() != 2) {
    return usage_error("listen takes 2 arguments, got " + std::to_string(cmd.args.size()));
  }
  std::string problem;
  Target t;
  int count = 0;
  t.timeout_ms = -1;
  if (!parse_target(cmd, &t, &problem) ||
      !int_option(cmd, "--count", 1, INT_MAX, &count, &problem) ||
      !int_option(cmd, "--timeout", 0, INT_MAX, &t.timeout_ms, &problem)) {
    return usage_error(problem);
  }
  bool bounded = t.timeout_ms >= 0;
  Target connecting = t;
  if (!bounded) connecting.timeout_ms = kDefaultTimeout;
  qf::QfConnection c;
  int r = qf::client_connect(&c, t.host.c_str(), t.port, connecting.timeout_ms);
  if (r != qf::QF_CLIENT_OK) return report(r, "connection to " + t.host, connecting);
  int got = 0;
  while (count == 0 || got < count) {
    qf::QfNotification n;
    r = qf::client_next_notification(&c, bounded ? t.timeout_ms : kListenSlice, &n, nullptr);
    if (r == qf::QF_CLIENT_TIMEOUT && !bounded) continue;
    if (r != qf::QF_CLIENT_OK) break;
    std::string text(n.method, static_cast<size_t>(n.method_length));
    text.append(" ").append(n.resource, static_cast<size_t>(n.resource_length)).append("\n");
    text.append(n.body, static_cast<size_t>(n.body_length)).append("\n");
    print(1, text);
    qf::client_free_notification(&n);
    ++got;
  }
  int err = errno;
  qf::client_close(&c);
  errno = err;
  // A server that closes after the notifications it had to give has ended normally.
  if (r == qf::QF_CLIENT_OK || (r == qf::QF_CLIENT_CLOSED && got > 0)) return kExitOk;
  return report(r, "notification", t);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      print(1, kHelp);
      return kExitOk;
    }
  }
  if (argc < 2) return usage_error("no command given");
  static const std::map<std::string, std::set<std::string>> kOptions = {
      {"discover", {"--port", "--timeout", "--address"}},
      {"post", {"--timeout", "--max-request"}},
      {"get", {"--timeout", "--max-request"}},
      {"listen", {"--count", "--timeout"}},
      {"shell", {"--timeout", "--linger", "--max-request"}},
  };
  Command cmd;
  cmd.name = argv[1];
  auto accepted = kOptions.find(cmd.name);
  if (accepted == kOptions.end()) return usage_error("unknown command '" + cmd.name + "'");
  std::string problem;
  if (!parse_command_line(argc, argv, accepted->second, &cmd, &problem)) {
    return usage_error(problem);
  }
  if (cmd.name == "discover") return run_discover(cmd);
  if (cmd.name == "listen") return run_listen(cmd);
  if (cmd.name == "shell") return run_shell(cmd);
  return run_request(cmd, cmd.name == "post");
}
