// qf_cli: command-line parsing and failure messages shared by the commands of qf.
#include "qf_cli.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "diag.h"
#include "quillfeathers_client.h"

namespace qf::cli {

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

bool parse_int(const std::string& text, int low, int high, int* out) {
  int value = 0;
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

bool request_limit_option(const Command& cmd, std::string* problem) {
  // The library's own range: what a server accepts for its limit.
  int bytes = qf::client_get_request_max_bytes();
  if (!int_option(cmd, "--max-request", 16, 16 * 1024 * 1024, &bytes, problem)) return false;
  qf::client_set_request_max_bytes(bytes);
  return true;
}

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
