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

#include "protocol.h"
#include "qf_cli.h"
#include "quillfeathers_client.h"

namespace {

using namespace qf::cli;

constexpr int kDefaultDiscoveryPort = qf::QF_DEFAULT_DISCOVERY_PORT;
constexpr int kDefaultDiscoveryTimeout = 1000;
constexpr int kListenSlice = 1000;  // one wait of an unbounded listen
// Serves twice in run_discover, as the length of the result vector and as the capacity passed to
// client_discover. Keep the two equal, or the call is told of room the vector does not have.
constexpr int kMaxServers = 256;

// The help: an introduction, one section per command, the exit statuses. "qf help
// COMMAND" prints the usage line and the section of one command.
struct CommandHelp {
  // The word typed after qf. It must also be a key of kOptions in main: without that entry main
  // rejects the command, and a command listed only there prints an empty text for "qf NAME
  // --help".
  const char* name;
  // May run over two lines. The second line carries its own indentation, because the callers add
  // only a prefix and the closing line feeds.
  std::string usage;  // after "qf "
  std::string text;   // indented lines
};

std::string port_text(int port) { return std::to_string(port); }

// Builds the table anew on each call, since its texts take in port numbers and the request limit
// from the protocol constants. Both callers loop over the returned temporary, which lives until
// their loop ends.
std::vector<CommandHelp> command_helps() {
  const std::string request_port = port_text(qf::QF_DEFAULT_REQUEST_PORT);
  const std::string limit = std::to_string(qf::QF_CLIENT_MAX_REQUEST);
  // Shared by the four commands that connect to a server. It ends in a line feed, so it can stand
  // in the middle of a section (post) or at its end (get, listen, shell).
  const std::string target =
      "      HOST PORT, or --host H and --port P (default 127.0.0.1 and " + request_port +
      ",\n      the lobby's request port), say where the server is; not both forms.\n";
  // Ports and the request limit are inserted from constants, but the times in these texts (1000,
  // 5000, 200) and the broadcast address are typed by hand. A change to a default such as
  // kDefaultDiscoveryTimeout must be made here as well.
  return {
      {"discover", "discover [--port P] [--timeout MS] [--address A]",
       "      Sends the discovery probe to UDP port P (default " +
           port_text(qf::QF_DEFAULT_DISCOVERY_PORT) +
           ") of address A\n"
           "      (default 255.255.255.255, broadcast on the local network; give\n"
           "      --address 127.0.0.1 for a server on this machine) and prints one\n"
           "      \"ADDRESS PORT\" line per server that answers within MS milliseconds\n"
           "      (default 1000); PORT there is the discovery port the server answered from.\n"
           "      A machine with no route for the broadcast finds nothing (status 3).\n"},
      {"post",
       "post [HOST PORT] RESOURCE JSON [--host H] [--port P] [--timeout MS]\n"
       "          [--max-request N] [--raw] [--json]",
       "      Sends a POST of the object JSON to RESOURCE and prints the reply line.\n" + target +
           "      JSON is a JSON object in any layout; it is checked and laid out as the\n"
           "      server's reader reads it before it is sent: {\"key\": value, ...}, objects\n"
           "      at any depth, arrays of scalars ([1, \"a\", true]), numbers, true and false.\n"
           "      Keys and strings may not hold '\\', '\"', control bytes or any of {}[]; null,\n"
           "      escapes and arrays inside arrays are refused too. A body that breaks these\n"
           "      rules is refused here, with what is wrong and its byte offset (status 2),\n"
           "      and nothing is sent. --raw sends JSON as it stands, unchecked.\n"
           "      post and get wait at most MS milliseconds (default 5000) to connect, and as\n"
           "      long again for the reply. A request, after the layout, is at most N bytes\n"
           "      (default " + limit + ", the size a server serves unless its program raised\n"
           "      it); a longer one is not sent. --json prints {\"reply\": OBJECT}, or\n"
           "      {\"error\": OBJECT} for an error reply, on one line.\n"},
      {"get",
       "get [HOST PORT] RESOURCE [--host H] [--port P] [--timeout MS] [--max-request N]\n"
       "          [--json]",
       "      Sends a GET of RESOURCE and prints the reply line, as post does.\n" + target},
      {"listen", "listen [HOST PORT] [--host H] [--port P] [--count N] [--timeout MS] [--json]",
       "      Prints each notification as its two lines, \"METHOD RESOURCE\" and the object\n"
       "      text, or with --json as one line {\"notification\": {\"method\": ...,\n"
       "      \"resource\": ..., \"body\": OBJECT}}. Stops after N notifications (default:\n"
       "      runs until the server closes); fails when no notification comes within MS\n"
       "      milliseconds (default: waits as long as it takes). A server that closes the\n"
       "      connection after at least one notification ends it with status 0.\n" + target},
      {"shell",
       "shell [HOST PORT] [--host H] [--port P] [--timeout MS] [--linger MS]\n"
       "          [--max-request N] [--raw] [--json] [--no-session]",
       "      One client for a whole session. Reads commands from standard input, one per\n"
       "      line: \"post RESOURCE JSON\", \"get RESOURCE\", \"help\", \"quit\" (or \"exit\");\n"
       "      blank lines and lines starting with # are skipped, a trailing CR is dropped.\n"
       "      Sends each after the previous one's reply line has come, or MS milliseconds\n"
       "      (default 5000) have passed; prints every line that comes on the request\n"
       "      connection as it comes, an error reply behind \"(error) \", and each\n"
       "      notification as its two lines, each marked \"! \". A post's JSON follows the\n"
       "      rules of qf post. At the end of input or \"quit\" it waits MS milliseconds\n"
       "      more (--linger, default 200) for notifications on their way, then ends.\n"
       "      With a terminal it shows a prompt, keeps a history in ~/.qf_history,\n"
       "      completes commands and the resources used with Tab, and Ctrl-C clears the\n"
       "      line. From a pipe its status is the worst outcome of the session: 4 the\n"
       "      server closed, 3 a time-out, 2 an unknown command or a refused body, 1 an\n"
       "      error reply, 0 all replies fine. --json prints each reply and notification\n"
       "      as qf get and qf listen do. It asks for a session and prints \"connected as\n"
       "      client N\" on standard error; when its connections are lost it comes back\n"
       "      as the same client with the notifications it missed (a reply on its way is\n"
       "      lost), or ends with status 4 when the server has forgotten it.\n"
       "      --no-session connects as a plain client.\n" + target},
      {"help", "help [COMMAND]", "      Prints this help, or the help of one command.\n"},
      {"version", "version", "      Prints the version of qf (also qf --version).\n"},
  };
}

// A raw string, so line breaks and spaces are printed as they stand. The text must not contain a
// closing parenthesis directly followed by a double quote, which would end the literal.
constexpr char kHelpStart[] =
    R"(Usage: qf COMMAND [ARGUMENTS] [OPTIONS]

Talks to a quillfeathers server: finds running servers, sends a request and prints
its reply, prints the notifications the server pushes, or holds one client for a
whole session. HOST is a host name or a dotted IPv4 address; PORT is the server's
request port (notifications come on PORT + 1). Options take their value as
"--name VALUE" or "--name=VALUE"; -h and --help right after qf or after the
command name print help.

Commands:
)";

// The line feed right after the opening parenthesis gives the blank line between the last command
// and this part. The numbers are plain text and have to agree with the exit constants the run
// functions return.
constexpr char kHelpEnd[] = R"(
Exit status:
  0  success
  1  the server answered with an error reply (the reply line is still printed)
  2  bad arguments, a body refused, or a request longer than the limit (--max-request)
  3  no server answered, or a time-out
  4  connection refused, connection closed by the server, or another I/O failure
Each failure also writes one line starting with "qf: " on standard error.
)";

// Joins the introduction, each command's usage and section in table order, and the exit statuses.
// The version entry, for example, becomes "  qf version" followed by its indented line.
std::string help_text() {
  std::string text = kHelpStart;
  for (const auto& h : command_helps()) text += "  qf " + h.usage + "\n" + h.text;
  return text + kHelpEnd;
}

// Empty for a name that is no command.
std::string command_help_text(const std::string& name) {
  for (const auto& h : command_helps()) {
    // The result is a new string built before the table is destroyed, so returning from inside the
    // loop leaves no reference into it.
    if (name == h.name) return "Usage: qf " + h.usage + "\n\n" + h.text;
  }
  return "";
}

std::string version_text() { return std::string("qf (quillfeathers) ") + QF_VERSION_TEXT + "\n"; }

// Checks arguments, options and address before any probe goes out. The servers found are printed
// before the result code is judged, so a failure after some answers does not hide them.
int run_discover(const Command& cmd) {
  std::string problem;
  int port = kDefaultDiscoveryPort;
  int timeout_ms = kDefaultDiscoveryTimeout;
  auto address_option = cmd.options.find("--address");
  std::string address =
      address_option == cmd.options.end() ? "255.255.255.255" : address_option->second;
  if (!cmd.args.empty())
    return usage_error("discover takes no argument, got '" + cmd.args[0] + "'");
  // The || stops at the first option that fails, so problem describes that one. A timeout of 0 is
  // accepted, while port 0 is not.
  if (!int_option(cmd, "--port", 1, 65535, &port, &problem) ||
      !int_option(cmd, "--timeout", 0, INT_MAX, &timeout_ms, &problem)) {
    return usage_error(problem);
  }
  std::string dotted;
  // address keeps what the user typed, for the messages; dotted is the resolved form handed to the
  // client library. A name that does not resolve counts as a usage error.
  if (!resolve_host(address, &dotted, &problem)) return usage_error("--address: " + problem);
  std::vector<qf::QfServerInfo> servers(kMaxServers);
  int count = 0;
  int r =
      qf::client_discover(dotted.c_str(), port, timeout_ms, servers.data(), kMaxServers, &count);
  int err = errno;  // printing may change it
  // No route for the probe (a machine or container without a broadcast route): nothing
  // can answer, which is "found nothing", not a failure of the tool.
  if (r == qf::QF_CLIENT_IO && count == 0 && (err == ENETUNREACH || err == EHOSTUNREACH)) {
    print(2, "qf: no server found: no route to " + address + " (" + std::strerror(err) +
                 "); give --address, such as --address 127.0.0.1 for a server on this "
                 "machine\n");
    return kExitNoServer;
  }
  for (int i = 0; i < count; ++i) {
    print(1, std::string(servers[i].address) + " " + std::to_string(servers[i].port) + "\n");
  }
  if (r == qf::QF_CLIENT_TIMEOUT) {
    print(2, "qf: no server answered within " + std::to_string(timeout_ms) + " ms\n");
    return kExitNoServer;
  }
  // The prints above may have changed errno, so the value client_discover left is put back before
  // report runs.
  errno = err;
  // Target is filled by position here, so a change in the order of its members must be followed on
  // this line.
  return r == qf::QF_CLIENT_OK ? kExitOk : report(r, "answer", Target{address, dotted, port, timeout_ms, 0});
}

// post ([HOST PORT] RESOURCE JSON) and get ([HOST PORT] RESOURCE).
int run_request(Command cmd, bool post) {
  std::string problem;
  Target t;
  t.timeout_ms = kDefaultTimeout;
  if (!parse_target(&cmd, post ? 2 : 1, post ? "RESOURCE JSON" : "RESOURCE", &t, &problem) ||
      !int_option(cmd, "--timeout", 0, INT_MAX, &t.timeout_ms, &problem) ||
      !request_limit_option(cmd, &problem)) {
    return usage_error(problem);
  }
  bool json = cmd.has("--json");
  // A reference into cmd.args, used until the request is sent, so args must not change after this
  // point.
  const std::string& resource = cmd.args[0];
  // A null body tests the resource by itself; a negative size means it cannot be sent. A post with
  // both a bad resource and a bad body is therefore told about the resource.
  if (qf::client_request_size(resource.c_str(), nullptr) < 0) {
    return usage_error("RESOURCE must be non-empty, without line feed");
  }
  std::string body_text;
  std::string refused;
  // args[1] is read only for post, since get has a single argument left. The text in refused is
  // printed as it stands instead of going through usage_error, but the exit status is the same.
  if (post && !prepare_body(cmd.args[1], cmd.has("--raw"), &body_text, &refused)) {
    print(2, refused);
    return kExitUsage;
  }
  // Points into body_text, which must stay alive and unchanged until the post call returns. Null
  // stands for a request without a body.
  const char* body = post ? body_text.c_str() : nullptr;
  long size = qf::client_request_size(resource.c_str(), body);
  // Before connecting: a request that cannot go out needs no server.
  if (size > qf::client_get_request_max_bytes()) {
    print(2, too_long_message(size));
    return kExitUsage;
  }
  qf::QfConnection c;
  int r = qf::client_connect(&c, t.address.c_str(), t.port, t.timeout_ms);
  if (r != qf::QF_CLIENT_OK) {
    // Connecting involves two ports, so the one that failed is copied from the connection for
    // report to use.
    t.failed_port = c.failed_port;
    return report(r, "connection to " + t.host, t);
  }
  char* reply = nullptr;
  // The full timeout is given again here after the one for connecting, so --timeout 5000 can take
  // about 10 seconds in all.
  r = post ? qf::client_post_text(&c, resource.c_str(), body, t.timeout_ms, &reply, nullptr)
           : qf::client_get(&c, resource.c_str(), t.timeout_ms, &reply, nullptr);
  // Saved ahead of the free, the close and the printing, each of which could change errno before
  // report runs.
  int err = errno;
  // Copied before reply is freed and while the connection still holds reply_length. An explicit
  // length is used instead of looking for a terminator.
  std::string line = reply != nullptr ? std::string(reply, static_cast<size_t>(c.reply_length)) : "";
  // Kept apart from line because an empty reply line is still a reply and must be printed, whereas
  // a null reply prints nothing.
  bool got_line = reply != nullptr;
  std::free(reply);
  qf::client_close(&c);
  errno = err;
  bool error = r == qf::QF_CLIENT_ERROR_REPLY;
  if (got_line) print(1, json ? json_reply_line(line, error) : line + "\n");
  if (error) {
    print(2, "qf: error reply: " + line + "\n");
    return kExitErrorReply;
  }
  return r == qf::QF_CLIENT_OK ? kExitOk : report(r, "reply", t);
}

int run_listen(Command cmd) {
  std::string problem;
  Target t;
  int count = 0;
  // -1 marks a missing --timeout. The option accepts values from 0 up, so a negative number cannot
  // come from the user. In the same way a count of 0 means no limit, as --count starts at 1.
  t.timeout_ms = -1;
  if (!parse_target(&cmd, 0, "", &t, &problem) ||
      !int_option(cmd, "--count", 1, INT_MAX, &count, &problem) ||
      !int_option(cmd, "--timeout", 0, INT_MAX, &t.timeout_ms, &problem)) {
    return usage_error(problem);
  }
  bool json = cmd.has("--json");
  bool bounded = t.timeout_ms >= 0;
  // Connecting is bounded even when listening is not. The separate copy gives report the wait that
  // really applied to the connection and leaves t as the listening loop needs it.
  Target connecting = t;
  if (!bounded) connecting.timeout_ms = kDefaultTimeout;
  qf::QfConnection c;
  int r = qf::client_connect(&c, t.address.c_str(), t.port, connecting.timeout_ms);
  if (r != qf::QF_CLIENT_OK) {
    connecting.failed_port = c.failed_port;
    return report(r, "connection to " + t.host, connecting);
  }
  int got = 0;
  while (count == 0 || got < count) {
    qf::QfNotification n;
    // Each pass starts a fresh wait, so --timeout 3000 limits the gap before the next
    // notification, not the whole run. Without it, the loop wakes after each slice and waits
    // again.
    r = qf::client_next_notification(&c, bounded ? t.timeout_ms : kListenSlice, &n, nullptr);
    if (r == qf::QF_CLIENT_TIMEOUT && !bounded) continue;
    if (r != qf::QF_CLIENT_OK) break;
    // The three views point into n without copying, so the line must be built and printed before
    // client_free_notification.
    std::string_view method(n.method, static_cast<size_t>(n.method_length));
    std::string_view resource(n.resource, static_cast<size_t>(n.resource_length));
    std::string_view body(n.body, static_cast<size_t>(n.body_length));
    print(1, json ? json_notification_line(method, resource, body)
                  : plain_notification(method, resource, body, ""));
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

bool is_help(const char* arg) {
  return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
}

}  // namespace

// Settles help and unknown names first, then parses the rest of the line against the options of
// that command, and last hands over to one run function whose result becomes the exit status.
int main(int argc, char** argv) {
  if (argc < 2) return usage_error("no command given");
  if (is_help(argv[1])) {
    print(1, help_text());
    return kExitOk;
  }
  // For each command, the first list holds the options that take a value and the second the bare
  // flags. The keys also decide which command names exist.
  static const std::map<std::string, Accepted> kOptions = {
      {"discover", {{"--port", "--timeout", "--address"}, {}}},
      {"post", {{"--host", "--port", "--timeout", "--max-request"}, {"--raw", "--json"}}},
      {"get", {{"--host", "--port", "--timeout", "--max-request"}, {"--json"}}},
      {"listen", {{"--host", "--port", "--count", "--timeout"}, {"--json"}}},
      {"shell",
       {{"--host", "--port", "--timeout", "--linger", "--max-request"},
        {"--raw", "--json", "--no-session"}}},
      {"help", {}},
      {"version", {}},
  };
  Command cmd;
  cmd.name = argv[1];
  // Renamed before the lookup, so that both spellings share one table entry and one branch below.
  if (cmd.name == "--version") cmd.name = "version";
  auto accepted = kOptions.find(cmd.name);
  if (accepted == kOptions.end()) return usage_error("unknown command '" + cmd.name + "'");
  // Help right after the command name, and nothing after it.
  if (argc == 3 && is_help(argv[2])) {
    print(1, command_help_text(cmd.name));
    return kExitOk;
  }
  std::string problem;
  if (!parse_command_line(argc, argv, accepted->second, &cmd, &problem)) {
    return usage_error(problem);
  }
  if (cmd.name == "version") {
    if (!cmd.args.empty()) return usage_error("version takes no argument, got '" + cmd.args[0] + "'");
    print(1, version_text());
    return kExitOk;
  }
  if (cmd.name == "help") {
    if (cmd.args.empty()) {
      print(1, help_text());
      return kExitOk;
    }
    // With two or more arguments text stays empty, so the count has to be tested before the empty
    // text is read as an unknown command.
    std::string text = cmd.args.size() == 1 ? command_help_text(cmd.args[0]) : "";
    if (cmd.args.size() > 1) return usage_error("help takes at most one command");
    if (text.empty()) return usage_error("unknown command '" + cmd.args[0] + "'");
    print(1, text);
    return kExitOk;
  }
  if (cmd.name == "discover") return run_discover(cmd);
  if (cmd.name == "listen") return run_listen(cmd);
  if (cmd.name == "shell") return run_shell(cmd);
  // Only post and get can reach this line: the lookup in kOptions let seven names through, and the
  // other five have returned above.
  return run_request(cmd, cmd.name == "post");
}
