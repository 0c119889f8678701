// The lobby example as a person runs it: a separate process on free loopback ports,
// spoken to over raw sockets, stopped with a signal.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace tk = qf::testkit;

namespace {

const char* const kLobby = QF_BINARY_DIR "/examples/lobby_server";
const std::string kBadRequest = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";
// Sanitizer builds start and answer slowly; every wait is bounded by this.
constexpr int kWaitMs = 10000;

// One lobby_server process, run in a temporary directory with its output in files.
// The destructor kills a process that is still running.
class LobbyProcess {
 public:
  explicit LobbyProcess(std::vector<std::string> args) {
    args.insert(args.begin(), kLobby);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = dir_.file("stdout"), err = dir_.file("stderr");
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~LobbyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LobbyProcess(const LobbyProcess&) = delete;
  LobbyProcess& operator=(const LobbyProcess&) = delete;

  pid_t pid() const { return pid_; }
  const tk::TempDir& dir() const { return dir_; }
  std::string out() const { return tk::read_file(dir_.file("stdout")); }
  std::string err() const { return tk::read_file(dir_.file("stderr")); }
  bool signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // The exit status; -1 when it ended by a signal, or was still running after the wait
  // (then it is killed).
  int wait_exit(int timeout_ms = kWaitMs) {
    if (pid_ <= 0) return -1;
    int status = 0;
    bool ended =
        tk::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms);
    if (!ended) return -1;  // the destructor kills it
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  tk::TempDir dir_;
  pid_t pid_ = -1;
};

// Probes the discovery port until the server answers; the server answers discovery
// only once it accepts connections. Gives the reply, or "" when none came in time.
std::string discover(int discovery_port) {
  int fd = tk::udp_socket();
  std::string answer;
  tk::wait_until(
      [&] {
        bool got = false;
        tk::udp_send(fd, discovery_port, "looking for quillfeathers servers");
        answer = tk::udp_recv(fd, 100, &got);
        return got;
      },
      kWaitMs);
  tk::close_fd(fd);
  return answer;
}

// One client: the request connection first, then the notification connection with
// its pairing line, so that clients connecting one right after the other never cross.
struct LobbyClient {
  int request = -1;
  int notification = -1;
  explicit LobbyClient(int port) {
    request = tk::tcp_connect(port, kWaitMs);
    notification = tk::tcp_connect(port + 1, kWaitMs);
    if (request >= 0 && notification >= 0)
      tk::send_all(notification, "PAIR " + std::to_string(tk::local_port(request)) + "\n");
  }
  ~LobbyClient() { leave(); }
  LobbyClient(const LobbyClient&) = delete;
  LobbyClient& operator=(const LobbyClient&) = delete;
  bool connected() const { return request >= 0 && notification >= 0; }
  void leave() {
    tk::close_fd(request);
    tk::close_fd(notification);
    request = notification = -1;
  }
  // One request, one reply line. The next request goes out only after this reply:
  // the server reads one message per receive.
  std::string ask(const std::string& text) const {
    if (!tk::send_all(request, text)) return "(send failed)";
    return tk::recv_until(request, "\n", 1, kWaitMs);
  }
  std::string next_notification() const { return tk::recv_until(notification, "\n", 2, kWaitMs); }
};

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
    port_ = tk::free_tcp_port_pair();
    discovery_port_ = tk::free_udp_port();
    ASSERT_GT(port_, 0);
    ASSERT_GT(discovery_port_, 0);
    server_ = std::make_unique<LobbyProcess>(
        std::vector<std::string>{"--no-log", "--port", std::to_string(port_), "--discovery-port",
                                 std::to_string(discovery_port_)});
    ASSERT_EQ(discover(discovery_port_), "i'm a quillfeathers server") << server_->err();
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

TEST_F(LobbyServer, AnnouncesItsPortsOnStandardOutput) {
  std::string expected = "lobby_server: discovery on UDP " + std::to_string(discovery_port_) +
                         ", requests on TCP " + std::to_string(port_) + ", notifications on TCP " +
                         std::to_string(port_ + 1) + "\n";
  EXPECT_EQ(server_->out(), expected);
}

TEST_F(LobbyServer, JoinSayAndPlayers) {
  LobbyClient alice(port_);
  ASSERT_TRUE(alice.connected());
  EXPECT_EQ(alice.ask(join("alice")), "{\"etat\": \"ok\", \"id\": 0}\n");
  LobbyClient bob(port_);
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
  LobbyClient watcher(port_);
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
  LobbyClient client(port_);
  ASSERT_TRUE(client.connected());
  for (const auto& request : refused) {
    SCOPED_TRACE(request);
    EXPECT_EQ(client.ask(request), kBadRequest);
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
    EXPECT_EQ(client.ask(request), kBadRequest);
    EXPECT_EQ(client.ask(kPlayers), "{\"count\": 1, \"players\": \"" + longest + "\"}\n");
  }
  // Nothing was pushed for the refused texts: the first notification is this one.
  const std::string longest_text(512, 't');
  EXPECT_EQ(client.ask(say(longest_text)), "{\"etat\": \"ok\"}\n");
  EXPECT_EQ(client.next_notification(),
            "POST say\n{\"from\": \"" + longest + "\", \"text\": \"" + longest_text + "\"}\n");
}

TEST_F(LobbyServer, PlayersForgetsAClientThatLeft) {
  LobbyClient alice(port_), bob(port_);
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

TEST(LobbyServerProcess, StopsCleanlyOnEitherSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    int port = tk::free_tcp_port_pair(), discovery = tk::free_udp_port();
    LobbyProcess server({"--no-log", "--port", std::to_string(port), "--discovery-port",
                         std::to_string(discovery)});
    ASSERT_EQ(discover(discovery), "i'm a quillfeathers server") << server.err();
    LobbyClient client(port);  // a connected client does not hold the stop back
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
    int port = tk::free_tcp_port_pair(), discovery = tk::free_udp_port();
    std::vector<std::string> args = {"--port", std::to_string(port), "--discovery-port",
                                     std::to_string(discovery)};
    tk::TempDir logs;
    if (given) args.insert(args.end(), {"--log", logs.file("lobby.log")});
    LobbyProcess server(args);
    ASSERT_EQ(discover(discovery), "i'm a quillfeathers server") << server.err();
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

TEST(LobbyServerProcess, RefusesABadCommandLine) {
  const std::vector<std::vector<std::string>> bad = {
      {"--port"},
      {"--port", "0"},
      {"--port", "65535"},  // its notification port would not exist
      {"--port", "12ab"},
      {"--port", "-5"},
      {"--discovery-port", "65536"},
      {"--discovery-port", ""},
      {"--log"},
      {"--log", "x.log", "--no-log"},
      {"--verbose"},
      {"extra"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> argv = {kLobby};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    tk::TempDir cwd;
    tk::ProcessResult r = tk::run_process(argv, cwd.path(), kWaitMs);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("usage: lobby_server", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "no log started";
  }
  tk::TempDir cwd;
  tk::ProcessResult help = tk::run_process({kLobby, "--help"}, cwd.path(), kWaitMs);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: lobby_server", 0), 0u) << help.out;
}

// Listens on loopback port `port` (all addresses), so that a server cannot bind it.
int occupy_tcp_port(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0) {
    tk::close_fd(fd);
    return -1;
  }
  return fd;
}

TEST(LobbyServerProcess, ExitsWithStatusOneWhenItsPortsAreTaken) {
  int port = tk::free_tcp_port_pair();
  int blocker = occupy_tcp_port(port + 1);  // the notification port
  ASSERT_GE(blocker, 0);
  tk::TempDir cwd;
  tk::ProcessResult r = tk::run_process({kLobby, "--no-log", "--port", std::to_string(port),
                                         "--discovery-port", std::to_string(tk::free_udp_port())},
                                        cwd.path(), kWaitMs);
  tk::close_fd(blocker);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lobby_server: cannot listen on its ports, see the diagnostics\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
