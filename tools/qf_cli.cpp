// qf_cli: command-line parsing and failure messages shared by the commands of qf.
#include "qf_cli.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/diag.h"
#include "protocol.h"
#include "qf_json.h"
#include "quillfeathers_client.h"

namespace qf::cli {

// Turns the argument vector into a Command and a Target, and failures into one line on standard
// error with an exit status. parse_command_line fills the Command; int_option,
// request_limit_option and parse_target then read it, and parse_target ends by resolving the host.
// These functions print nothing: they return false with a sentence in *problem, which run_shell
// hands to usage_error. The body and --json helpers build their text on the reader in qf_json.
void print(int fd, std::string_view text) {
  qf::write_all(fd, text.data(), text.size());
}

int usage_error(const std::string& detail) {
  print(2, "qf: bad arguments: " + detail + " (see qf --help)\n");
  return kExitUsage;
}

std::string too_long_message(long size) {
  return "qf: request too long: " + std::to_string(size) + " bytes, over the limit of " +
         std::to_string(qf::client_get_request_max_bytes()) + " (see --max-request)\n";
}

namespace {

bool is_help(const std::string& arg) {
  return arg == "-h" || arg == "--help";
}

}  // namespace

bool parse_command_line(int argc, char** argv, const Accepted& accepted, Command* cmd,
                        std::string* problem) {
  bool options_done = false;
  std::vector<size_t> helps;  // positions in cmd->args of -h and --help
  // argv[1] is the command name, so the scan starts after it. cmd->name must already be set by the
  // caller: the messages and the post rule below read it.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Tested before the "--" prefix, or --help would end as an unknown option. Its position is
    // only noted here, because whether it is a body depends on the final number of positionals.
    if (!options_done && is_help(arg)) {
      helps.push_back(cmd->args.size());
      cmd->args.push_back(arg);
      continue;
    }
    // rfind from position 0 tests the prefix alone. A single dash does not make an option, so "-5"
    // is a positional.
    if (options_done || arg.rfind("--", 0) != 0) {
      cmd->args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    size_t equals = arg.find('=');
    // Without '=' the position is npos and substr takes the whole argument. Only the first '='
    // splits: "--host=a=b" gives the name "--host" and the value "a=b".
    std::string name = arg.substr(0, equals);
    if (accepted.flags.count(name) != 0) {
      if (equals != std::string::npos) {
        *problem = "option " + name + " takes no value";
        return false;
      }
      cmd->options[name] = "";
      continue;
    }
    if (accepted.valued.count(name) == 0) {
      *problem = "unknown option " + name + " for " + cmd->name;
      return false;
    }
    if (equals != std::string::npos) {
      cmd->options[name] = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      // The next argument is the value whatever it looks like, so "--host --" neither ends the
      // options nor counts as a positional. A repeated option overwrites the earlier value.
      cmd->options[name] = argv[++i];
    } else {
      *problem = "option " + name + " needs a value";
      return false;
    }
  }
  // post's body is its last positional, of two or four: there -h is a body like any
  // other (and refused as one).
  for (size_t at : helps) {
    size_t n = cmd->args.size();
    // "post R -h" leaves two positionals with -h at 1, the last, so it is a body; in "post -h R"
    // it stands at 0 and is refused.
    bool body = cmd->name == "post" && (n == 2 || n == 4) && at == n - 1;
    if (body) continue;
    *problem = cmd->args[at] + " means help only right after qf or the command name (qf " +
               cmd->name + " --help); the host is given with --host HOST";
    return false;
  }
  return true;
}

bool parse_int(const std::string& text, int low, int high, int* out) {
  int value = 0;
  // from_chars skips no blanks, takes no '+' and reports overflow in ec. Comparing end with the
  // end of the text refuses "80x", and *out changes only on success.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  *out = value;
  return true;
}

bool int_option(const Command& cmd, const std::string& name, int low, int high, int* out,
                std::string* problem) {
  auto it = cmd.options.find(name);
  // An absent option is a success that leaves *out alone, so the caller must have put the default
  // there.
  if (it == cmd.options.end()) return true;
  if (parse_int(it->second, low, high, out)) return true;
  *problem = name + " must be an integer from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not '" + it->second + "'";
  return false;
}

bool resolve_host(const std::string& host, std::string* address, std::string* problem) {
  addrinfo hints{};
  // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty host skips the lookup and is reported as an unknown name; found stays null, so the
  // failure path has nothing to free.
  int r = host.empty() ? EAI_NONAME : ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (r != 0 || found == nullptr) {
    *problem = "host '" + host + "' does not resolve to an IPv4 address (" +
               (r == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(r)) + ")";
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  const auto* ip = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  // ip points into the list getaddrinfo allocated, so the address is turned into text before the
  // list is freed. Only the first result is used.
  bool ok = ::inet_ntop(AF_INET, &ip->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  if (!ok) {
    *problem = "host '" + host + "' does not resolve to an IPv4 address";
    return false;
  }
  *address = text;
  return true;
}

bool parse_target(Command* cmd, size_t rest, const std::string& rest_names, Target* t,
                  std::string* problem) {
  size_t n = cmd->args.size();
  std::string port_text = std::to_string(qf::QF_DEFAULT_REQUEST_PORT);
  t->host = "127.0.0.1";
  // The count alone tells the two forms apart: with rest 2, four positionals mean that HOST PORT
  // comes first, and two mean that options or defaults name the target.
  if (n == rest + 2) {
    if (cmd->has("--host") || cmd->has("--port")) {
      *problem = "HOST PORT and --host or --port exclude each other: give one form";
      return false;
    }
    t->host = cmd->args[0];
    port_text = cmd->args[1];
    // Afterwards the command's own positionals start at index 0 in both forms.
    cmd->args.erase(cmd->args.begin(), cmd->args.begin() + 2);
  } else if (n == rest) {
    if (cmd->has("--host")) t->host = cmd->options["--host"];
    if (cmd->has("--port")) port_text = cmd->options["--port"];
  } else {
    std::string forms = rest == 0 ? "no argument or 2 (HOST PORT)"
                                  : std::to_string(rest) + " (" + rest_names + ") or " +
                                        std::to_string(rest + 2) + " (HOST PORT " + rest_names +
                                        ")";
    *problem = cmd->name + " takes " + forms + ", got " + std::to_string(n);
    return false;
  }
  // The notification port is the request port + 1, so 65534 is the highest request port that
  // leaves room for it.
  if (!parse_int(port_text, 1, 65534, &t->port)) {
    *problem = "PORT must be an integer from 1 to 65534, not '" + port_text + "'";
    return false;
  }
  return resolve_host(t->host, &t->address, problem);
}

bool prepare_body(const std::string& text, bool raw, std::string* out, std::string* message) {
  if (raw) {
    *out = text;
    return true;
  }
  std::string problem;
  size_t offset = 0;
  // On a refusal *out is untouched, and the offset counts bytes from 0 in the text as typed, not
  // in the laid-out copy.
  if (lay_out_body(text, out, &problem, &offset)) return true;
  *message = "qf: body refused at offset " + std::to_string(offset) + ": " + problem +
             "; nothing sent (see qf help post, or --raw)\n";
  return false;
}

std::string json_reply_line(std::string_view reply, bool error) {
  // A reply that is JSON goes in as it stands and other text as a string: 12 gives {"reply": 12},
  // while oops gives {"reply": "oops"}.
  return std::string(error ? "{\"error\": " : "{\"reply\": ") + json_value_or_string(reply) +
         "}\n";
}

std::string json_notification_line(std::string_view method, std::string_view resource,
                                   std::string_view body) {
  return "{\"notification\": {\"method\": " + json_string(method) +
         ", \"resource\": " + json_string(resource) + ", \"body\": " +
         json_value_or_string(body) + "}}\n";
}

std::string plain_notification(std::string_view method, std::string_view resource,
                               std::string_view body, std::string_view mark) {
  std::string text(mark);
  text.append(method).append(" ").append(resource).append("\n");
  text.append(mark).append(body).append("\n");
  return text;
}

bool request_limit_option(const Command& cmd, std::string* problem) {
  // The library's own range: what a server accepts for its limit.
  int bytes = qf::client_get_request_max_bytes();
  // bytes starts as the current limit, so without --max-request the call below sets the same value
  // again.
  if (!int_option(cmd, "--max-request", 16, 16 * 1024 * 1024, &bytes, problem)) return false;
  qf::client_set_request_max_bytes(bytes);
  return true;
}

int report(int result, const std::string& awaited, const Target& t) {
  // Saved before anything else, because building and printing strings may change errno before the
  // I/O case reads it.
  int err = errno;
  std::string ms = std::to_string(t.timeout_ms);
  switch (result) {
    case qf::QF_CLIENT_TIMEOUT:
      print(2, "qf: time-out: no " + awaited + " within " + ms + " ms\n");
      return kExitNoServer;
    case qf::QF_CLIENT_REFUSED:
      // With port 7000, a failed_port of 7001 names the notification port. An unknown port stays
      // 0, which can't match, and falls to the request port's message.
      if (t.failed_port == t.port + 1) {
        print(2, "qf: connection refused by " + t.host + " port " + std::to_string(t.port + 1) +
                     ", the notification port (request port + 1)\n");
      } else {
        print(2, "qf: connection refused by " + t.host + " port " + std::to_string(t.port) +
                     ", the request port\n");
      }
      return kExitIo;
    case qf::QF_CLIENT_CLOSED:
      print(2, "qf: connection closed by the server\n");
      return kExitIo;
    case qf::QF_CLIENT_TOO_LONG:
      // The size of the request is not known here, so the line gives the limit alone, unlike
      // too_long_message.
      print(2, "qf: request too long: over the limit of " +
                   std::to_string(qf::client_get_request_max_bytes()) + " (see --max-request)\n");
      return kExitUsage;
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

}  // namespace qf::cli
