// The qf tool run as a process, as a person or a script runs it, against the server
// front running in this process and against hand-driven fakes, all on loopback.
// Discovery is always given a loopback --address: the default broadcast would leave
// this host.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client_fakes.h"
#include "json_encoder.h"
#include "json_parser.h"
#include "protocol.h"
#include "quillfeathers_client.h"
#include "quillfeathers_server.h"
#include "server_support.h"
#include "testkit.h"

namespace tk = qf::testkit;
using qf::testkit::kBadRequest;
using qf::client_fakes::FakeResponder;
using qf::client_fakes::FakeServer;
using qf::servertest::InProcessResponder;
using qf::servertest::InProcessServer;
using qf::testkit::Listener;

namespace {

// QF_BINARY_DIR is a string literal given by the build and joined to the rest at compile time, so
// the tests run the tool of this build tree and not a qf found on PATH.
const std::string kQf = QF_BINARY_DIR "/tools/qf";
constexpr int kRunMs = 30000;  // bound on one run of the tool
// Bound on one wait inside a test: a fake's accept or read, the terminal's screen, a child's end.
// It is a third of kRunMs, so a fake whose client never comes gives up while the run of the tool
// may still be going, and its thread can be joined.
constexpr int kWaitMs = 10000;

// Takes the arguments by value because the tool's path is put in front of them as argv[0]. It
// blocks until the tool has ended, which is why a fake that has to answer meanwhile runs on a
// thread of its own.
tk::ProcessResult qf_run(std::vector<std::string> args) {
  args.insert(args.begin(), kQf);
  return tk::run_process(args, "/", kRunMs);
}

// Checks one run: exit status, the whole standard output and the whole standard error.
void expect_run(const tk::ProcessResult& r, int status, const std::string& out,
                const std::string& err) {
  // These are EXPECT checks, so one failing run shows its status and both texts together, and the
  // caller still goes on to join its fake's thread.
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

TEST(QfTool, HelpListsTheCommandsAndExitStatuses) {
  // Both spellings must give the same kind of page, with status 0 and nothing on standard error,
  // so that the help can be piped.
  for (const char* flag : {"--help", "-h"}) {
    auto r = qf_run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // With position 0, rfind can match only at the very start, so this is a prefix test: a line
    // printed before "Usage:" makes it fail.
    EXPECT_EQ(r.out.rfind("Usage: qf COMMAND", 0), 0u) << r.out;
    for (const char* part :
         {"qf discover [--port P] [--timeout MS] [--address A]",
          "qf post [HOST PORT] RESOURCE JSON", "qf get [HOST PORT] RESOURCE",
          "qf listen [HOST PORT] [--host H] [--port P] [--count N] [--timeout MS] [--json]",
          "qf shell [HOST PORT] [--host H] [--port P] [--timeout MS] [--linger MS]",
          "qf help [COMMAND]", "qf version",
          "  0  success", "  1  the server answered with an error reply", "  2  bad arguments",
          "  3  no server answered, or a time-out", "  4  connection refused"}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
  }
}

// A table of argument lists that must be refused. Status 2 with an empty standard output is
// expected although many cases name port 9000, where a refused connection would give 4, so the
// refusal has to come before any connection.
TEST(QfTool, BadArgumentsExitTwoWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    // The part of the message between the fixed "qf: bad arguments: " and " (see qf --help)",
    // which the loop below puts around it. What a new case gives here must match to the byte.
    std::string detail;
  };
  // The port's upper bound depends on the command: discover takes up to 65535, while get stops at
  // 65534 because the notification port is the request port + 1 and 65535 would leave no room for
  // it. Names under .invalid are reserved and have no address, so they serve as hosts that cannot
  // resolve.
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
      {{"discover", "--address", "nosuch.invalid"},
       "--address: host 'nosuch.invalid' does not resolve to an IPv4 address (Name or service "
       "not known)"},
      {{"discover", "--count", "2"}, "unknown option --count for discover"},
      {{"discover", "--port"}, "option --port needs a value"},
      {{"post", "127.0.0.1", "9000", "echo"},
       "post takes 2 (RESOURCE JSON) or 4 (HOST PORT RESOURCE JSON), got 3"},
      {{"get", "127.0.0.1", "9000", "scores", "{}"},
       "get takes 1 (RESOURCE) or 3 (HOST PORT RESOURCE), got 4"},
      {{"get"}, "get takes 1 (RESOURCE) or 3 (HOST PORT RESOURCE), got 0"},
      {{"listen", "127.0.0.1"}, "listen takes no argument or 2 (HOST PORT), got 1"},
      {{"get", "nosuch.invalid", "9000", "scores"},
       "host 'nosuch.invalid' does not resolve to an IPv4 address (Name or service not known)"},
      {{"get", "scores", "--host", "nosuch.invalid"},
       "host 'nosuch.invalid' does not resolve to an IPv4 address (Name or service not known)"},
      {{"get", "127.0.0.1", "9000", "scores", "--host", "127.0.0.1"},
       "HOST PORT and --host or --port exclude each other: give one form"},
      {{"listen", "127.0.0.1", "9000", "--port=9000"},
       "HOST PORT and --host or --port exclude each other: give one form"},
      {{"get", "scores", "--port", "0"}, "PORT must be an integer from 1 to 65534, not '0'"},
      {{"get", "--json=1", "scores"}, "option --json takes no value"},
      {{"get", "--raw", "scores"}, "unknown option --raw for get"},
      {{"version", "now"}, "version takes no argument, got 'now'"},
      {{"help", "fetch"}, "unknown command 'fetch'"},
      {{"get", "127.0.0.1", "65535", "scores"},
       "PORT must be an integer from 1 to 65534, not '65535'"},
      {{"get", "127.0.0.1", "90x", "scores"}, "PORT must be an integer from 1 to 65534, not '90x'"},
      {{"get", "127.0.0.1", "9000", ""}, "RESOURCE must be non-empty, without line feed"},
      {{"post", "127.0.0.1", "9000", "a\nb", "{}"},
       "RESOURCE must be non-empty, without line feed"},
      {{"listen", "127.0.0.1", "9000", "--count", "0"},
       "--count must be an integer from 1 to 2147483647, not '0'"},
      {{"get", "127.0.0.1", "9000", "scores", "--count", "1"}, "unknown option --count for get"},
      {{"get", "127.0.0.1", "9000", "scores", "--max-request", "15"},
       "--max-request must be an integer from 16 to 16777216, not '15'"},
      {{"post", "127.0.0.1", "9000", "r", "{}", "--max-request=lots"},
       "--max-request must be an integer from 16 to 16777216, not 'lots'"},
      {{"shell", "127.0.0.1"}, "shell takes no argument or 2 (HOST PORT), got 1"},
      {{"shell", "127.0.0.1", "9000", "extra"}, "shell takes no argument or 2 (HOST PORT), got 3"},
      {{"shell", "127.0.0.1", "9000", "--linger", "-1"},
       "--linger must be an integer from 0 to 2147483647, not '-1'"},
      {{"shell", "127.0.0.1", "9000", "--count", "1"}, "unknown option --count for shell"},
      {{"listen", "127.0.0.1", "9000", "--max-request", "100"},
       "unknown option --max-request for listen"},
  };
  for (const auto& k : cases) {
    expect_run(qf_run(k.args), 2, "", "qf: bad arguments: " + k.detail + " (see qf --help)\n");
  }
}

TEST(QfTool, DiscoverPrintsEachServer) {
  InProcessResponder responder;
  ASSERT_TRUE(responder.ready);
  const int port = responder.port;
  const std::string p = std::to_string(port);
  expect_run(qf_run({"discover", "--address", "127.0.0.1", "--port", p, "--timeout", "500"}), 0,
             "127.0.0.1 " + p + "\n", "");
  expect_run(qf_run({"discover", "--address=127.255.255.255", "--port=" + p, "--timeout=500"}), 0,
             "127.0.0.1 " + p + "\n", "");
}

TEST(QfTool, DiscoverWithOnlyAWrongReplyFindsNoServer) {
  // The first text is the reply phrase with one line feed more, 27 bytes instead of 26: a
  // comparison of the beginning alone would take it for a server. The second has nothing in common
  // with the phrase.
  FakeResponder responder({std::string(qf::QF_REPLY_PHRASE) + "\n", "hello"});
  expect_run(qf_run({"discover", "--address", "localhost", "--port",
                     std::to_string(responder.port()), "--timeout", "300"}),
             3, "", "qf: no server answered within 300 ms\n");
  // Shows that the probe did go out with its exact text; without this check, a tool that sent
  // nothing at all would also pass as having found no server.
  EXPECT_EQ(responder.probe(), qf::QF_PROBE_PHRASE);
}

TEST(QfTool, PostAndGetPrintTheReplyLine) {
  InProcessServer server;
  ASSERT_TRUE(server.ready);
  const std::string p = std::to_string(server.port);
  // The number 12 comes back under another key, "got" for "n", so the reply shows that the body
  // was read on the server's side and not merely echoed as bytes.
  expect_run(qf_run({"post", "127.0.0.1", p, "echo", "{\"n\": 12}"}), 0, "{\"got\": 12}\n", "");
  expect_run(qf_run({"get", "localhost", p, "scores", "--timeout", "5000"}), 0, "{\"top\": 42}\n",
             "");
}

TEST(QfTool, AnErrorReplyExitsOne) {
  InProcessServer server;
  ASSERT_TRUE(server.ready);
  tk::CaptureFd quiet(2);  // the server front's own report of the failed request
  // The error reply is expected twice: its bare line on standard output, as for any reply, and
  // again after a prefix on standard error. A script that reads standard output tells it from a
  // good answer by the status 1.
  expect_run(qf_run({"post", "127.0.0.1", std::to_string(server.port), "nobody", "{\"n\": 1}"}), 1,
             kBadRequest + "\n", "qf: error reply: " + kBadRequest + "\n");
}

TEST(QfTool, RefusedConnectionExitsFour) {
  // A pair is asked for because a client makes two connections, to the port and to the next one.
  // Nobody listens on either at first, so the refusal comes from the first connection and the
  // message names the request port.
  int port = tk::free_tcp_port_pair();
  const std::string p = std::to_string(port);
  const std::string message = "qf: connection refused by 127.0.0.1 port " + p + ", the request port\n";
  expect_run(qf_run({"get", "127.0.0.1", p, "scores"}), 4, "", message);
  expect_run(qf_run({"listen", "127.0.0.1", p}), 4, "", message);
  // No host is given here, yet the same message is expected: it must name the default host,
  // 127.0.0.1.
  expect_run(qf_run({"shell", "--port", p}), 4, "", message);
  // The request port takes the connection, the notification port refuses it.
  Listener requests(port);
  ASSERT_GE(requests.fd(), 0);
  // The listener never accepts, but the kernel completes a connection to a listening socket by
  // itself, so the first connection succeeds and the second, to port + 1, is the one refused. The
  // message repeats the host as it was typed, "localhost", not its address.
  expect_run(qf_run({"get", "--host", "localhost", "--port", p, "scores"}), 4, "",
             "qf: connection refused by localhost port " + std::to_string(port + 1) +
                 ", the notification port (request port + 1)\n");
}

TEST(QfTool, TimeOutsExitThree) {
  FakeServer silent;  // connections complete in its listen queue; nothing ever answers
  ASSERT_TRUE(silent.listening());
  const std::string p = std::to_string(silent.port());
  expect_run(qf_run({"get", "127.0.0.1", p, "scores", "--timeout", "300"}), 3, "",
             "qf: time-out: no reply within 300 ms\n");
  // listen sends no request, so what it waits for is a notification; its time-out line says so,
  // where get speaks of a reply.
  expect_run(qf_run({"listen", "127.0.0.1", p, "--timeout", "300"}), 3, "",
             "qf: time-out: no notification within 300 ms\n");

  // A full listen queue (backlog 0, one connection waiting) drops further attempts.
  int port = tk::free_tcp_port_pair();
  // With backlog 0 the queue has room for one finished connection. Linux drops further attempts
  // instead of refusing them, so the tool is left waiting and reports a time-out with status 3,
  // not a refusal with status 4.
  Listener full(port, 0);
  ASSERT_GE(full.fd(), 0);
  // Takes the one place in the queue and must stay open until the run has ended. With that place
  // free, the tool's first connection would complete and the "no connection" message would not
  // come.
  int filler = tk::tcp_connect(port, kWaitMs);
  ASSERT_GE(filler, 0);
  expect_run(qf_run({"get", "127.0.0.1", std::to_string(port), "scores", "--timeout", "300"}), 3,
             "", "qf: time-out: no connection to 127.0.0.1 within 300 ms\n");
  tk::close_fd(filler);
}

TEST(QfTool, AClosedConnectionExitsFour) {
  FakeServer server;
  ASSERT_TRUE(server.listening());
  // The fake has to act while qf_run blocks this thread. It accepts both connections before it
  // closes the request side, so the tool sees a connection lost while waiting for its reply, not
  // one refused while connecting.
  std::thread closer([&] {
    if (server.accept_pair(kWaitMs)) server.close_request();
  });
  expect_run(qf_run({"get", "127.0.0.1", std::to_string(server.port()), "scores"}), 4, "",
             "qf: connection closed by the server\n");
  // The thread uses server by reference and must end before server goes; destroying a std::thread
  // that is still joinable would also end the whole test program.
  closer.join();
}

// The size is checked before connecting: no connection is made, and with no server
// listening the message is still about the size.
TEST(QfTool, ARequestOverTheLimitIsRefusedBeforeConnecting) {
  // Ten bytes of opening, 2100 of text and two of closing make 2112 bytes. With the ten of the
  // header line that is a request of 2122 bytes, over the default limit of 2048.
  const std::string body = "{\"blob\": \"" + std::string(2100, 'x') + "\"}";
  const std::string size = std::to_string(10 + body.size());  // "POST echo\n" and the body
  const std::string message =
      "qf: request too long: " + size + " bytes, over the limit of " +
      std::to_string(qf::QF_REQUEST_SIZE) + " (see --max-request)\n";
  {
    FakeServer server;
    ASSERT_TRUE(server.listening());
    expect_run(qf_run({"post", "127.0.0.1", std::to_string(server.port()), "echo", body}), 2, "",
               message);
    // Asked once the tool has ended: a connection it had made, even one closed since, would still
    // sit in the listen queue and be accepted here, so a false result means that none was made.
    EXPECT_FALSE(server.accept_pair(200));  // not even a connection
  }
  // With nobody on the port, a tool that connected first would exit with 4; the expected status 2
  // fixes the order of the two checks.
  int nobody = tk::free_tcp_port_pair();
  expect_run(qf_run({"post", "127.0.0.1", std::to_string(nobody), "echo", body}), 2, "", message);
  const std::string resource(3000, 'r');
  // A request without a body is measured too: "GET " is 4 bytes, the resource 3000 and the line
  // feed 1, hence 3005 against the limit of 2000.
  expect_run(qf_run({"get", "127.0.0.1", std::to_string(nobody), resource, "--max-request", "2000"}),
             2, "", "qf: request too long: 3005 bytes, over the limit of 2000 (see --max-request)\n");
}

// A request of exactly the limit goes out, and so does a longer one under a raised limit.
TEST(QfTool, ARequestUpToTheLimitIsSentWhole) {
  struct Case {
    size_t body_size;
    std::vector<std::string> extra;
  };
  // The limit covers the header line and the body together, so the bodies are sized from it: 2038
  // + 10 = 2048, then 3000 + 10 = 3010, each exactly at its limit. The last, 65536 + 10 = 65546
  // bytes, lies below 70000 and is far larger than the default.
  const Case cases[] = {
      {qf::QF_REQUEST_SIZE - 10, {}},           // "POST echo\n" and the body: the default limit
      {3000, {"--max-request", "3010"}},        // exactly the raised limit
      {64 * 1024, {"--max-request=70000"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body_size);
    FakeServer server;
    ASSERT_TRUE(server.listening());
    // Seven bytes before the x's and two after them make the 9 taken off; for 2038 bytes that
    // leaves 2029 x's. The text already has one space after its colon, as the tool lays bodies
    // out, so its size does not change on the way.
    const std::string body = "{\"b\": \"" + std::string(k.body_size - 9, 'x') + "\"}";
    ASSERT_EQ(body.size(), k.body_size);
    std::string received;
    std::thread fake([&] {
      if (!server.accept_pair(kWaitMs)) return;
      // The exact count is waited for because a body has no line feed at its end to stop at. The
      // reply goes out only afterwards, so the tool cannot be answered before its whole request
      // has arrived.
      received = tk::recv_exact(server.request_fd(), 10 + body.size(), kWaitMs);
      tk::send_all(server.request_fd(), "{\"etat\": \"ok\"}\n");
    });
    std::vector<std::string> args = {"post", "127.0.0.1", std::to_string(server.port()), "echo",
                                     body};
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    expect_run(qf_run(args), 0, "{\"etat\": \"ok\"}\n", "");
    // Joined before received is read: the fake's thread writes it, and the join is what makes the
    // text complete and visible here.
    fake.join();
    EXPECT_EQ(received, "POST echo\n" + body);
  }
}

TEST(QfTool, SendsThePairingLineOnTheNotificationConnection) {
  FakeServer server;
  ASSERT_TRUE(server.listening());
  std::string line, expected;
  std::thread fake([&] {
    if (!server.accept_pair(kWaitMs)) return;
    // The line is compared with the port the fake itself sees as the peer of the request
    // connection. That port is how the notification connection tells which request connection it
    // belongs to.
    line = server.pair_line();
    expected = std::string(qf::QF_PAIR_KEYWORD) + " " +
               std::to_string(server.request_peer_port()) + "\n";
    // The request is read before the answer goes out, so the tool is in its wait for a reply when
    // "{}" arrives.
    tk::recv_until(server.request_fd(), "\n", 1, kWaitMs);
    tk::send_all(server.request_fd(), "{}\n");
  });
  expect_run(qf_run({"get", "127.0.0.1", std::to_string(server.port()), "scores"}), 0, "{}\n", "");
  fake.join();
  EXPECT_EQ(line, expected);
  // Rules out a match on -1 in place of a port, which would say nothing about the two connections
  // being tied together.
  EXPECT_NE(expected, std::string(qf::QF_PAIR_KEYWORD) + " -1\n");
}

// A stand-in server whose reply holds a NUL byte: the whole line is printed, and an
// error reply stays an error reply whatever comes before its "statut" member.
TEST(QfTool, ANulInsideAReplyNeitherCutsItNorHidesAnError) {
  using namespace std::string_literals;
  struct Case {
    std::string line;
    int status;
    std::string err;
  };
  // The s suffix makes a std::string of the literal's full length; taken as a plain C string it
  // would end at the NUL. The escape \0 reads up to three octal digits, so the character after it
  // must not be one: here it is the letter b.
  const std::string error_line = "{\"x\": \"a\0b\", \"statut\": \"400\", \"message\": \"Bad Request\"}"s;
  // In both cases the whole line goes to standard output. The first has its "statut" after the NUL
  // and must still count as an error reply, status 1; the second has no such member and is
  // reported as malformed, status 4.
  const Case cases[] = {
      {error_line, 1, "qf: error reply: " + error_line + "\n"},
      {"{\"etat\": \"ok\0\"}"s, 4, "qf: malformed reply from the server\n"},
  };
  for (const auto& k : cases) {
    // PrintToString writes the NUL as an escape, so a failure shows which line was tried; the raw
    // text could be cut at that byte.
    SCOPED_TRACE(testing::PrintToString(k.line));
    FakeServer server;
    ASSERT_TRUE(server.listening());
    std::thread fake([&] {
      if (!server.accept_pair(kWaitMs)) return;
      // Waits for the closing brace and not for a line feed: a POST's body is sent with none after
      // it.
      tk::recv_until(server.request_fd(), "}", 1, kWaitMs);
      tk::send_all(server.request_fd(), k.line + "\n");
    });
    expect_run(qf_run({"post", "127.0.0.1", std::to_string(server.port()), "r", "{\"n\": 1}"}),
               k.status, k.line + "\n", k.err);
    fake.join();
  }
}

TEST(QfTool, ListenPrintsNotificationsAsTheyCome) {
  InProcessServer server;
  ASSERT_TRUE(server.ready);
  // Identifiers are given in order from 0, so the count before the tool starts is the identifier
  // its client will get. This holds as long as no other client is registered meanwhile.
  int before = qf::get_number_client();
  tk::ProcessResult result;
  std::thread tool([&] {
    result = qf_run({"listen", "127.0.0.1", std::to_string(server.port), "--count", "2",
                     "--timeout", std::to_string(kWaitMs)});
  });
  // The tool's client is the next one registered in this process.
  bool joined = tk::wait_until([&] { return qf::get_client(before) != nullptr; }, kWaitMs);
  // A client that never registered must not end the test here: leaving while tool is still
  // joinable would end the whole test program. The sends are skipped instead, the thread is joined
  // below and only then is joined asserted.
  if (joined) {
    for (int seq = 0; seq < 2; ++seq) {
      qf::JsonEncoder e;
      qf::ini_encoder(&e);
      qf::add_integer(&e, "seq", seq);
      EXPECT_EQ(qf::notify_client(qf::get_client(before), "POST", "tick", &e), 1);
      // The encoder is made and emptied within each round, so the second notification holds its
      // own "seq" alone and no fragment of the first.
      qf::clean_json_encoder(&e);
    }
  }
  tool.join();
  ASSERT_TRUE(joined);
  expect_run(result, 0, "POST tick\n{\"seq\": 0}\nPOST tick\n{\"seq\": 1}\n", "");
}

// The server closing after at least one notification is a normal end; before any, a
// failure.
TEST(QfTool, ListenEndsWhenTheServerCloses) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> pushed;
    std::vector<std::string> options;
    int status;
    std::string out, err;
  };
  const std::string bye = "POST chat\n{\"text\": \"bye\"}\n";
  const std::string nul = "POST chat\n{\"text\": \"b\0e\"}\n"s;
  // The first case asks for 5 notifications and gets one before the close: still status 0, since
  // something came. With nothing pushed the same close gives 4. In the last, the count of 2 is
  // reached, so the tool may end by itself or see the close, with the same result.
  const Case cases[] = {
      {{bye}, {"--count", "5"}, 0, bye, ""},
      {{bye, nul}, {}, 0, bye + nul, ""},  // printed whole, NUL byte included
      {{}, {}, 4, "", "qf: connection closed by the server\n"},
      {{bye, bye}, {"--count", "2", "--timeout", std::to_string(kWaitMs)}, 0, bye + bye, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.options));
    FakeServer server;
    ASSERT_TRUE(server.listening());
    std::thread pusher([&] {
      if (!server.accept_pair(kWaitMs)) return;
      for (const auto& n : k.pushed) tk::send_all(server.notification_fd(), n);
      // Only the notification side is closed, after the pushes: bytes sent before a close are
      // still delivered, so the tool reads them first and finds the end afterwards.
      server.close_notification();
    });
    std::vector<std::string> args = {"listen", "127.0.0.1", std::to_string(server.port())};
    args.insert(args.end(), k.options.begin(), k.options.end());
    expect_run(qf_run(args), k.status, k.out, k.err);
    pusher.join();
  }
}

}  // namespace

// ---- qf shell against a stand-in server ----

namespace shell {

// Gives the commands as the tool's standard input, which is then no terminal: the outputs expected
// below hold no prompt and no echo of what was typed. The input ends after the last line, which
// starts the session's last moment.
tk::ProcessResult run_shell(int port, const std::string& input,
                            std::vector<std::string> options = {}) {
  std::vector<std::string> args = {kQf, "shell", "127.0.0.1", std::to_string(port)};
  args.insert(args.end(), options.begin(), options.end());
  return tk::run_process(args, "/", kRunMs, input);
}

}  // namespace shell

// The fake checks the order of the exchange from the server's side, while the test checks what the
// shell prints. Both commands are in the input from the start, so it is the shell alone that holds
// the second one back.
TEST(QfShell, SendsOneRequestAtATimeAndPrintsEveryLineAsItComes) {
  FakeServer server;
  ASSERT_TRUE(server.listening());
  std::string first, early, second;
  std::thread fake([&] {
    if (!server.accept_pair(kWaitMs)) return;
    first = tk::recv_until(server.request_fd(), "}", 1, kWaitMs);
    early = tk::recv_all(server.request_fd(), 300);  // nothing before the reply
    // A handler's reply and the error reply after it: two lines for one request.
    tk::send_all(server.request_fd(), "{\"a\": 1}\n" + kBadRequest + "\n");
    second = tk::recv_until(server.request_fd(), "\n", 1, kWaitMs);
    // The notification goes out before the last reply, so the session is still waiting for an
    // answer when it comes and has no reason to end yet.
    tk::send_all(server.notification_fd(), "POST tick\n{\"seq\": 1}\n");
    tk::send_all(server.request_fd(), "{\"top\": 42}\n");
    // Keeps the connections open until the shell leaves by itself; a fake that closed first would
    // turn the end of the session into status 4.
    tk::wait_closed(server.request_fd(), kWaitMs);
  });
  auto r = shell::run_shell(server.port(), "post echo {\"n\": 1}\nget scores\n");
  fake.join();
  EXPECT_EQ(first, "POST echo\n{\"n\": 1}");
  EXPECT_EQ(early, "");
  EXPECT_EQ(second, "GET scores\n");
  EXPECT_EQ(r.status, 1);  // the error reply is the worst outcome
  EXPECT_EQ(r.err, "");
  // Replies and notifications travel on two connections, so their order relative to each other is
  // not fixed. They are split by their "! " mark and compared apart, which keeps the order within
  // each kind.
  auto o = tk::split_shell_output(r.out);
  EXPECT_EQ(o.replies,
            (std::vector<std::string>{"{\"a\": 1}", "(error) " + kBadRequest, "{\"top\": 42}"}));
  EXPECT_EQ(o.notes, (std::vector<std::string>{"! POST tick", "! {\"seq\": 1}"}));
}

TEST(QfShell, AReplyThatDoesNotComeInTimeLetsTheNextRequestGo) {
  FakeServer server;
  ASSERT_TRUE(server.listening());
  std::string requests;
  std::thread fake([&] {
    if (!server.accept_pair(kWaitMs)) return;
    // Two line feeds are waited for before anything is answered, so the second request can come
    // only because the shell gave up on the first after 300 ms.
    requests = tk::recv_until(server.request_fd(), "\n", 2, kWaitMs);
    tk::send_all(server.request_fd(), "{\"late\": 1}\n{\"second\": 2}\n");
    tk::wait_closed(server.request_fd(), kWaitMs);
  });
  auto r = shell::run_shell(server.port(), "get slow\nget next\n", {"--timeout", "300"});
  fake.join();
  EXPECT_EQ(requests, "GET slow\nGET next\n");
  // The late reply is still printed, ahead of the second one, and the time-out is told once.
  // Status 3 stays although the last request was answered.
  expect_run(r, 3, "{\"late\": 1}\n{\"second\": 2}\n", "qf: time-out: no reply within 300 ms\n");
}

TEST(QfShell, CommandsItCannotSendAreReportedAndTheSessionGoesOn) {
  FakeServer server;
  ASSERT_TRUE(server.listening());
  std::string received;
  std::thread fake([&] {
    if (!server.accept_pair(kWaitMs)) return;
    received = tk::recv_until(server.request_fd(), "\n", 1, kWaitMs);
    tk::send_all(server.request_fd(), "{}\n");
    // Reads on until the shell closes, so a request wrongly sent after "GET ok", such as the one
    // behind quit, would be added here and fail the comparison below.
    received += tk::recv_all(server.request_fd(), kWaitMs);  // until qf closes
  });
  // Makes the one command refused for its size: 7 bytes of header, 9 of framing and 3000 of text
  // are 3016, over 2048.
  const std::string blob(3000, 'x');
  const std::string input = "bogus\npost r\nget\nget a b\n\n   \npost r {\"b\": \"" + blob +
                            "\"}\nget ok\nquit\nget after-quit\n";
  auto r = shell::run_shell(server.port(), input);
  fake.join();
  EXPECT_EQ(received, "GET ok\n");
  // Five commands are refused, with a line each, and the blank lines pass in silence. The request
  // that worked does not lower the status, which stays at 2.
  expect_run(r, 2, "{}\n",
             "qf: unknown command 'bogus' (try help)\n"
             "qf: usage: post RESOURCE JSON\n"
             "qf: usage: get RESOURCE\n"
             "qf: usage: get RESOURCE\n"
             "qf: request too long: " +
                 std::to_string(7 + 9 + blob.size()) +  // "POST r\n" and the body
                 " bytes, over the limit of " + std::to_string(qf::QF_REQUEST_SIZE) +
                 " (see --max-request)\n");
}

TEST(QfShell, HelpListsTheCommands) {
  FakeServer server;
  ASSERT_TRUE(server.listening());
  // The fake accepts and returns, but the connections stay open in server, which outlives the run,
  // so the shell does not see its server leave and ends with 0.
  std::thread fake([&] { server.accept_pair(kWaitMs); });
  auto r = shell::run_shell(server.port(), "help\n");
  fake.join();
  EXPECT_EQ(r.status, 0);
  for (const char* part : {"post RESOURCE JSON", "get RESOURCE", "help", "quit", "\"! \""}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
}

// The server closing ends the session with status 4, whether a reply is awaited or the
// session is in its last moment after the input has ended.
TEST(QfShell, TheServerClosingEndsTheSessionWithFour) {
  struct Case {
    std::string input;
    std::vector<std::string> options;
    bool reply_first;
  };
  // In the first case the close comes while a reply is awaited, and "get b" is not tried. In the
  // second the reply came and the input has ended: only the linger time of 10 seconds keeps the
  // session open, long enough to notice the close.
  const Case cases[] = {
      {"get a\nget b\n", {}, false},
      {"get a\n", {"--linger", std::to_string(kWaitMs)}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.input);
    FakeServer server;
    ASSERT_TRUE(server.listening());
    std::thread fake([&] {
      if (!server.accept_pair(kWaitMs)) return;
      tk::recv_until(server.request_fd(), "\n", 1, kWaitMs);
      if (k.reply_first) tk::send_all(server.request_fd(), "{\"bye\": 1}\n");
      // Both sides are closed: losing the notification side alone does not end a shell, and its
      // requests go on.
      server.close_request();
      server.close_notification();
    });
    auto r = shell::run_shell(server.port(), k.input, k.options);
    fake.join();
    expect_run(r, 4, k.reply_first ? "{\"bye\": 1}\n" : "", "qf: connection closed by the server\n");
  }
}

TEST(QfShell, NotificationsAreMarkedAndPrintedWholeUntilTheLastMoment) {
  using namespace std::string_literals;
  FakeServer server;
  ASSERT_TRUE(server.listening());
  std::thread fake([&] {
    if (!server.accept_pair(kWaitMs)) return;
    tk::recv_until(server.request_fd(), "\n", 1, kWaitMs);
    tk::send_all(server.request_fd(), "{\"etat\": \"ok\"}\n");
    // After the last reply, within the session's last moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tk::send_all(server.notification_fd(), "POST say\n{\"text\": \"a\0b\"}\n"s);
    tk::wait_closed(server.request_fd(), kWaitMs);
  });
  // A linger of 5 seconds leaves ample room for the notification, sent about 100 ms after the
  // reply. That gap also makes the order on standard output sure enough to compare the text whole,
  // reply first.
  auto r = shell::run_shell(server.port(), "get x\n", {"--linger", std::to_string(kWaitMs / 2)});
  fake.join();
  expect_run(r, 0, "{\"etat\": \"ok\"}\n! POST say\n! {\"text\": \"a\0b\"}\n"s, "");
}

// When notifications can no longer be read, the shell says why once and requests go on.
TEST(QfShell, ANotificationSideThatEndsIsSaidOnceAndRequestsGoOn) {
  struct Case {
    const char* what;
    // Called by the fake right after it has accepted, before it reads the request, so the exchange
    // that follows runs with the notification side already ended or spoiled.
    std::function<void(FakeServer&)> end_notifications;
    std::string said;
  };
  const Case cases[] = {
      {"closed alone", [](FakeServer& s) { s.close_notification(); },
       "qf: the server closed the notification connection; requests still go on\n"},
      {"a line over the limit",
       [](FakeServer& s) {
         // The second line is 16 bytes longer than QF_CLIENT_MAX_MESSAGE, so it cannot be taken as
         // one message. The connection itself stays open, which is why the reason told differs
         // from that of the first case.
         tk::send_all(s.notification_fd(),
                      "POST big\n" + std::string(qf::QF_CLIENT_MAX_MESSAGE + 16, 'x') + "\n");
       },
       "qf: notifications can no longer be read (a message over the size limit, or no "
       "memory); requests still go on\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    ASSERT_TRUE(server.listening());
    std::string requests;
    std::thread fake([&] {
      if (!server.accept_pair(kWaitMs)) return;
      c.end_notifications(server);
      requests = tk::recv_until(server.request_fd(), "\n", 1, kWaitMs);
      tk::send_all(server.request_fd(), "{\"one\": 1}\n");
      tk::wait_closed(server.request_fd(), kWaitMs);
    });
    // The session lasts past the grace the shell gives a notification side that ended.
    auto r = shell::run_shell(server.port(), "get a\n", {"--linger", "2000"});
    fake.join();
    EXPECT_EQ(requests, "GET a\n");
    // Status 0: losing the notifications is told on standard error but is not counted as a
    // failure, since the request was answered.
    expect_run(r, 0, "{\"one\": 1}\n", c.said);
  }
}

// ---- qf shell on a terminal ----

// qf shell in a pseudo-terminal: what a person at a terminal sees and types.
class TerminalSession {
 public:
  // home: the HOME of the session, "" to keep the test's.
  explicit TerminalSession(int port, const std::string& home = "") {
    // forkpty makes the terminal pair and forks: the child gets the terminal as its standard
    // input, output and error, and this process keeps the master side, through which it types and
    // reads the screen. The null arguments leave the terminal's name, modes and size at their
    // defaults.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    // Child's side. HOME is changed here, after the fork, so the test's own environment stays as
    // it is. When the exec fails, _exit leaves with 127 without running the exit handlers and
    // buffers copied from the test program.
    if (pid_ == 0) {
      if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
      std::string p = std::to_string(port);
      ::execl(kQf.c_str(), kQf.c_str(), "shell", "127.0.0.1", p.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TerminalSession() {
    // A child that wait_exit has not collected is killed and waited for, so that a failed
    // assertion leaves neither a running shell nor a zombie. Once collected, pid_ is -1 and
    // nothing is signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    tk::close_fd(master_);
  }
  // The object owns a process and a descriptor; a copy would kill the one and close the other a
  // second time.
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  bool started() const { return pid_ > 0 && master_ >= 0; }
  void type(const std::string& keys) const {
    for (size_t done = 0; done < keys.size();) {
      // A write may take only part of the keys, so the rest is offered again. On an error it
      // returns silently, and the caller's next wait for the screen is what fails.
      ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // True once the screen so far holds `part` (after the last match), within the wait.
  bool wait_screen(const std::string& part) {
    // One deadline for the whole call: the time left is computed again at each turn, so output
    // that trickles in without the wanted text cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      // The search starts after the last match and runs over all the text gathered since, so a
      // text split between two reads is still found. Waiting twice for the same prompt therefore
      // needs two prompts on the screen.
      size_t at = screen_.find(part, seen_);
      if (at != std::string::npos) {
        seen_ = at + part.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buffer[4096];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      // On Linux a read from the master fails once the shell has gone and its last output has been
      // read, so the end of the shell also ends the wait here.
      if (n <= 0) return false;
      screen_.append(buffer, static_cast<size_t>(n));
    }
  }
  const std::string& screen() const { return screen_; }
  int wait_exit() {
    int status = 0;
    // Polls with WNOHANG, since a plain waitpid could block for good on a shell that does not end.
    // A result of -1 means that it was still running at the bound or was ended by a signal.
    bool ended = tk::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kWaitMs);
    if (!ended) return -1;
    // The process has been collected and its number may be given to another one, so the destructor
    // must no longer signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
  size_t seen_ = 0;
};

TEST(QfShellTerminal, ShowsAPromptKeepsAHistoryAndPrintsNotificationsAboveIt) {
#ifndef QF_SHELL_EDITS
  // GTEST_SKIP returns from the test, so in a build without line editing the rest is compiled but
  // not run.
  GTEST_SKIP() << "qf was built without libedit (libedit-dev): no prompt to test";
#endif
  FakeServer server;
  ASSERT_TRUE(server.listening());
  TerminalSession term(server.port());
  ASSERT_TRUE(term.started());
  // Accepted on the test's own thread: the shell is a separate process already running, so nothing
  // here blocks it and no fake thread is needed.
  ASSERT_TRUE(server.accept_pair(kWaitMs));
  const std::string prompt = "127.0.0.1:" + std::to_string(server.port()) + "> ";
  ASSERT_TRUE(term.wait_screen(prompt)) << term.screen();
  term.type("get scores\n");
  EXPECT_EQ(tk::recv_until(server.request_fd(), "\n", 1, kWaitMs), "GET scores\n");
  ASSERT_TRUE(tk::send_all(server.request_fd(), "{\"top\": 42}\n"));
  ASSERT_TRUE(term.wait_screen("{\"top\": 42}")) << term.screen();
  // The prompt is awaited after the reply and before more is typed: it shows that the shell is
  // reading a line again, and it moves the search past this prompt so that a later wait finds a
  // new one.
  ASSERT_TRUE(term.wait_screen(prompt)) << term.screen();
  // A notification while a line is half typed: printed, then the prompt and the line.
  term.type("get sc");
  ASSERT_TRUE(term.wait_screen("get sc")) << term.screen();
  ASSERT_TRUE(tk::send_all(server.notification_fd(), "POST tick\n{\"seq\": 1}\n"));
  ASSERT_TRUE(term.wait_screen("! POST tick")) << term.screen();
  // The prompt and the half-typed text must appear joined, after the notification: this is the
  // line drawn again, not the one echoed before.
  ASSERT_TRUE(term.wait_screen(prompt + "get sc")) << term.screen();
  term.type("\x15");      // clear the line
  // Escape, "[" and "A" are what a terminal sends for the up arrow. The line had to be cleared
  // first, so that what is sent can come from the history alone.
  term.type("\x1b[A\n");  // the previous line from the history, sent again
  EXPECT_EQ(tk::recv_until(server.request_fd(), "\n", 1, kWaitMs), "GET scores\n");
  ASSERT_TRUE(tk::send_all(server.request_fd(), "{\"top\": 43}\n"));
  ASSERT_TRUE(term.wait_screen("{\"top\": 43}")) << term.screen();
  ASSERT_TRUE(term.wait_screen(prompt)) << term.screen();
  // Ctrl-D counts as the end of the input only on an empty line, hence the wait for a fresh prompt
  // just before.
  term.type("\x04");  // end of input
  EXPECT_EQ(term.wait_exit(), 0) << term.screen();
}

// ---- Habits of the command-line tools people know ----

namespace habits {

// The first line of the VERSION file without its line end, or "" when the file cannot be opened or
// read. Callers must check for "", which would otherwise be compared as if it were a version.
std::string version_file() {
  FILE* f = std::fopen(QF_SOURCE_DIR "/VERSION", "r");
  char line[64] = {};
  if (f != nullptr) {
    if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
    std::fclose(f);
  }
  std::string v(line);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
  return v;
}

bool is_root() { return ::geteuid() == 0; }

// The path of a program on PATH, "" when there is none.
std::string program(const std::string& name) {
  // The shell's own "command -v" prints where the program is found and fails when it is not, so a
  // missing program gives "" and the caller can skip its test.
  auto r = tk::run_process({"/bin/sh", "-c", "command -v " + name}, "/", kRunMs);
  std::string path = r.status == 0 ? r.out : "";
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// A stand-in server that answers one request with `reply` and keeps what it received.
struct OneReply {
  // Declared before the thread that uses it, and so destroyed after it. The thread holds this, so
  // the object has to stay where it was made.
  FakeServer server;
  std::string received;
  std::thread fake;
  // request_lines is the number of line feeds to wait for. One is right for a POST too, since its
  // header ends with one and its body with none.
  explicit OneReply(std::string reply, size_t request_lines = 1) {
    fake = std::thread([this, reply, request_lines] {
      if (!server.accept_pair(kWaitMs)) return;
      received = tk::recv_until(server.request_fd(), "\n", static_cast<int>(request_lines), kWaitMs);
      // A POST's body has no line feed after it: take what follows the header too.
      received += tk::recv_all(server.request_fd(), 300);
      tk::send_all(server.request_fd(), reply + "\n");
      tk::wait_closed(server.request_fd(), kWaitMs);
    });
  }
  ~OneReply() {
    // Joins if the test has not done so, as when an assertion left early. A test that reads
    // received joins fake itself first, because the thread is still writing it until then.
    if (fake.joinable()) fake.join();
  }
  std::string port() const { return std::to_string(server.port()); }
};

}  // namespace habits

TEST(QfHabits, VersionAndHelpCommands) {
  const std::string version = "qf (quillfeathers) " + habits::version_file() + "\n";
  ASSERT_NE(habits::version_file(), "");
  expect_run(qf_run({"--version"}), 0, version, "");
  expect_run(qf_run({"version"}), 0, version, "");
  auto full = qf_run({"help"});
  EXPECT_EQ(full.status, 0);
  // Compares whole pages, so the two ways of asking for the general help cannot drift apart.
  EXPECT_EQ(full.out, qf_run({"--help"}).out);
  EXPECT_EQ(full.out.rfind("Usage: qf COMMAND", 0), 0u);
  for (const char* command : {"discover", "post", "get", "listen", "shell", "help", "version"}) {
    SCOPED_TRACE(command);
    auto one = qf_run({"help", command});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(one.out.rfind(std::string("Usage: qf ") + command, 0), 0u) << one.out;
    // Three ways to the same page: "qf help get", "qf get --help" and "qf get -h". This also holds
    // for help and version, which are commands like the others here.
    EXPECT_EQ(qf_run({command, "--help"}).out, one.out);
    EXPECT_EQ(qf_run({command, "-h"}).out, one.out);
  }
  auto post = qf_run({"help", "post"});
  // Words for the limits that the tool sets on a body, together with the option that goes round
  // them and the "offset" its refusals name. They are looked for one by one, so the wording around
  // them is free.
  for (const char* rule : {"objects", "arrays of scalars", "null", "escapes", "--raw", "offset"}) {
    EXPECT_NE(post.out.find(rule), std::string::npos) << rule;
  }
}

// -h and --help are help right after qf or the command name only; elsewhere an error that
// tells of --host, unless they are an option's value or post's body.
TEST(QfHabits, HelpFlagsInEachPosition) {
  const std::string not_help = " means help only right after qf or the command name (qf ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;  // "" for help on standard output
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help", "get"}, 0, ""},
      {{"get", "-h"}, 0, ""},
      {{"get", "-h", "127.0.0.1", "-p", "18642", "players"}, 2, "-h" + not_help + "get --help)"},
      {{"get", "127.0.0.1", "9000", "players", "-h"}, 2, "--host HOST"},
      {{"listen", "--help", "--count", "1"}, 2, "--help" + not_help + "listen --help)"},
      {{"shell", "127.0.0.1", "-h"}, 2, "the host is given with --host HOST"},
      // post's body: a body like any other, refused here as no object.
      {{"post", "127.0.0.1", "9000", "say", "-h"}, 2,
       "qf: body refused at offset 0: a body is one JSON object"},
      {{"post", "say", "--help"}, 2, "qf: body refused at offset 0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.args));
    auto r = qf_run(k.args);
    EXPECT_EQ(r.status, k.status);
    // An empty err_part stands for help: the page on standard output and nothing on standard
    // error. Otherwise it is the reverse, and only the given part of the message is compared.
    if (k.err_part.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind("Usage: qf ", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(k.err_part), std::string::npos) << r.err;
    }
  }
}

// --host and --port, or HOST PORT; names resolve; --host defaults to 127.0.0.1.
TEST(QfHabits, HostAndPortOptionsAndHostNames) {
  InProcessServer server;
  ASSERT_TRUE(server.ready);
  const std::string p = std::to_string(server.port);
  // Options may stand before or after the resource, with their value as the next argument or after
  // "=". Every form must reach the same handler and print the same line.
  const std::vector<std::vector<std::string>> forms = {
      {"get", "--host", "127.0.0.1", "--port", p, "scores"},
      {"get", "scores", "--host=localhost", "--port=" + p},
      {"get", "--port", p, "scores"},  // the default host
      {"get", "localhost", p, "scores"},
  };
  for (const auto& args : forms) {
    SCOPED_TRACE(testing::PrintToString(args));
    expect_run(qf_run(args), 0, "{\"top\": 42}\n", "");
  }
  expect_run(qf_run({"post", "--port", p, "echo", "{\"n\":12}"}), 0, "{\"got\": 12}\n", "");
}

// A name of the hosts file, in a mount namespace of the test's own where that file says
// so: the tool resolves it as any other program does.
TEST(QfHabits, AHostNameFromTheHostsFileResolves) {
  // Mounting over a system file needs root; a user without that right skips the test instead of
  // failing it.
  if (!habits::is_root()) GTEST_SKIP() << "not root: cannot make a mount namespace for a hosts file";
  const std::string unshare = habits::program("unshare");
  if (unshare.empty()) GTEST_SKIP() << "no unshare program (util-linux)";
  InProcessServer server;
  ASSERT_TRUE(server.ready);
  tk::TempDir dir;
  dir.write("hosts", "127.0.0.1 qf-test-server.example\n");
  const std::string script = "mount --bind " + dir.file("hosts") + " /etc/hosts && exec " + kQf +
                             " get --host qf-test-server.example --port " +
                             std::to_string(server.port) + " scores";
  auto r = tk::run_process({unshare, "-m", "--propagation", "private", "/bin/sh", "-c", script},
                           "/", kRunMs);
  // Some machines, such as containers, deny the mount even to root. A failure that speaks of mount
  // is taken as that and skipped; another failure goes on to the check.
  if (r.status != 0 && r.err.find("mount") != std::string::npos) {
    GTEST_SKIP() << "this machine refuses a mount namespace: " << r.err;
  }
  expect_run(r, 0, "{\"top\": 42}\n", "");
}

// What goes out for each body, or the local refusal; nothing is sent on a refusal.
TEST(QfHabits, BodiesAreLaidOutForTheReaderOrRefusedWithTheirOffset) {
  struct Case {
    std::string body;
    std::string sent;     // "" when refused
    std::string refusal;  // after "qf: body refused at offset "
  };
  // Offsets count bytes of the body as given, from 0. In {"a":01} the zero at 5 is already a whole
  // number, so the 1 at 6 is what is refused, where a comma or a brace was expected. The accepted
  // bodies come out with one space after each colon and comma and none elsewhere, except inside
  // strings.
  const Case cases[] = {
      {R"({"age":3,"name":"x"})", R"({"age": 3, "name": "x"})", ""},
      {R"({"age": 3, "name": "x"})", R"({"age": 3, "name": "x"})", ""},
      {"{\n  \"a\" :\t1 ,\r\n \"b\":true}", R"({"a": 1, "b": true})", ""},
      {R"({"p":{"q":{"r":-1.5e3}},"s":false})", R"({"p": {"q": {"r": -1.5e3}}, "s": false})", ""},
      {R"({"l":[1,"two",true],"e":[],"o":{}})", R"({"l": [1, "two", true], "e": [], "o": {}})", ""},
      {"{}", "{}", ""},
      {"  {\"a\":1}  ", R"({"a": 1})", ""},
      {R"({"a":"x\"y"})", "", "7: an escape (\\) inside a string: the server's reader decodes none"},
      {R"({"a":null})", "", "5: null: the server's reader has no null value"},
      {R"({"a":[[1]]})", "", "6: an array inside an array"},
      {R"({"a":[{"b":1}]})", "", "6: an object inside an array"},
      {R"({"a":"x}y"})", "", "7: a '}' inside a string"},
      {R"({"a[":1})", "", "3: a '[' inside a string"},
      {R"([1,2])", "", "0: a body is one JSON object, beginning with '{'"},
      {"hello", "", "0: a body is one JSON object, beginning with '{'"},
      {R"({"a":1} x)", "", "8: text after the end of the object"},
      {R"({"a":1)", "", "6: the object is not closed"},
      {R"({"a" 1})", "", "5: ':' expected after the key"},
      {R"({a:1})", "", "1: a key, in double quotes, expected"},
      {R"({"a":01})", "", "6: ',' or '}' expected"},
      {R"({"a":tru})", "", "5: a value expected"},
      {"{\"a\":\"x\ty\"}", "", "7: a control byte inside a string"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    // An empty refusal marks a body that must go out; the case then ends with continue, and the
    // code after it deals with refused bodies alone.
    if (k.refusal.empty()) {
      habits::OneReply fake("{\"etat\": \"ok\"}");
      ASSERT_TRUE(fake.server.listening());
      expect_run(qf_run({"post", "--port", fake.port(), "echo", k.body}), 0,
                 "{\"etat\": \"ok\"}\n", "");
      fake.fake.join();
      EXPECT_EQ(fake.received, "POST echo\n" + k.sent);
      continue;
    }
    FakeServer server;
    ASSERT_TRUE(server.listening());
    auto r = qf_run({"post", "--port", std::to_string(server.port()), "echo", k.body});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Compared as a prefix, so the table pins the offset and the reason. The end of the message is
    // checked apart on the next line.
    EXPECT_EQ(r.err.rfind("qf: body refused at offset " + k.refusal, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("; nothing sent (see qf help post, or --raw)\n"), std::string::npos);
    EXPECT_FALSE(server.accept_pair(200));  // not even a connection
  }
}

// --raw sends the text as it stands; the size is that of the text laid out.
TEST(QfHabits, RawBodiesAndTheSizeAfterTheLayout) {
  {
    habits::OneReply fake(kBadRequest);
    ASSERT_TRUE(fake.server.listening());
    // The body holds null, which is refused without --raw; here it must arrive byte for byte, with
    // no space added after the colon. The reply is an error reply, hence status 1, as for any
    // other body.
    auto r = qf_run({"post", "--port", fake.port(), "echo", "{\"a\":null}", "--raw"});
    EXPECT_EQ(r.status, 1);
    fake.fake.join();
    EXPECT_EQ(fake.received, "POST echo\n{\"a\":null}");
  }
  // 30 members: laid out, one more byte for each ':' and each ','.
  std::string compact = "{";
  // Each member takes 6 bytes, so the compact text is 2 + 30 * 6 + 29 = 211 bytes. Keys repeat
  // after k9, which keeps the members the same length.
  for (int i = 0; i < 30; ++i) compact += std::string(i ? "," : "") + "\"k" + std::to_string(i % 10) + "\":1";
  compact += "}";
  const size_t laid_out = compact.size() + 30 + 29;
  // With the numbers: the limit is 231. The compact request would be 221 bytes and fit, while the
  // one laid out is 10 + 270 = 280 and must be refused, so the test tells which of the two is
  // measured.
  const int limit = static_cast<int>(10 + compact.size() + 10);  // the compact text would fit
  // Nothing is expected to listen on port 1, and nothing needs to: the size is checked before any
  // connection, as the status 2 shows.
  expect_run(qf_run({"post", "--port", "1", "echo", compact, "--max-request",
                     std::to_string(limit)}),
             2, "",
             "qf: request too long: " + std::to_string(10 + laid_out) +
                 " bytes, over the limit of " + std::to_string(limit) + " (see --max-request)\n");
}

// --json: one JSON object per line, read back by Python's json.
TEST(QfHabits, JsonOutputIsOneObjectPerLine) {
  const std::string python = habits::program("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  FakeServer server;
  ASSERT_TRUE(server.listening());
  std::thread fake([&] {
    if (!server.accept_pair(kWaitMs)) return;
    tk::recv_until(server.request_fd(), "\n", 1, kWaitMs);
    tk::send_all(server.notification_fd(), "POST news\n{\"text\": \"hi\", \"n\": [1, 2]}\n");
    tk::send_all(server.request_fd(), "{\"etat\": \"ok\"}\n");
    tk::recv_until(server.request_fd(), "\n", 1, kWaitMs);
    tk::send_all(server.request_fd(), kBadRequest + "\n");
    tk::wait_closed(server.request_fd(), kWaitMs);
  });
  auto r = shell::run_shell(server.port(), "get a\nget b\n", {"--json", "--linger", "500"});
  fake.join();
  EXPECT_EQ(r.status, 1);
  tk::TempDir dir;
  dir.write("out", r.out);
  // Python fails on a line that is not valid JSON, which the status check catches. Writing the
  // objects again with sorted keys makes the comparison free of the tool's own order and spacing.
  auto parsed = tk::run_process(
      {python, "-c",
       "import json, sys\n"
       "for line in open(sys.argv[1]):\n"
       "    print(json.dumps(json.loads(line), sort_keys=True))\n",
       dir.file("out")},
      "/", kRunMs);
  ASSERT_EQ(parsed.status, 0) << parsed.err << r.out;
  // Used here to cut the text into lines: JSON output carries no "! " mark, so notifications are
  // found among the replies as well.
  auto lines = tk::split_shell_output(parsed.out).replies;
  // The notification and the replies come over different connections and may be printed in either
  // order; sorting makes the comparison independent of it.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "{\"error\": {\"message\": \"Bad Request\", \"statut\": \"400\"}}",
                       "{\"notification\": {\"body\": {\"n\": [1, 2], \"text\": \"hi\"}, "
                       "\"method\": \"POST\", \"resource\": \"news\"}}",
                       "{\"reply\": {\"etat\": \"ok\"}}"}));

  // listen and get print the same forms.
  FakeServer pushing;
  ASSERT_TRUE(pushing.listening());
  std::thread pusher([&] {
    if (!pushing.accept_pair(kWaitMs)) return;
    tk::send_all(pushing.notification_fd(), "POST news\n{\"a\": 1}\n");
    pushing.close_notification();
  });
  // Here the text is compared as the tool writes it, so the order of the members and their spacing
  // are pinned too. No count is given: the close after the first notification ends the run with 0.
  expect_run(qf_run({"listen", "--port", std::to_string(pushing.port()), "--json"}), 0,
             "{\"notification\": {\"method\": \"POST\", \"resource\": \"news\", \"body\": {\"a\": 1}}}\n",
             "");
  pusher.join();
  habits::OneReply one("{\"top\": 42}");
  ASSERT_TRUE(one.server.listening());
  expect_run(qf_run({"get", "--port", one.port(), "scores", "--json"}), 0,
             "{\"reply\": {\"top\": 42}}\n", "");
}

// Lines from a file written elsewhere, comments and exit.
TEST(QfHabits, ShellSkipsCommentsDropsCarriageReturnsAndTakesExit) {
  FakeServer server;
  ASSERT_TRUE(server.listening());
  std::string requests;
  std::thread fake([&] {
    if (!server.accept_pair(kWaitMs)) return;
    for (int i = 0; i < 2; ++i) {
      // The first request is a GET and ends with a line feed; the second is a POST whose body ends
      // with its brace, so waiting for a line feed alone would answer it before its body had come.
      std::string got = tk::recv_until(server.request_fd(), i == 0 ? "\n" : "}", 1, kWaitMs);
      requests += got;
      tk::send_all(server.request_fd(), "{\"n\": " + std::to_string(i) + "}\n");
    }
    requests += tk::recv_all(server.request_fd(), kWaitMs);  // nothing more, until qf closes
  });
  // The carriage returns must go before the lines are read: one left on "get players" would be
  // sent as part of the resource and show in requests. The comment with blanks in front and the
  // line holding a carriage return alone send nothing and cause no message.
  auto r = shell::run_shell(server.port(),
                            "# a comment\r\n  # another\nget players\r\n\r\npost say {\"t\":1}\r\n"
                            "exit\r\nget after-exit\n");
  fake.join();
  EXPECT_EQ(requests, "GET players\nPOST say\n{\"t\": 1}");
  expect_run(r, 0, "{\"n\": 0}\n{\"n\": 1}\n", "");
}

// A piped session's status is its worst outcome, ranked as the one-shot codes.
TEST(QfHabits, APipedShellEndsWithItsWorstOutcome) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> replies;  // one per request line, "" for none (a time-out)
    bool close_after;
    int status;
  };
  // The ranks rise from 0 to 4 whatever the order of events. In the time-out case an unknown
  // command (2) comes first, then a time-out (3), then a good reply, and the status is 3. Lines
  // refused locally never reach the fake, so they have no entry in replies.
  const Case cases[] = {
      {"all fine", "get a\nget b\n", {"{}", "{}"}, false, 0},
      {"an error reply", "get a\nget b\n", {kBadRequest, "{}"}, false, 1},
      {"an unknown command", "get a\nfetch b\nget c\n", {kBadRequest, "{}"}, false, 2},
      {"a refused body", "post a {\"x\":null}\nget a\n", {kBadRequest}, false, 2},
      {"a time-out", "fetch x\nget a\nget b\n", {"", "{}"}, false, 3},
      {"the server closed", "get a\nget b\n", {"{}"}, true, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    FakeServer server;
    ASSERT_TRUE(server.listening());
    std::thread fake([&] {
      if (!server.accept_pair(kWaitMs)) return;
      for (const auto& reply : k.replies) {
        tk::recv_until(server.request_fd(), "\n", 1, kWaitMs);
        // An empty entry means reading the request and leaving it without an answer, which the
        // shell's 300 ms time-out then ends.
        if (!reply.empty()) tk::send_all(server.request_fd(), reply + "\n");
      }
      if (k.close_after) {
        // The next request is read before the close, so the shell is surely waiting for a reply
        // when the connections go.
        tk::recv_until(server.request_fd(), "\n", 1, kWaitMs);
        server.close_request();
        server.close_notification();
        return;
      }
      tk::wait_closed(server.request_fd(), kWaitMs);
    });
    auto r = shell::run_shell(server.port(), k.input, {"--timeout", "300"});
    fake.join();
    EXPECT_EQ(r.status, k.status) << r.err;
  }
}

// quit ends the session in its linger time, however fast the server sends.
TEST(QfHabits, QuitEndsTheShellUnderAFlood) {
  struct Case {
    const char* what;
    bool replies;  // a flood of reply lines, else of notifications
  };
  for (const Case& k : {Case{"notifications", false}, Case{"reply lines", true}}) {
    SCOPED_TRACE(k.what);
    FakeServer server;
    ASSERT_TRUE(server.listening());
    // Shared by the two threads: the test clears it once the shell has ended, and the fake reads
    // it before each burst.
    std::atomic<bool> flooding{true};
    std::thread fake([&] {
      if (!server.accept_pair(kWaitMs)) return;
      int fd = k.replies ? server.request_fd() : server.notification_fd();
      timeval limit{1, 0};  // a send that cannot go on ends the flood
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      // In the reply case the flood waits for the request, so that its first line is an answer and
      // the shell goes on to read quit with the rest still pouring in.
      if (k.replies) tk::recv_until(server.request_fd(), "\n", 1, kWaitMs);
      std::string burst;
      for (int i = 0; i < 200; ++i) burst += k.replies ? "{\"n\": 1}\n" : "POST tick\n{\"n\": 1}\n";
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunMs);
      // Three ways out, so that the join below always returns: the flag is cleared, the bound on a
      // run has passed, or a send fails because the shell has closed or has stopped reading for a
      // second.
      while (flooding && std::chrono::steady_clock::now() < until && tk::send_all(fd, burst)) {
      }
    });
    auto r = shell::run_shell(server.port(), k.replies ? "get flood\nquit\n" : "quit\n");
    flooding = false;
    fake.join();
    EXPECT_EQ(r.status, 0) << r.err;  // ended by itself, not killed at the bound
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
  }
}

// Discovery on a machine without a broadcast route: a network namespace of the test's
// own, holding only its loopback device.
TEST(QfHabits, DiscoveryWithoutABroadcastRouteFindsNothing) {
  if (!habits::is_root()) GTEST_SKIP() << "not root: cannot make a network namespace";
  const std::string unshare = habits::program("unshare");
  if (unshare.empty()) GTEST_SKIP() << "no unshare program (util-linux)";
  // The one run without --address, so the default broadcast is used. The new network namespace has
  // no link to the outside and its loopback is down, so the probe cannot leave this host and the
  // send fails for want of a route.
  auto r = tk::run_process({unshare, "-n", kQf, "discover", "--timeout", "300"}, "/", kRunMs);
  // Tells a refusal by unshare itself, whose message names it, from a wrong answer of the tool,
  // which must still fail the check below.
  if (r.status != 3 && r.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "this machine refuses a network namespace: " << r.err;
  }
  expect_run(r, 3, "",
             "qf: no server found: no route to 255.255.255.255 (Network is unreachable); give "
             "--address, such as --address 127.0.0.1 for a server on this machine\n");
}

// Ctrl-C clears the line and the shell goes on; the history outlives the session; Tab
// completes the commands and the resources already used.
TEST(QfShellTerminal, CtrlCHistoryAndCompletion) {
#ifndef QF_SHELL_EDITS
  GTEST_SKIP() << "qf was built without libedit (libedit-dev): no line editing to test";
#endif
  // Stands in for the user's home in both sessions, so the history written by the first is found
  // by the second and the real user's file is not touched.
  tk::TempDir home;
  const std::string history = home.file(".qf_history");
  {
    FakeServer server;
    ASSERT_TRUE(server.listening());
    TerminalSession term(server.port(), home.path());
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(server.accept_pair(kWaitMs));
    const std::string prompt = "127.0.0.1:" + std::to_string(server.port()) + "> ";
    ASSERT_TRUE(term.wait_screen(prompt)) << term.screen();
    term.type("get never-sent");
    ASSERT_TRUE(term.wait_screen("get never-sent")) << term.screen();
    term.type("\x03");  // Ctrl-C: the line goes, the shell stays
    ASSERT_TRUE(term.wait_screen(prompt)) << term.screen();
    term.type("ge\t");  // the command; "ge scores" would be no command at all
    term.type("scores\n");
    // The first request the server gets at all: had Ctrl-C let "get never-sent" through, it would
    // be read here instead.
    EXPECT_EQ(tk::recv_until(server.request_fd(), "\n", 1, kWaitMs), "GET scores\n");
    ASSERT_TRUE(tk::send_all(server.request_fd(), "{\"top\": 42}\n"));
    ASSERT_TRUE(term.wait_screen(prompt)) << term.screen();
    term.type("get sc\t\n");  // a resource used in the session
    EXPECT_EQ(tk::recv_until(server.request_fd(), "\n", 1, kWaitMs), "GET scores\n");
    ASSERT_TRUE(tk::send_all(server.request_fd(), kBadRequest + "\n"));
    ASSERT_TRUE(term.wait_screen("(error) " + kBadRequest)) << term.screen();
    ASSERT_TRUE(term.wait_screen(prompt)) << term.screen();
    term.type("quit\n");
    // Status 0 although an error reply came just before: at a terminal the person has seen it, and
    // leaving by quit is a normal end. A piped session with the same reply would end with 1.
    EXPECT_EQ(term.wait_exit(), 0) << term.screen();
  }
  FILE* f = std::fopen(history.c_str(), "r");
  ASSERT_NE(f, nullptr) << "no " << history;
  std::fclose(f);
  // A new session finds the last line in its history.
  FakeServer server;
  ASSERT_TRUE(server.listening());
  TerminalSession term(server.port(), home.path());
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(server.accept_pair(kWaitMs));
  const std::string prompt = "127.0.0.1:" + std::to_string(server.port()) + "> ";
  ASSERT_TRUE(term.wait_screen(prompt)) << term.screen();
  // The newest line of the saved history is quit, so one press of the arrow is not enough; the
  // second reaches the request before it, and the line feed sends it.
  term.type("\x1b[A");  // quit
  term.type("\x1b[A\n");  // the get before it
  EXPECT_EQ(tk::recv_until(server.request_fd(), "\n", 1, kWaitMs), "GET scores\n");
  ASSERT_TRUE(tk::send_all(server.request_fd(), "{\"top\": 43}\n"));
  ASSERT_TRUE(term.wait_screen("{\"top\": 43}")) << term.screen();
  ASSERT_TRUE(term.wait_screen(prompt)) << term.screen();
  // The server closing: its message on a line of its own, not after the prompt.
  server.close_request();
  server.close_notification();
  ASSERT_TRUE(term.wait_screen("qf: connection closed by the server")) << term.screen();
  EXPECT_EQ(term.wait_exit(), 4) << term.screen();
  // Searches the whole screen, not just what follows the last match: the message must nowhere
  // stand directly behind a prompt.
  EXPECT_EQ(term.screen().find(prompt + "qf: connection closed"), std::string::npos)
      << term.screen();
}

// ---- A shell's session ----

namespace {

// GET cut: shuts both of the caller's connections down from the server's side, as a
// network that drops them would (on the client's own thread, which owns them): no
// reply, the server notices, and the client sees them closed.
int cut_handler(int client_id, qf::JsonParser*) {
  // The client may have been removed already, so the result is checked before use; -1 reports the
  // request as failed. The calls below shut the connections but leave the descriptors open, so
  // closing them stays with their owner.
  qf::Client* c = qf::get_client(client_id);
  if (c == nullptr) return -1;
  ::shutdown(c->request->client_fd, SHUT_RDWR);
  ::shutdown(c->notification->client_fd, SHUT_RDWR);
  return 1;
}

// Atomic because the session handler can run on a server thread while the test polls the value. -1
// stands for no client, since identifiers begin at 0.
std::atomic<int> suspended{-1};
void note_suspension(int id, int event) {
  if (event == qf::QF_SESSION_SUSPENDED) suspended = id;
}

}  // namespace

TEST(QfShellSession, ComesBackAsTheSameClientWithWhatItMissed) {
  InProcessServer server;
  ASSERT_TRUE(server.ready);
  qf::add_get_handler("cut", cut_handler);
  suspended = -1;
  qf::set_session_handler(note_suspension);
  // Taken before the shell starts: identifiers are given in order, so this count is the one its
  // client will get, and the messages expected below are built from it.
  int id = qf::get_number_client();
  tk::CaptureFd quiet(2);  // the server's own lines about the cut connections
  // A child that runs beside the test with its input kept open, unlike run_process, which returns
  // after the end. Each step can thus wait for what the shell has printed before the next command
  // is written.
  tk::ChildProcess shell({kQf, "shell", "127.0.0.1", std::to_string(server.port)});
  const std::string hello = "connected as client " + std::to_string(id) + "\n";
  ASSERT_TRUE(shell.wait_error(hello)) << shell.err();
  ASSERT_TRUE(shell.write_input("get scores\n"));
  ASSERT_TRUE(shell.wait_output("{\"top\": 42}\n")) << shell.out();

  ASSERT_TRUE(shell.write_input("get cut\n"));
  // Suspended: its notifications are kept for it meanwhile (or already resumed).
  ASSERT_TRUE(tk::wait_until([&] { return suspended == id; }));
  // Sent once the suspension has been seen, so that the tick falls in or after the gap; the shell
  // must print it either way. The result 1 means that one client was counted as notified.
  ASSERT_EQ(qf::servertest::notify_tick(7), 1);
  ASSERT_TRUE(shell.wait_error("(connection lost; resumed as client " + std::to_string(id) + ")\n"))
      << shell.err();
  ASSERT_TRUE(shell.wait_output("! EVENT tick\n! {\"n\": 7}\n")) << shell.out();
  ASSERT_TRUE(shell.write_input("get scores\n"));
  ASSERT_TRUE(tk::wait_until([&] {
    std::string out = shell.out();
    // The first reply is still in the gathered output, so finding the text proves nothing: the
    // first and the last place where it stands must differ, which takes two replies.
    return out.find("{\"top\": 42}") != out.rfind("{\"top\": 42}");
  })) << shell.out();
  EXPECT_EQ(qf::get_number_client(), id + 1);  // no new client

  // Forgotten by the server: it says so and ends with 4.
  qf::remove_client(id);
  EXPECT_EQ(shell.wait_exit(), 4);
  // The whole of standard error: one connection, one resumption and one refusal, in this order and
  // with nothing between them.
  EXPECT_EQ(shell.err(), hello + "(connection lost; resumed as client " + std::to_string(id) +
                             ")\n(connection lost; the server has forgotten this client)\n");
  quiet.text();
  // The handler is shared by the whole process; without this reset, later tests would go on
  // calling note_suspension.
  qf::set_session_handler(nullptr);
}

TEST(QfShellSession, NoSessionConnectsAsAPlainClient) {
  InProcessServer server;
  ASSERT_TRUE(server.ready);
  tk::CaptureFd quiet(2);
  qf::add_get_handler("cut", cut_handler);
  // With --no-session the cut connections are not taken up again: the shell ends with 4 like any
  // plain client.
  tk::ChildProcess shell({kQf, "shell", "127.0.0.1", std::to_string(server.port), "--no-session"});
  ASSERT_TRUE(shell.write_input("get scores\n"));
  ASSERT_TRUE(shell.wait_output("{\"top\": 42}\n")) << shell.out();
  ASSERT_TRUE(shell.write_input("get cut\n"));
  EXPECT_EQ(shell.wait_exit(), 4);
  // Compared whole, so this also shows that no "connected as client" line was printed.
  EXPECT_EQ(shell.err(), "qf: connection closed by the server\n");
  quiet.text();
}
