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
                        std::string* problem);
// A whole decimal integer in [low, high]; the rest of the text must be empty.
bool parse_int(const std::string& text, int low, int high, int* out);
// Reads an integer option when present; false (and *problem) when it is malformed.
bool int_option(const Command& cmd, const std::string& name, int low, int high, int* out,
                std::string* problem);
bool valid_host(const std::string& host);
// HOST and PORT, the first two positionals of post, get, listen and shell.
bool parse_target(const Command& cmd, Target* t, std::string* problem);
// Applies --max-request when given; false (and *problem) when it is malformed.
bool request_limit_option(const Command& cmd, std::string* problem);

// The message and exit status of a failed library call; `awaited` names what did not
// come in time.
int report(int result, const std::string& awaited, const Target& t);

// qf shell HOST PORT: one client for a whole session of commands read from standard input.
int run_shell(const Command& cmd);

}  // namespace qf::cli
