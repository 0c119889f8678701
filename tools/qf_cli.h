// qf_cli: what the commands of the qf tool share: exit statuses, output, the parsing of
// the command line and the one message per kind of failure.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qf::cli {

enum ExitStatus : int {
  kExitOk = 0,
  kExitErrorReply = 1,
  kExitUsage = 2,
  kExitNoServer = 3,
  kExitIo = 4,
};

constexpr int kDefaultTimeout = 5000;

// Writes the whole text to fd (1 or 2).
void print(int fd, std::string_view text);
// "qf: bad arguments: <detail> (see qf --help)" on standard error; kExitUsage.
int usage_error(const std::string& detail);
// The "qf: request too long: ..." line for a request of `size` bytes.
std::string too_long_message(long size);

struct Command {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> options;  // flags map to ""
  bool has(const std::string& option) const { return options.count(option) != 0; }
};

// Where a command talks to, for its messages.
struct Target {
  std::string host;     // as given: a name or an address
  std::string address;  // the dotted IPv4 address it resolved to
  int port = 0;
  int timeout_ms = 0;
  int failed_port = 0;  // after a failed connection: the port that failed, when known
};

// The options a command accepts: those that take a value, and the flags.
struct Accepted {
  std::set<std::string> valued;
  std::set<std::string> flags;
};

// Splits argv[2..] into positionals and the options the command accepts. -h and --help
// there are an error unless they are an option's value, follow "--", or stand where
// post takes its body.
bool parse_command_line(int argc, char** argv, const Accepted& accepted, Command* cmd,
                        std::string* problem);
// A whole decimal integer in [low, high]; the rest of the text must be empty.
bool parse_int(const std::string& text, int low, int high, int* out);
// Reads an integer option when present; false (and *problem) when it is malformed.
bool int_option(const Command& cmd, const std::string& name, int low, int high, int* out,
                std::string* problem);
// host (a name, a dotted IPv4 address or "localhost") as a dotted IPv4 address; false
// with *problem when it does not resolve.
bool resolve_host(const std::string& host, std::string* address, std::string* problem);
// Where post, get, listen and shell talk to: HOST PORT as the first two of the
// positionals, or --host and --port (defaults 127.0.0.1 and the lobby's request port),
// never both. `rest` is the number of positionals the command takes after them; the
// target's two are removed from cmd->args.
bool parse_target(Command* cmd, size_t rest, const std::string& rest_names, Target* t,
                  std::string* problem);
// Applies --max-request when given; false (and *problem) when it is malformed.
bool request_limit_option(const Command& cmd, std::string* problem);

// The message and exit status of a failed library call; `awaited` names what did not
// come in time.
int report(int result, const std::string& awaited, const Target& t);

// The body of a post as it goes out: laid out as the server's reader reads it, or as it
// stands with raw. False, with *message the "qf: body refused" line, when it cannot be
// sent.
bool prepare_body(const std::string& text, bool raw, std::string* out, std::string* message);

// The whole line --json prints for a reply line; error tells an error reply.
std::string json_reply_line(std::string_view reply, bool error);
// The whole line --json prints for a notification.
std::string json_notification_line(std::string_view method, std::string_view resource,
                                   std::string_view body);
// The two plain lines of a notification, each behind `mark`.
std::string plain_notification(std::string_view method, std::string_view resource,
                               std::string_view body, std::string_view mark);

// qf shell [HOST PORT]: one client for a whole session of commands read from standard
// input.
int run_shell(Command cmd);

}  // namespace qf::cli
