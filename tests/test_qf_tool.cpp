// The qf tool run as a process, as a person or a script runs it, against the server
// front running in this process and against hand-driven fakes, all on loopback.
// Discovery is always given a loopback --address: the default broadcast would leave
// this host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_fakes.h"
#include "json_encoder.h"
#include "json_parser.h"
#include "quillfeathers_server.h"
#include "testkit.h"

namespace tk = qf::testkit;
using qf::client_fakes::FakeResponder;
using qf::client_fakes::FakeServer;
using qf::client_fakes::Listener;

namespace {

const std::string kQf = QF_BINARY_DIR "/tools/qf";
const std::string kBadRequest = "{\"statut\": \"400\", \"message\": \"Bad Request\"}";
constexpr int kRunMs = 30000;  // bound on one run of the tool
constexpr int kWaitMs = 10000;

tk::ProcessResult qf_run(std::vector<std::string> args) {
  args.insert(args.begin(), kQf);
  return tk::run_process(args, "/", kRunMs);
}

// Checks one run: exit status, the whole standard output and the whole standard error.
void expect_run(const tk::ProcessResult& r, int status, const std::string& out,
                const std::string& err) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

int echo_handler(int id, qf::JsonParser* body) {
  qf::JsonEncoder e;
  qf::ini_encoder(&e);
  qf::add_integer(&e, "got", qf::get_integer(body, "n"));
  int sent = qf::send_client(id, &e);
  qf::clean_json_encoder(&e);
  return sent ? 1 : -1;
}

int scores_handler(int id, qf::JsonParser*) {
  qf::JsonEncoder e;
  qf::ini_encoder(&e);
  qf::add_integer(&e, "top", 42);
  int sent = qf::send_client(id, &e);
  qf::clean_json_encoder(&e);
  return sent ? 1 : -1;
}

// A server front on fresh ports; its threads live as long as the process.
struct RealServer {
  int port = tk::free_tcp_port_pair();
  bool ready = false;
  RealServer() {
    static std::once_flag once;
    std::call_once(once, [] {
      qf::add_handler("POST", "echo", echo_handler);
      qf::add_get_handler("scores", scores_handler);
    });
    tk::CaptureFd quiet(2);
    ready = port > 0 && qf::launch_tcp_server(port) == 1;
  }
};

TEST(QfTool, HelpListsTheCommandsAndExitStatuses) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = qf_run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: qf COMMAND", 0), 0u) << r.out;
    for (const char* part :
         {"qf discover [--port P] [--timeout MS] [--address A]", "qf post HOST PORT RESOURCE JSON",
          "qf get HOST PORT RESOURCE", "qf listen HOST PORT [--count N] [--timeout MS]",
          "  0  success", "  1  the server answered with an error reply", "  2  bad arguments",
          "  3  no server answered, or a time-out", "  4  connection refused"}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
  }
  EXPECT_EQ(qf_run({"post", "--help"}).status, 0);
}

TEST(QfTool, BadArgumentsExitTwoWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{}, "no command given"},
      {{"fetch"}, "unknown command 'fetch'"},
      {{"discover", "extra"}, "discover takes no argument, got 'extra'"},
      {{"discover", "--port", "0"}, "--port must be an integer from 1 to 65535, not '0'"},
      {{"discover", "--port=70000"}, "--port must be an integer from 1 to 65535, not '70000'"},
      {{"discover", "--timeout", "soon"},
       "--timeout must be an integer from 0 to 2147483647, not 'soon'"},
      {{"discover", "--timeout", "-5"},
       "--timeout must be an integer from 0 to 2147483647, not '-5'"},
      {{"discover", "--address", "example.org"},
       "--address must be a dotted IPv4 address or localhost, not 'example.org'"},
      {{"discover", "--count", "2"}, "unknown option --count for discover"},
      {{"discover", "--port"}, "option --port needs a value"},
      {{"post", "127.0.0.1", "9000", "echo"}, "post takes 4 arguments, got 3"},
      {{"get", "127.0.0.1", "9000", "scores", "{}"}, "get takes 3 arguments, got 4"},
      {{"listen", "127.0.0.1"}, "listen takes 2 arguments, got 1"},
      {{"get", "server.example", "9000", "scores"},
       "HOST must be a dotted IPv4 address or localhost, not 'server.example'"},
      {{"get", "127.0.0.1", "65535", "scores"},
       "PORT must be an integer from 1 to 65534, not '65535'"},
      {{"get", "127.0.0.1", "90x", "scores"}, "PORT must be an integer from 1 to 65534, not '90x'"},
      {{"get", "127.0.0.1", "9000", ""}, "RESOURCE must be non-empty, without line feed"},
      {{"post", "127.0.0.1", "9000", "a\nb", "{}"},
       "RESOURCE must be non-empty, without line feed"},
      {{"listen", "127.0.0.1", "9000", "--count", "0"},
       "--count must be an integer from 1 to 2147483647, not '0'"},
      {{"get", "127.0.0.1", "9000", "scores", "--count", "1"}, "unknown option --count for get"},
  };
  for (const auto& k : cases) {
    expect_run(qf_run(k.args), 2, "", "qf: bad arguments: " + k.detail + " (see qf --help)\n");
  }
}

TEST(QfTool, DiscoverPrintsEachServer) {
  int port = tk::free_udp_port();
  ASSERT_EQ(qf::launch_udp_server(port), 1);
  const std::string p = std::to_string(port);
  expect_run(qf_run({"discover", "--address", "127.0.0.1", "--port", p, "--timeout", "500"}), 0,
             "127.0.0.1 " + p + "\n", "");
  expect_run(qf_run({"discover", "--address=127.255.255.255", "--port=" + p, "--timeout=500"}), 0,
             "127.0.0.1 " + p + "\n", "");
}

TEST(QfTool, DiscoverWithOnlyAWrongReplyFindsNoServer) {
  FakeResponder responder({"i'm a quillfeathers server\n", "hello"});
  expect_run(qf_run({"discover", "--address", "localhost", "--port",
                     std::to_string(responder.port()), "--timeout", "300"}),
             3, "", "qf: no server answered within 300 ms\n");
  EXPECT_EQ(responder.probe(), "looking for quillfeathers servers");
}

TEST(QfTool, PostAndGetPrintTheReplyLine) {
  RealServer server;
  ASSERT_TRUE(server.ready);
  const std::string p = std::to_string(server.port);
  expect_run(qf_run({"post", "127.0.0.1", p, "echo", "{\"n\": 12}"}), 0, "{\"got\": 12}\n", "");
  expect_run(qf_run({"get", "localhost", p, "scores", "--timeout", "5000"}), 0, "{\"top\": 42}\n",
             "");
}

TEST(QfTool, AnErrorReplyExitsOne) {
  RealServer server;
  ASSERT_TRUE(server.ready);
  tk::CaptureFd quiet(2);  // the server front's own report of the failed request
  expect_run(qf_run({"post", "127.0.0.1", std::to_string(server.port), "nobody", "{\"n\": 1}"}), 1,
             kBadRequest + "\n", "qf: error reply: " + kBadRequest + "\n");
}

TEST(QfTool, RefusedConnectionExitsFour) {
  int port = tk::free_tcp_port_pair();
  const std::string p = std::to_string(port);
  const std::string message = "qf: connection refused by 127.0.0.1 port " + p + " (requests) or " +
                              std::to_string(port + 1) + " (notifications)\n";
  expect_run(qf_run({"get", "127.0.0.1", p, "scores"}), 4, "", message);
  expect_run(qf_run({"listen", "127.0.0.1", p}), 4, "", message);
}

TEST(QfTool, TimeOutsExitThree) {
  FakeServer silent;  // connections complete in its listen queue; nothing ever answers
  ASSERT_TRUE(silent.listening());
  const std::string p = std::to_string(silent.port());
  expect_run(qf_run({"get", "127.0.0.1", p, "scores", "--timeout", "300"}), 3, "",
             "qf: time-out: no reply within 300 ms\n");
  expect_run(qf_run({"listen", "127.0.0.1", p, "--timeout", "300"}), 3, "",
             "qf: time-out: no notification within 300 ms\n");

  // A full listen queue (backlog 0, one connection waiting) drops further attempts.
  int port = tk::free_tcp_port_pair();
  Listener full(port, 0);
  ASSERT_GE(full.fd(), 0);
  int filler = tk::tcp_connect(port, kWaitMs);
  ASSERT_GE(filler, 0);
  expect_run(qf_run({"get", "127.0.0.1", std::to_string(port), "scores", "--timeout", "300"}), 3,
             "", "qf: time-out: no connection to 127.0.0.1 within 300 ms\n");
  tk::close_fd(filler);
}

TEST(QfTool, AClosedConnectionExitsFour) {
  FakeServer server;
  ASSERT_TRUE(server.listening());
  std::thread closer([&] {
    if (server.accept_pair(kWaitMs)) server.close_request();
  });
  expect_run(qf_run({"get", "127.0.0.1", std::to_string(server.port()), "scores"}), 4, "",
             "qf: connection closed by the server\n");
  closer.join();
}

TEST(QfTool, ARequestOverTheLimitIsABadArgument) {
  FakeServer server;
  ASSERT_TRUE(server.listening());
  const std::string body = "{\"blob\": \"" + std::string(2100, 'x') + "\"}";
  expect_run(qf_run({"post", "127.0.0.1", std::to_string(server.port()), "echo", body}), 2, "",
             "qf: bad arguments: request longer than 2048 bytes (see qf --help)\n");
  ASSERT_TRUE(server.accept_pair(kWaitMs));
  EXPECT_EQ(tk::recv_all(server.request_fd(), 200), "");  // nothing was sent
}

TEST(QfTool, ListenPrintsNotificationsAsTheyCome) {
  RealServer server;
  ASSERT_TRUE(server.ready);
  int before = qf::get_number_client();
  tk::ProcessResult result;
  std::thread tool([&] {
    result = qf_run({"listen", "127.0.0.1", std::to_string(server.port), "--count", "2",
                     "--timeout", std::to_string(kWaitMs)});
  });
  // The tool's client is the next one registered in this process.
  bool joined = tk::wait_until([&] { return qf::get_client(before) != nullptr; }, kWaitMs);
  if (joined) {
    for (int seq = 0; seq < 2; ++seq) {
      qf::JsonEncoder e;
      qf::ini_encoder(&e);
      qf::add_integer(&e, "seq", seq);
      EXPECT_EQ(qf::notify_client(qf::get_client(before), "POST", "tick", &e), 1);
      qf::clean_json_encoder(&e);
    }
  }
  tool.join();
  ASSERT_TRUE(joined);
  expect_run(result, 0, "POST tick\n{\"seq\": 0}\nPOST tick\n{\"seq\": 1}\n", "");
}

TEST(QfTool, ListenEndsWhenTheServerCloses) {
  FakeServer server;
  ASSERT_TRUE(server.listening());
  std::thread pusher([&] {
    if (!server.accept_pair(kWaitMs)) return;
    tk::send_all(server.notification_fd(), "POST chat\n{\"text\": \"bye\"}\n");
    server.close_notification();
  });
  expect_run(qf_run({"listen", "127.0.0.1", std::to_string(server.port()), "--count", "5"}), 4,
             "POST chat\n{\"text\": \"bye\"}\n", "qf: connection closed by the server\n");
  pusher.join();
}

}  // namespace
