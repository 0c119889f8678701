// The lobby example as a person runs it: a separate process on free loopback ports,
// spoken to over raw sockets and with `qf shell`, stopped with a signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "testkit.h"

namespace tk = qf::testkit;

namespace {

const char* const kLobby = QF_BINARY_DIR "/examples/lobby_server";
const char* const kQf = QF_BINARY_DIR "/tools/qf";
const std::string kBadRequestLine = tk::kBadRequest + "\n";
// Sanitizer builds start and answer slowly; every wait is bounded by this.
constexpr int kWaitMs = 10000;

// One process, run in a temporary directory with its output in files and its standard
// input a pipe the test writes to. The destructor kills a process that is still running.
// The lobby, with its arguments.
class LobbyProcess : public tk::ChildProcess {
 public:
  explicit LobbyProcess(std::vector<std::string> args) : ChildProcess(with_program(kLobby, args)) {}

  static std::vector<std::string> with_program(const char* program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
  }
};

// Probes the discovery port until the server answers; the server answers discovery
// only once it accepts connections. Gives the reply, or "" when none came in time or
// the server process ended.
std::string discover(int discovery_port, tk::ChildProcess* server) {
  int fd = tk::udp_socket();
  std::string answer;
  tk::wait_until(
      [&] {
        bool got = false;
        tk::udp_send(fd, discovery_port, qf::QF_PROBE_PHRASE);
        answer = tk::udp_recv(fd, 100, &got);
        return got || server->ended();
      },
      kWaitMs);
  tk::close_fd(fd);
  return answer;
}

const char* const kFound = qf::QF_REPLY_PHRASE;

// A lobby answering discovery on fresh ports.
struct RunningLobby {
  std::unique_ptr<LobbyProcess> process;
  int port = -1;
  int discovery = -1;
  std::string problem;  // why it did not start, when process is null
};

// A port found free may be taken by another program before the lobby binds it; the
// lobby then ends at once, and it is started again on other ports, a bounded number of
// times. args_for gives its arguments for a request port and a discovery port.
RunningLobby start_lobby(const std::function<std::vector<std::string>(int, int)>& args_for) {
  RunningLobby lobby;
  for (int attempt = 0; attempt < 5; ++attempt) {
    lobby.port = tk::free_tcp_port_pair();
    lobby.discovery = tk::free_udp_port();
    if (lobby.port <= 0 || lobby.discovery <= 0) continue;
    lobby.process = std::make_unique<LobbyProcess>(args_for(lobby.port, lobby.discovery));
    if (discover(lobby.discovery, lobby.process.get()) == kFound) return lobby;
    lobby.problem += lobby.process->err();
    lobby.process.reset();
  }
  if (lobby.problem.empty()) lobby.problem = "no free ports";
  return lobby;
}

std::vector<std::string> without_log(int port, int discovery) {
  return {"--no-log", "--port", std::to_string(port), "--discovery-port",
          std::to_string(discovery)};
}

std::string join(const std::string& name) {
  return "POST join\n{\"name\": \"" + name + "\"}";
}
std::string say(const std::string& text) {
  return "POST say\n{\"text\": \"" + text + "\"}";
}
const char* const kPlayers = "GET players\n";

// A running lobby on fresh ports, without log; every test ends by stopping it with
// SIGTERM and expecting a clean exit.
class LobbyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    RunningLobby lobby = start_lobby(without_log);
    ASSERT_NE(lobby.process, nullptr) << lobby.problem;
    server_ = std::move(lobby.process);
    port_ = lobby.port;
    discovery_port_ = lobby.discovery;
  }
  void TearDown() override {
    if (!server_) return;
    ASSERT_TRUE(server_->signal(SIGTERM));
    EXPECT_EQ(server_->wait_exit(), 0) << server_->err();
  }

  int port_ = -1;
  int discovery_port_ = -1;
  std::unique_ptr<LobbyProcess> server_;
};

std::string start_line(int discovery_port, int port, const std::string& log) {
  return "lobby_server: discovery on UDP " + std::to_string(discovery_port) + ", requests on TCP " +
         std::to_string(port) + ", notifications on TCP " + std::to_string(port + 1) + ", " + log +
         "\n";
}

TEST_F(LobbyServer, AnnouncesItsPortsOnStandardOutput) {
  EXPECT_EQ(server_->out(),
            start_line(discovery_port_, port_, "no log file, diagnostics on standard error"));
}

TEST_F(LobbyServer, JoinSayAndPlayers) {
  tk::RawClient alice(port_, kWaitMs);
  ASSERT_TRUE(alice.connected());
  EXPECT_EQ(alice.ask(join("alice")), "{\"etat\": \"ok\", \"id\": 0}\n");
  tk::RawClient bob(port_, kWaitMs);
  ASSERT_TRUE(bob.connected());
  EXPECT_EQ(bob.ask(join("bob")), "{\"etat\": \"ok\", \"id\": 1}\n");

  EXPECT_EQ(alice.ask(kPlayers), "{\"count\": 2, \"players\": \"alice,bob\"}\n");

  // The sender is answered on its request connection and, like everyone, notified.
  EXPECT_EQ(bob.ask(say("hello there")), "{\"etat\": \"ok\"}\n");
  const std::string note = "POST say\n{\"from\": \"bob\", \"text\": \"hello there\"}\n";
  EXPECT_EQ(alice.next_notification(), note);
  EXPECT_EQ(bob.next_notification(), note);

  // Joining again renames; the list stays ordered by client id.
  EXPECT_EQ(alice.ask(join("alicia")), "{\"etat\": \"ok\", \"id\": 0}\n");
  EXPECT_EQ(bob.ask(kPlayers), "{\"count\": 2, \"players\": \"alicia,bob\"}\n");
  EXPECT_EQ(alice.ask(say("hi")), "{\"etat\": \"ok\"}\n");
  EXPECT_EQ(bob.next_notification(), "POST say\n{\"from\": \"alicia\", \"text\": \"hi\"}\n");
}

TEST_F(LobbyServer, EmptyLobbyListsNobody) {
  tk::RawClient watcher(port_, kWaitMs);
  ASSERT_TRUE(watcher.connected());
  EXPECT_EQ(watcher.ask(kPlayers), "{\"count\": 0, \"players\": \"\"}\n");
}

// Requests the lobby refuses. After each one a request that succeeds resets the
// client's failure count, and shows that nothing was recorded.
TEST_F(LobbyServer, RefusesRequestsItCannotServe) {
  const std::vector<std::string> refused = {
      say("hello"),  // before join
      join(""),
      join("a{b"),
      join("a}b"),
      join("a[b"),
      join("a]b"),
      join("a,b"),
      join("a\\b"),
      join("a\"b"),
      join("a\tb"),
      join("a\x01"
           "b"),
      join("a\x7f"
           "b"),
      join(std::string(33, 'n')),
      "POST join\n{\"nom\": \"alice\"}",
      "POST join\n{\"names\": \"alice\"}",  // keys match whole, not by prefix
      "POST join\n{\"name\": 12 }",
      "POST join\n{\"name\": true}",
      "POST leave\n{\"name\": \"alice\"}",
      "GET say\n",
  };
  tk::RawClient client(port_, kWaitMs);
  ASSERT_TRUE(client.connected());
  for (const auto& request : refused) {
    SCOPED_TRACE(request);
    EXPECT_EQ(client.ask(request), kBadRequestLine);
    EXPECT_EQ(client.ask(kPlayers), "{\"count\": 0, \"players\": \"\"}\n");
  }

  // The longest name accepted, then texts that say refuses.
  const std::string longest(32, 'n');
  EXPECT_EQ(client.ask(join(longest)), "{\"etat\": \"ok\", \"id\": 0}\n");
  const std::vector<std::string> unsaid = {
      say(""),
      say("a\\b"),
      say("a\"b"),
      say("a,b"),
      say("{x}"),
      say("a\x1b"),
      say(std::string(513, 't')),
      "POST say\n{\"txt\": \"hello\"}",
  };
  for (const auto& request : unsaid) {
    SCOPED_TRACE(request);
    EXPECT_EQ(client.ask(request), kBadRequestLine);
    EXPECT_EQ(client.ask(kPlayers), "{\"count\": 1, \"players\": \"" + longest + "\"}\n");
  }
  // Nothing was pushed for the refused texts: the first notification is this one.
  const std::string longest_text(512, 't');
  EXPECT_EQ(client.ask(say(longest_text)), "{\"etat\": \"ok\"}\n");
  EXPECT_EQ(client.next_notification(),
            "POST say\n{\"from\": \"" + longest + "\", \"text\": \"" + longest_text + "\"}\n");
}

TEST_F(LobbyServer, PlayersForgetsAClientThatLeft) {
  tk::RawClient alice(port_, kWaitMs), bob(port_, kWaitMs);
  ASSERT_TRUE(alice.connected());
  ASSERT_TRUE(bob.connected());
  EXPECT_EQ(alice.ask(join("alice")), "{\"etat\": \"ok\", \"id\": 0}\n");
  EXPECT_EQ(bob.ask(join("bob")), "{\"etat\": \"ok\", \"id\": 1}\n");
  bob.leave();

  // The server hears of the departure, drops the name and tells the others.
  EXPECT_EQ(alice.next_notification(), "POST leave\n{\"name\": \"bob\"}\n");
  EXPECT_EQ(alice.ask(kPlayers), "{\"count\": 1, \"players\": \"alice\"}\n");

  // Messages still reach the one who stayed.
  EXPECT_EQ(alice.ask(say("anyone")), "{\"etat\": \"ok\"}\n");
  EXPECT_EQ(alice.next_notification(), "POST say\n{\"from\": \"alice\", \"text\": \"anyone\"}\n");
}

// ---- qf shell with the lobby ----

// A qf shell session on the lobby, its commands written as the test goes.
class ShellProcess : public tk::ChildProcess {
 public:
  ShellProcess(int port, std::vector<std::string> options = {})
      : tk::ChildProcess(shell_argv(port, std::move(options))) {}

  static std::vector<std::string> shell_argv(int port, std::vector<std::string> options) {
    std::vector<std::string> argv = {kQf, "shell", "127.0.0.1", std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
};

using Lines = std::vector<std::string>;

TEST_F(LobbyServer, AShellSessionJoinsSaysAndListsAsOneClient) {
  tk::ProcessResult r = tk::run_process(
      {kQf, "shell", "localhost", std::to_string(port_)}, "/", kWaitMs * 2,
      "post join {\"name\": \"alice\"}\npost say {\"text\": \"hello\"}\nget players\nquit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "connected as client 0\n");  // the shell's session, on standard error
  tk::ShellOutput o = tk::split_shell_output(r.out);
  EXPECT_EQ(o.replies, (Lines{"{\"etat\": \"ok\", \"id\": 0}", "{\"etat\": \"ok\"}",
                              "{\"count\": 1, \"players\": \"alice\"}"}));
  EXPECT_EQ(o.notes, (Lines{"! POST say", "! {\"from\": \"alice\", \"text\": \"hello\"}"}));
}

TEST_F(LobbyServer, ASecondShellSeesTheFirstOnesMessagesMarked) {
  ShellProcess bob(port_);
  ASSERT_TRUE(bob.write_input("post join {\"name\": \"bob\"}\n"));
  ASSERT_TRUE(bob.wait_output("{\"etat\": \"ok\", \"id\": 0}\n")) << bob.out() << bob.err();

  tk::ProcessResult alice = tk::run_process(
      {kQf, "shell", "127.0.0.1", std::to_string(port_)}, "/", kWaitMs * 2,
      "post join {\"name\": \"alice\"}\npost say {\"text\": \"hi bob\"}\nget players\n");
  EXPECT_EQ(alice.status, 0) << alice.err;
  EXPECT_EQ(tk::split_shell_output(alice.out).replies,
            (Lines{"{\"etat\": \"ok\", \"id\": 1}", "{\"etat\": \"ok\"}",
                   "{\"count\": 2, \"players\": \"bob,alice\"}"}));

  const std::string note = "! POST say\n! {\"from\": \"alice\", \"text\": \"hi bob\"}\n";
  ASSERT_TRUE(bob.wait_output(note)) << bob.out();
  // Alice's session has ended: the lobby tells bob she left.
  const std::string left = "! POST leave\n! {\"name\": \"alice\"}\n";
  ASSERT_TRUE(bob.wait_output(note + left)) << bob.out();
  // Bob's session is still one client: it may speak now that it has joined.
  ASSERT_TRUE(bob.write_input("post say {\"text\": \"hi alice\"}\n"));
  bob.close_input();
  EXPECT_EQ(bob.wait_exit(), 0) << bob.err();
  tk::ShellOutput o = tk::split_shell_output(bob.out());
  EXPECT_EQ(o.replies, (Lines{"{\"etat\": \"ok\", \"id\": 0}", "{\"etat\": \"ok\"}"}));
  EXPECT_EQ(o.notes, (Lines{"! POST say", "! {\"from\": \"alice\", \"text\": \"hi bob\"}",
                            "! POST leave", "! {\"name\": \"alice\"}", "! POST say",
                            "! {\"from\": \"bob\", \"text\": \"hi alice\"}"}));
  std::string err = bob.err();
  EXPECT_EQ(err.substr(0, 20), "connected as client ");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(LobbyServer, SayingBeforeJoiningIsRefusedInAShell) {
  tk::ProcessResult r =
      tk::run_process({kQf, "shell", "127.0.0.1", std::to_string(port_)}, "/", kWaitMs * 2,
                      "post say {\"text\": \"hello\"}\nget players\n");
  EXPECT_EQ(r.status, 1) << r.err;  // a piped session's worst outcome: an error reply
  EXPECT_EQ(r.out, "(error) " + kBadRequestLine + "{\"count\": 0, \"players\": \"\"}\n");
}

// The server going away while a session waits for its next command ends the session.
TEST(LobbyServerProcess, AShellEndsWithFourWhenTheServerStops) {
  RunningLobby lobby = start_lobby(without_log);
  ASSERT_NE(lobby.process, nullptr) << lobby.problem;
  LobbyProcess& server = *lobby.process;
  ShellProcess shell(lobby.port);
  ASSERT_TRUE(shell.write_input("get players\n"));
  ASSERT_TRUE(shell.wait_output("{\"count\": 0, \"players\": \"\"}\n")) << shell.err();
  ASSERT_TRUE(server.signal(SIGTERM));
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(shell.wait_exit(), 4);
  // Its session cannot come back: nobody listens any more.
  EXPECT_EQ(shell.err(), "connected as client 0\nqf: connection closed by the server\n");
}

TEST(LobbyServerProcess, StopsCleanlyOnEitherSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    RunningLobby lobby = start_lobby(without_log);
    ASSERT_NE(lobby.process, nullptr) << lobby.problem;
    LobbyProcess& server = *lobby.process;
    tk::RawClient client(lobby.port, kWaitMs);  // a connected client does not hold the stop back
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(server.signal(sig));
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
    EXPECT_EQ(server.err(), "");
  }
}

// The log holds the header at start and the footer after the stop, and the server's
// standard error stays empty while it is active.
TEST(LobbyServerProcess, LogsIntoTheGivenFileOrTheDefaultOne) {
  for (bool given : {true, false}) {
    SCOPED_TRACE(given ? "--log PATH" : "default log");
    tk::TempDir logs;
    RunningLobby lobby = start_lobby([&](int port, int discovery) {
      std::vector<std::string> args = {"--port", std::to_string(port), "--discovery-port",
                                       std::to_string(discovery)};
      if (given) {
        std::filesystem::remove(logs.file("lobby.log"));  // what a start that failed wrote
        args.insert(args.end(), {"--log", logs.file("lobby.log")});
      }
      return args;
    });
    ASSERT_NE(lobby.process, nullptr) << lobby.problem;
    LobbyProcess& server = *lobby.process;
    int port = lobby.port, discovery = lobby.discovery;
    pid_t pid = server.pid();
    ASSERT_TRUE(server.signal(SIGTERM));
    ASSERT_EQ(server.wait_exit(), 0) << server.err();

    std::string path = logs.file("lobby.log");
    if (!given) {
      // err-<seconds>.log in the server's working directory.
      path.clear();
      for (const auto& entry : std::filesystem::directory_iterator(server.dir().path())) {
        std::string name = entry.path().filename().string();
        if (name.rfind("err-", 0) == 0 && name.size() > 8 &&
            name.compare(name.size() - 4, 4, ".log") == 0)
          path = entry.path().string();
      }
      ASSERT_FALSE(path.empty()) << "no err-*.log in the working directory";
    }
    // The start line says where the log is, as an absolute path.
    EXPECT_EQ(server.out(), start_line(discovery, port, "log in " + path));
    std::string log = tk::read_file(path);
    std::string header = "----- Log processus " + std::to_string(pid) + " (timestamp : ";
    std::string footer = "----- Fin log processus " + std::to_string(pid) + " (temps en seconde : ";
    EXPECT_EQ(log.rfind(header, 0), 0u) << log;
    size_t at = log.find(footer);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(log.find('\n', at), log.size() - 1) << "the footer is the last line";
    EXPECT_EQ(server.err(), "");
  }
}

// Each refusal names the argument at fault on its first line, then gives the usage.
TEST(LobbyServerProcess, RefusesABadCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  const std::vector<Case> bad = {
      {{"--port"}, "--port needs a value"},
      {{"--port", "0"}, "--port must be a port from 1 to 65534, not '0'"},
      // Its notification port would not exist.
      {{"--port", "65535"}, "--port must be a port from 1 to 65534, not '65535'"},
      {{"--port", "12ab"}, "--port must be a port from 1 to 65534, not '12ab'"},
      {{"--port", "-5"}, "--port must be a port from 1 to 65534, not '-5'"},
      {{"--discovery-port", "65536"}, "--discovery-port must be a port from 1 to 65535, not '65536'"},
      {{"--discovery-port", ""}, "--discovery-port must be a port from 1 to 65535, not ''"},
      {{"--log"}, "--log needs a value"},
      {{"--log", ""}, "--log needs a file name, not ''"},
      {{"--log", "x.log", "--no-log"}, "--log and --no-log exclude each other"},
      {{"--verbose"}, "unknown argument '--verbose'"},
      {{"--port", "9000", "extra"}, "unknown argument 'extra'"},
  };
  for (const auto& k : bad) {
    std::vector<std::string> argv = {kLobby};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    SCOPED_TRACE(testing::PrintToString(k.args));
    tk::TempDir cwd;
    tk::ProcessResult r = tk::run_process(argv, cwd.path(), kWaitMs);
    EXPECT_EQ(r.status, 2);
    const std::string first = "lobby_server: " + k.problem + "\n";
    EXPECT_EQ(r.err.rfind(first, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("usage: lobby_server"), first.size()) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "no log started";
  }
  tk::TempDir cwd;
  tk::ProcessResult help = tk::run_process({kLobby, "--help"}, cwd.path(), kWaitMs);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: lobby_server", 0), 0u) << help.out;
}

// The start-up line names the port that could not be taken and where the diagnostics are.
TEST(LobbyServerProcess, ExitsWithStatusOneNamingThePortThatIsTaken) {
  enum Taken { kRequest, kNotification, kDiscovery };
  for (Taken taken : {kRequest, kNotification, kDiscovery}) {
    for (bool logged : {false, true}) {
      SCOPED_TRACE(std::to_string(taken) + (logged ? " with log" : " without log"));
      int port = tk::free_tcp_port_pair(), discovery = tk::free_udp_port();
      int blocker = taken == kRequest        ? tk::hold_port(SOCK_STREAM, port)
                    : taken == kNotification ? tk::hold_port(SOCK_STREAM, port + 1)
                                             : tk::hold_port(SOCK_DGRAM, discovery);
      ASSERT_GE(blocker, 0);
      const std::string fault =
          taken == kRequest        ? "TCP port " + std::to_string(port) + " (--port)"
          : taken == kNotification ? "TCP port " + std::to_string(port + 1) +
                                         " (notifications, --port + 1)"
                                   : "UDP port " + std::to_string(discovery) + " (--discovery-port)";
      tk::TempDir cwd;
      std::vector<std::string> argv = {kLobby, "--port", std::to_string(port), "--discovery-port",
                                       std::to_string(discovery)};
      if (logged) {
        argv.insert(argv.end(), {"--log", cwd.file("lobby.log")});
      } else {
        argv.push_back("--no-log");
      }
      tk::ProcessResult r = tk::run_process(argv, cwd.path(), kWaitMs);
      tk::close_fd(blocker);
      EXPECT_EQ(r.status, 1);
      const std::string line = "lobby_server: cannot listen on " + fault +
                               "; see the diagnostics " +
                               (logged ? "in " + cwd.file("lobby.log") : std::string("above")) +
                               "\n";
      EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(LobbyServerProcess, ALogThatCannotStartNamesItsPath) {
  tk::TempDir cwd;
  const std::string path = cwd.file("missing/lobby.log");
  tk::ProcessResult r = tk::run_process({kLobby, "--log", path}, cwd.path(), kWaitMs);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lobby_server: cannot start the log in '" + path + "' (--log)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
