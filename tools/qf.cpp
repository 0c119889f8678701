// qf: the command-line client of a quillfeathers server. Finds running servers,
// sends one request and prints its reply, or prints the notifications pushed to it.
// Output is plain lines for scripts; each failure is one "qf: " line on standard
// error and an exit status per kind of failure.
#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "diag.h"
#include "quillfeathers_client.h"

namespace {

enum ExitStatus : int {
  kExitOk = 0,
  kExitErrorReply = 1,
  kExitUsage = 2,
  kExitNoServer = 3,
  kExitIo = 4,
};

constexpr int kDefaultDiscoveryPort = 18624;
constexpr int kDefaultDiscoveryTimeout = 1000;
constexpr int kDefaultTimeout = 5000;
constexpr int kListenSlice = 1000;  // one wait of an unbounded listen
constexpr int kMaxServers = 256;

constexpr char kHelp[] =
    R"(Usage: qf COMMAND [ARGUMENTS] [OPTIONS]

Talks to a quillfeathers server: finds running servers, sends a request and prints
its reply, or prints the notifications the server pushes. HOST is a dotted IPv4
address or "localhost"; PORT is the server's request port (notifications come on
PORT + 1). Options take their value as "--name VALUE" or "--name=VALUE".

Commands:
  qf discover [--port P] [--timeout MS] [--address A]
      Sends the discovery probe to UDP port P (default 18624) of address A
      (default 255.255.255.255, broadcast on the local network) and prints one
      "ADDRESS PORT" line per server that answers within MS milliseconds
      (default 1000); PORT there is the discovery port the server answered from.
  qf post HOST PORT RESOURCE JSON [--timeout MS]
      Sends a POST of the object text JSON to RESOURCE and prints the reply line.
  qf get HOST PORT RESOURCE [--timeout MS]
      Sends a GET of RESOURCE and prints the reply line.
      post and get wait at most MS milliseconds (default 5000) to connect, and as
      long again for the reply.
  qf listen HOST PORT [--count N] [--timeout MS]
      Prints each notification as its two lines, "METHOD RESOURCE" and the object
      text. Stops after N notifications (default: runs until the server closes);
      fails when no notification comes within MS milliseconds (default: waits as
      long as it takes).
  qf --help
      Prints this help.

Exit status:
  0  success
  1  the server answered with an error reply (the reply line is still printed)
  2  bad arguments, or a request longer than 2048 bytes
  3  no server answered, or a time-out
  4  connection refused, connection closed by the server, or another I/O failure
Each failure also writes one line starting with "qf: " on standard error.
)";

void print(int fd, const std::string& text) {
  qf::write_all(fd, text.data(), text.size());
}

int usage_error(const std::string& detail) {
  print(2, "qf: bad arguments: " + detail + " (see qf --help)\n");
  return kExitUsage;
}

struct Command {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> options;
};

// Where a command talks to, for its messages.
struct Target {
  std::string host;
  int port = 0;
  int timeout_ms = 0;
};

// Splits argv[2..] into positionals and the options the command accepts.
bool parse_command_line(int argc, char** argv, const std::set<std::string>& accepted, Command* cmd,
                        std::string* problem) {
  bool options_done = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_done || arg.rfind("--", 0) != 0) {
      cmd->args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    size_t equals = arg.find('=');
    std::string name = arg.substr(0, equals);
    if (accepted.count(name) == 0) {
      *problem = "unknown option " + name + " for " + cmd->name;
      return false;
    }
    if (equals != std::string::npos) {
      cmd->options[name] = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      cmd->options[name] = argv[++i];
    } else {
      *problem = "option " + name + " needs a value";
      return false;
    }
  }
  return true;
}

// A whole decimal integer in [low, high]; the rest of the text must be empty.
bool parse_int(const std::string& text, int low, int high, int* out) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  *out = value;
  return true;
}

// Reads an integer option when present; false (and *problem) when it is malformed.
bool int_option(const Command& cmd, const std::string& name, int low, int high, int* out,
                std::string* problem) {
  auto it = cmd.options.find(name);
  if (it == cmd.options.end()) return true;
  if (parse_int(it->second, low, high, out)) return true;
  *problem = name + " must be an integer from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not '" + it->second + "'";
  return false;
}

bool valid_host(const std::string& host) {
  in_addr ip{};
  return host == "localhost" || ::inet_pton(AF_INET, host.c_str(), &ip) == 1;
}

// HOST and PORT, the first two positionals of post, get and listen.
bool parse_target(const Command& cmd, Target* t, std::string* problem) {
  t->host = cmd.args[0];
  if (!valid_host(t->host)) {
    *problem = "HOST must be a dotted IPv4 address or localhost, not '" + t->host + "'";
    return false;
  }
  if (!parse_int(cmd.args[1], 1, 65534, &t->port)) {
    *problem = "PORT must be an integer from 1 to 65534, not '" + cmd.args[1] + "'";
    return false;
  }
  return true;
}

// The message and exit status of a failed library call; `awaited` names what did not
// come in time.
int report(int result, const std::string& awaited, const Target& t) {
  int err = errno;
  std::string ms = std::to_string(t.timeout_ms);
  switch (result) {
    case qf::QF_CLIENT_TIMEOUT:
      print(2, "qf: time-out: no " + awaited + " within " + ms + " ms\n");
      return kExitNoServer;
    case qf::QF_CLIENT_REFUSED:
      print(2, "qf: connection refused by " + t.host + " port " + std::to_string(t.port) +
                   " (requests) or " + std::to_string(t.port + 1) + " (notifications)\n");
      return kExitIo;
    case qf::QF_CLIENT_CLOSED:
      print(2, "qf: connection closed by the server\n");
      return kExitIo;
    case qf::QF_CLIENT_TOO_LONG:
      return usage_error("request longer than 2048 bytes");
    case qf::QF_CLIENT_BAD_ARGUMENT:
      return usage_error(qf::client_result_text(result));
    case qf::QF_CLIENT_IO:
      print(2, std::string("qf: I/O failure: ") + std::strerror(err) + "\n");
      return kExitIo;
    default:
      print(2, std::string("qf: ") + qf::client_result_text(result) + "\n");
      return kExitIo;
  }
}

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

bool valid_resource(const std::string& resource) {
  return !resource.empty() && resource.find('\n') == std::string::npos;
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
      !int_option(cmd, "--timeout", 0, INT_MAX, &t.timeout_ms, &problem)) {
    return usage_error(problem);
  }
  const std::string& resource = cmd.args[2];
  if (!valid_resource(resource))
    return usage_error("RESOURCE must be non-empty, without line feed");
  qf::QfConnection c;
  int r = qf::client_connect(&c, t.host.c_str(), t.port, t.timeout_ms);
  if (r != qf::QF_CLIENT_OK) return report(r, "connection to " + t.host, t);
  char* reply = nullptr;
  r = post ? qf::client_post_text(&c, resource.c_str(), cmd.args[3].c_str(), t.timeout_ms, &reply,
                                  nullptr)
           : qf::client_get(&c, resource.c_str(), t.timeout_ms, &reply, nullptr);
  int err = errno;
  qf::client_close(&c);
  errno = err;
  std::string line = reply != nullptr ? reply : "";
  std::free(reply);
  if (r == qf::QF_CLIENT_OK || r == qf::QF_CLIENT_ERROR_REPLY) print(1, line + "\n");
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
  for (int got = 0; count == 0 || got < count;) {
    qf::QfNotification n;
    r = qf::client_next_notification(&c, bounded ? t.timeout_ms : kListenSlice, &n, nullptr);
    if (r == qf::QF_CLIENT_TIMEOUT && !bounded) continue;
    if (r != qf::QF_CLIENT_OK) break;
    print(1, std::string(n.method) + " " + n.resource + "\n" + n.body + "\n");
    qf::client_free_notification(&n);
    ++got;
  }
  int err = errno;
  qf::client_close(&c);
  errno = err;
  return r == qf::QF_CLIENT_OK ? kExitOk : report(r, "notification", t);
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
      {"post", {"--timeout"}},
      {"get", {"--timeout"}},
      {"listen", {"--count", "--timeout"}},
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
  return run_request(cmd, cmd.name == "post");
}
