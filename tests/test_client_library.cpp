// The client library against hand-driven fakes (exact bytes, any timing) and against
// the toolkit's own server front running in this process, all on loopback.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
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
using qf::servertest::reply_integer;
using qf::testkit::Listener;

namespace {

// A wait that succeeds ends early, so this large bound costs nothing on a passing run. The silence
// checks below sit out their whole bound, which is why they use the short one.
constexpr int kWaitMs = 5000;  // generous bound for what must arrive
constexpr int kQuietMs = 200;  // how long a wait that must time out lasts
// Held as a std::string so that the tests can cut it short or append a single byte to make near
// misses.
const std::string kReply = qf::QF_REPLY_PHRASE;

// A QfConnection that closes itself.
struct Connection {
  // A default-constructed record counts as closed: both descriptors are -1 and no buffer is held,
  // so this wrapper may be destroyed without ever having connected.
  qf::QfConnection c;
  // Closing a record twice does nothing the second time, so a test may call client_close itself
  // and still leave through this destructor.
  ~Connection() { qf::client_close(&c); }
};

// A fake server with one client connected to it.
struct FakeSession {
  // Declared before the client, so it is destroyed after it: the client side closes first while
  // the fake is still there.
  FakeServer server;
  Connection client;
  // A constructor can't use ASSERT_*, so the outcome is kept here and each test asserts it first.
  // It is true when listening, connecting and accepting all succeeded; the chain stops at the
  // first failure.
  bool ready = false;
  FakeSession() {
    // One thread plays both sides. The kernel completes the handshakes from the listen queue and
    // holds the pairing line, so client_connect can return before accept_pair runs. This order
    // works because a plain connect waits for no answer from the server; if it did, the
    // constructor would hang until the timeout.
    ready =
        server.listening() &&
        qf::client_connect(&client.c, "127.0.0.1", server.port(), kWaitMs) == qf::QF_CLIENT_OK &&
        server.accept_pair();
  }
};

// ---- Result texts ----

TEST(ClientResult, EveryResultHasItsOwnOneLineText) {
  // Texts met so far. The loop below relies on the result codes running without gaps from
  // QF_CLIENT_OK to QF_CLIENT_GONE; a code added after GONE would need the loop bound and the
  // out-of-range check moved.
  std::vector<std::string> seen;
  for (int r = qf::QF_CLIENT_OK; r <= qf::QF_CLIENT_GONE; ++r) {
    std::string text = qf::client_result_text(r);
    EXPECT_FALSE(text.empty()) << r;
    EXPECT_EQ(text.find('\n'), std::string::npos) << r;
    for (const auto& other : seen) EXPECT_NE(text, other) << r;
    seen.push_back(text);
  }
  // One step outside the range at either end must fall back to a fixed text instead of indexing
  // past a table.
  EXPECT_STREQ(qf::client_result_text(-1), "unknown result");
  EXPECT_STREQ(qf::client_result_text(qf::QF_CLIENT_GONE + 1), "unknown result");
}

// ---- Discovery against a fake responder ----

TEST(ClientDiscover, SendsTheBareProbeAndFindsTheAnsweringServer) {
  FakeResponder responder({kReply});
  qf::QfServerInfo servers[4];
  // Starts at a value the call can't produce, so a count left unwritten shows up.
  int count = -1;
  EXPECT_EQ(qf::client_discover("127.0.0.1", responder.port(), kQuietMs, servers, 4, &count),
            qf::QF_CLIENT_OK);
  // The comparison is between whole strings with their lengths, so a trailing byte sent with the
  // phrase would make it fail.
  EXPECT_EQ(responder.probe(), qf::QF_PROBE_PHRASE);  // no NUL
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(servers[0].address, "127.0.0.1");
  EXPECT_EQ(servers[0].port, responder.port());
}

TEST(ClientDiscover, IgnoresEveryReplyThatIsNotExactlyThePhrase) {
  // Near misses, each aimed at a different lax comparison: an empty datagram, a prefix seven bytes
  // short, a change of letter case, one extra line feed, one extra NUL that a C string comparison
  // would overlook, and the probe itself echoed back.
  const std::vector<std::string> wrong = {
      "",
      kReply.substr(0, kReply.size() - 7),
      "I'm a quillfeathers server",
      kReply + "\n",
      kReply + '\0',
      "i'm a quillfeathers serveR",
      qf::QF_PROBE_PHRASE,
  };
  FakeResponder responder(wrong);
  qf::QfServerInfo servers[4];
  int count = -1;
  // Replies that don't match leave the search running, so the outcome is the same as if nobody had
  // answered: TIMEOUT with a count of 0.
  EXPECT_EQ(qf::client_discover("127.0.0.1", responder.port(), kQuietMs, servers, 4, &count),
            qf::QF_CLIENT_TIMEOUT);
  EXPECT_EQ(count, 0);
}

TEST(ClientDiscover, AWrongReplyDoesNotHideARightOneAndDuplicatesCountOnce) {
  // Two senders on the same address, told apart by port. Of the five datagrams three carry the
  // phrase, and the first sender's second copy is a duplicate, so 5 - 2 wrong - 1 repeated = 2
  // servers.
  FakeResponder responder({"hello", kReply, kReply}, {"nope", kReply});
  qf::QfServerInfo servers[4];
  int count = -1;
  EXPECT_EQ(qf::client_discover("127.0.0.1", responder.port(), kQuietMs, servers, 4, &count),
            qf::QF_CLIENT_OK);
  ASSERT_EQ(count, 2);
  // Servers are listed in the order their first valid reply arrived, and a server is identified by
  // address and port together: both entries here share 127.0.0.1.
  EXPECT_EQ(servers[0].port, responder.port());
  EXPECT_EQ(servers[1].port, responder.other_port());
  EXPECT_STREQ(servers[1].address, "127.0.0.1");
}

TEST(ClientDiscover, StopsWhenCapacityIsReached) {
  FakeResponder responder({kReply}, {kReply});
  // Room for one while two servers answer. The second must neither be written past the array nor
  // be counted, since count tells the caller how many entries are filled.
  qf::QfServerInfo servers[1];
  int count = -1;
  EXPECT_EQ(qf::client_discover("127.0.0.1", responder.port(), kWaitMs, servers, 1, &count),
            qf::QF_CLIENT_OK);
  EXPECT_EQ(count, 1);
}

TEST(ClientDiscover, NobodyAnsweringTimesOut) {
  // A port with no socket bound to it. Whatever the system reports about an unreachable port, the
  // caller must see a plain timeout.
  int port = tk::free_udp_port();
  qf::QfServerInfo servers[2];
  int count = -1;
  // Zero is a legal timeout that means a single look without waiting; it gives TIMEOUT, not
  // BAD_ARGUMENT. Negative values are the ones refused.
  for (int timeout : {0, kQuietMs}) {
    EXPECT_EQ(qf::client_discover("127.0.0.1", port, timeout, servers, 2, &count),
              qf::QF_CLIENT_TIMEOUT);
    EXPECT_EQ(count, 0);
  }
}

TEST(ClientDiscover, RefusesBadArguments) {
  qf::QfServerInfo servers[2];
  int count = -1;
  // The two flags say whether the output pointers are passed or replaced by null.
  struct Case {
    const char* address;
    int port, timeout, capacity;
    bool with_servers, with_count;
  };
  // Each row spoils exactly one argument and leaves the others valid, so a failure names its
  // cause. Host names are not looked up here, and "127.0.0" is refused although some address
  // parsers accept three parts. Ports 0 and 65536 lie just outside the valid range.
  const Case cases[] = {
      {nullptr, 9, 10, 2, true, true},         {"", 9, 10, 2, true, true},
      {"example.org", 9, 10, 2, true, true},   {"256.0.0.1", 9, 10, 2, true, true},
      {"127.0.0", 9, 10, 2, true, true},       {"127.0.0.1", 0, 10, 2, true, true},
      {"127.0.0.1", 65536, 10, 2, true, true}, {"127.0.0.1", 9, -1, 2, true, true},
      {"127.0.0.1", 9, 10, 0, true, true},     {"127.0.0.1", 9, 10, 2, false, true},
      {"127.0.0.1", 9, 10, 2, true, false},
  };
  for (const auto& k : cases) {
    // Reset for each row; otherwise the 0 left by the row before would hide a call that doesn't
    // write the count.
    count = -1;
    EXPECT_EQ(qf::client_discover(k.address, k.port, k.timeout, k.with_servers ? servers : nullptr,
                                  k.capacity, k.with_count ? &count : nullptr),
              qf::QF_CLIENT_BAD_ARGUMENT)
        << (k.address ? k.address : "null") << " " << k.port;
    // Even a refused call clears the count, so a caller that ignores the result still loops over
    // no entries.
    if (k.with_count) {
      EXPECT_EQ(count, 0);
    }
  }
}

// ---- Connecting ----

TEST(ClientConnect, OpensRequestThenNotificationConnection) {
  // The two connections would look alike if they were swapped, so each side sends a distinct
  // message and the client must read it through the matching call.
  FakeSession s;
  ASSERT_TRUE(s.ready);
  EXPECT_GE(s.client.c.request_fd, 0);
  EXPECT_GE(s.client.c.notification_fd, 0);
  // Each accepted connection is the matching side of the client's.
  ASSERT_TRUE(tk::send_all(s.server.request_fd(), "{\"side\": 1}\n"));
  // A notification is two lines, a header and then a body, where a reply is a single line. That is
  // why this text holds two line feeds.
  ASSERT_TRUE(tk::send_all(s.server.notification_fd(), "N side\n{\"side\": 2}\n"));
  char* reply = nullptr;
  EXPECT_EQ(qf::client_read_reply(&s.client.c, kWaitMs, &reply, nullptr), qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::take_text(reply), "{\"side\": 1}");
  qf::QfNotification n;
  EXPECT_EQ(qf::client_next_notification(&s.client.c, kWaitMs, &n, nullptr), qf::QF_CLIENT_OK);
  EXPECT_STREQ(n.body, "{\"side\": 2}");
  qf::client_free_notification(&n);
}

TEST(ClientConnect, SendsThePairingLineNamingItsRequestPort) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  // The port as the server sees it on the accepted request connection, which is the value a server
  // can match against the pairing line.
  int port = s.server.request_peer_port();
  ASSERT_GT(port, 0);
  // On loopback nothing rewrites ports, so the client's own local port must equal the one the
  // server sees.
  EXPECT_EQ(tk::local_port(s.client.c.request_fd), port);
  // The line ends in a line feed and names the request connection's port. With port 40000, for
  // example, it is the keyword, a blank, "40000" and "\n". It travels on the notification
  // connection, so that one can be tied to the request connection opened before it.
  EXPECT_EQ(s.server.pair_line(),
            std::string(qf::QF_PAIR_KEYWORD) + " " + std::to_string(port) + "\n");
  // Only that line: nothing more comes on the notification connection.
  EXPECT_EQ(tk::recv_all(s.server.notification_fd(), kQuietMs), "");
}

TEST(ClientConnect, BothConnectionsHaveNoDelay) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  for (int fd : {s.client.c.request_fd, s.client.c.notification_fd}) {
    // Starts at 0, so a non-zero value must come from getsockopt. Without TCP_NODELAY, small
    // requests could be held back while earlier data awaits acknowledgement.
    int on = 0;
    socklen_t length = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    EXPECT_NE(on, 0);
  }
}

TEST(ClientConnect, AcceptsLocalhost) {
  FakeServer server;
  ASSERT_TRUE(server.listening());
  Connection client;
  // The one name accepted besides dotted addresses in these tests; "example.org" is refused as a
  // bad argument further down.
  EXPECT_EQ(qf::client_connect(&client.c, "localhost", server.port(), kWaitMs), qf::QF_CLIENT_OK);
  EXPECT_TRUE(server.accept_pair());
}

TEST(ClientConnect, RefusedWhenNothingListens) {
  // Gives a port that is free together with the next one up, because the notification port is the
  // request port plus one.
  int port = tk::free_tcp_port_pair();
  Connection client;
  EXPECT_EQ(qf::client_connect(&client.c, "127.0.0.1", port, kWaitMs), qf::QF_CLIENT_REFUSED);
  // A failed connect must leave the record in its closed state, with both descriptors at -1, so
  // that the destructor has nothing to close.
  EXPECT_EQ(client.c.request_fd, -1);
  EXPECT_EQ(client.c.notification_fd, -1);
}

TEST(ClientConnect, NoNotificationPortClosesTheRequestConnection) {
  int port = tk::free_tcp_port_pair();
  // Listens on the first port of the pair and leaves port + 1 empty, so the first connection
  // succeeds and the second is refused.
  Listener request(port);
  ASSERT_GE(request.fd(), 0);
  Connection client;
  EXPECT_EQ(qf::client_connect(&client.c, "127.0.0.1", port, kWaitMs), qf::QF_CLIENT_REFUSED);
  EXPECT_EQ(client.c.request_fd, -1);
  int accepted = request.accept(kWaitMs);  // it was opened first...
  ASSERT_GE(accepted, 0);
  // The server side must see the end of the connection. Checking request_fd alone would not notice
  // a descriptor that was forgotten instead of closed.
  EXPECT_TRUE(tk::wait_closed(accepted, kWaitMs));  // ...and closed on the failure
  tk::close_fd(accepted);
}

TEST(ClientConnect, NoRequestPortMeansNoNotificationConnectionIsTried) {
  int port = tk::free_tcp_port_pair();
  // The mirror image of the test before: just the second port of the pair listens, so a client
  // that tried the ports in the wrong order, or both at once, would leave a connection here to
  // accept.
  Listener notification(port + 1);
  ASSERT_GE(notification.fd(), 0);
  Connection client;
  EXPECT_EQ(qf::client_connect(&client.c, "127.0.0.1", port, kWaitMs), qf::QF_CLIENT_REFUSED);
  EXPECT_EQ(notification.accept(kQuietMs), -1);
}

// A listener with backlog 0 holding one unaccepted connection drops further SYNs.
TEST(ClientConnect, TimesOutOnAFullListenQueue) {
  int port = tk::free_tcp_port_pair();
  Listener full(port, 0);
  // The notification port is open, so the request port is the sole possible cause of the timeout.
  Listener notification(port + 1);
  ASSERT_GE(full.fd(), 0);
  // Takes the single place in the queue and is never accepted, so the client's own handshake gets
  // no answer. It must stay open until the connect under test has returned.
  int filler = tk::tcp_connect(port, kWaitMs);
  ASSERT_GE(filler, 0);
  Connection client;
  EXPECT_EQ(qf::client_connect(&client.c, "127.0.0.1", port, kQuietMs), qf::QF_CLIENT_TIMEOUT);
  EXPECT_EQ(client.c.request_fd, -1);
  tk::close_fd(filler);
}

TEST(ClientConnect, RefusesBadArguments) {
  struct Case {
    const char* host;
    int port, timeout;
  };
  // One spoiled argument per row. Port 65535 is refused although it is a valid port by itself: the
  // notification port would be 65536, which doesn't exist.
  const Case cases[] = {
      {nullptr, 5000, 10},      {"", 5000, 10},          {"example.org", 5000, 10},
      {"1.2.3", 5000, 10},      {"127.0.0.1", 0, 10},    {"127.0.0.1", -4, 10},
      {"127.0.0.1", 65535, 10}, {"127.0.0.1", 5000, -1},
  };
  for (const auto& k : cases) {
    // A fresh record for each row, so the -1 checked below can't be left over from an earlier
    // attempt.
    Connection client;
    EXPECT_EQ(qf::client_connect(&client.c, k.host, k.port, k.timeout), qf::QF_CLIENT_BAD_ARGUMENT)
        << (k.host ? k.host : "null") << " " << k.port;
    EXPECT_EQ(client.c.request_fd, -1);
  }
  // A null record is kept out of the table because there is no descriptor to look at afterwards.
  EXPECT_EQ(qf::client_connect(nullptr, "127.0.0.1", 5000, 10), qf::QF_CLIENT_BAD_ARGUMENT);
}

TEST(ClientConnect, RefusedArgumentsStillCloseTheOpenConnectionFirst) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  // The old connection is closed before the arguments are checked, so a failed call never leaves
  // the previous session in place. A caller that wants to keep it must use another record.
  EXPECT_EQ(qf::client_connect(&s.client.c, "not an address", 5000, 10),
            qf::QF_CLIENT_BAD_ARGUMENT);
  EXPECT_EQ(s.client.c.request_fd, -1);
  EXPECT_EQ(s.client.c.notification_fd, -1);
  // Both ends must really close on the server's side too, not just be forgotten in the record.
  EXPECT_TRUE(tk::wait_closed(s.server.request_fd(), kWaitMs));
  EXPECT_TRUE(tk::wait_closed(s.server.notification_fd(), kWaitMs));
}

TEST(ClientConnect, CloseIsSafeOnAClosedRecordAndTwice) {
  qf::QfConnection c;
  // Closing a record that was never connected, closing it again and passing null are all accepted
  // without effect, so cleanup code needs no checks of its own.
  qf::client_close(&c);
  qf::client_close(&c);
  qf::client_close(nullptr);
  EXPECT_EQ(c.request_fd, -1);
  EXPECT_EQ(c.notification_fd, -1);
  EXPECT_EQ(c.request_in.data, nullptr);
}

TEST(ClientConnect, EveryOperationRefusesAClosedConnection) {
  qf::QfConnection c;
  // Any non-null pointer would do; it is never dereferenced.
  char* reply = reinterpret_cast<char*>(&c);  // must be reset to null
  qf::QfNotification n;
  qf::JsonEncoder e;
  // The encoder is made valid so that the closed connection is the only thing client_post can
  // object to.
  qf::ini_encoder(&e);
  EXPECT_EQ(qf::client_get(&c, "x", 10, &reply, nullptr), qf::QF_CLIENT_BAD_ARGUMENT);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(qf::client_post_text(&c, "x", "{}", 10, nullptr, nullptr), qf::QF_CLIENT_BAD_ARGUMENT);
  EXPECT_EQ(qf::client_post(&c, "x", &e, 10, nullptr, nullptr), qf::QF_CLIENT_BAD_ARGUMENT);
  EXPECT_EQ(qf::client_read_reply(&c, 10, nullptr, nullptr), qf::QF_CLIENT_BAD_ARGUMENT);
  EXPECT_EQ(qf::client_next_notification(&c, 10, &n, nullptr), qf::QF_CLIENT_BAD_ARGUMENT);
  // A null record is answered like a closed one.
  EXPECT_EQ(qf::client_get(nullptr, "x", 10, nullptr, nullptr), qf::QF_CLIENT_BAD_ARGUMENT);
  qf::clean_json_encoder(&e);
}

// ---- Requests against a fake server ----

TEST(ClientRequest, WireBytesOfPostAndGet) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  qf::JsonEncoder e;
  qf::ini_encoder(&e);
  qf::add_integer(&e, "n", 7);
  // Encoded once here to learn the expected bytes; client_post then encodes the same encoder
  // again. The comparison relies on encoding leaving the encoder's members as they were.
  char* encoded = qf::json_encode(&e);
  const std::string encoded_text = tk::take_text(encoded);
  struct Case {
    std::string expected;
    // The call is wrapped in a function so that it runs inside the loop, after its reply has been
    // queued, and not while the table is being built.
    std::function<int()> send;
  };
  // A POST is a header line followed by the body with no line feed after it; a GET is its header
  // line alone. The last row shows that blanks and a carriage return in a resource go out
  // untouched, since the line feed is the character that ends the header.
  const std::vector<Case> cases = {
      {"POST echo\n{\"n\": 1}",
       [&] {
         return qf::client_post_text(&s.client.c, "echo", "{\"n\": 1}", kWaitMs, nullptr, nullptr);
       }},
      {"POST echo\n" + encoded_text,
       [&] { return qf::client_post(&s.client.c, "echo", &e, kWaitMs, nullptr, nullptr); }},
      {"GET scores\n",
       [&] { return qf::client_get(&s.client.c, "scores", kWaitMs, nullptr, nullptr); }},
      {"POST a b\r\n{}",
       [&] { return qf::client_post_text(&s.client.c, "a b\r", "{}", kWaitMs, nullptr, nullptr); }},
  };
  for (const auto& k : cases) {
    // Queuing the reply first lets one thread play both sides: the client sends, finds a full line
    // waiting and returns. It works because the client doesn't throw away input that arrived
    // before the request.
    ASSERT_TRUE(tk::send_all(s.server.request_fd(), "{}\n"));  // the reply, already waiting
    EXPECT_EQ(k.send(), qf::QF_CLIENT_OK);
    // Reading exactly the expected length leaves any surplus byte in the stream, where it would
    // spoil the next case or the silence check after the loop.
    EXPECT_EQ(tk::recv_exact(s.server.request_fd(), k.expected.size(), kWaitMs), k.expected);
  }
  EXPECT_EQ(tk::recv_all(s.server.request_fd(), kQuietMs), "");  // nothing more: no NUL, no extra
  qf::clean_json_encoder(&e);
}

TEST(ClientRequest, ReplyComesBackWithoutItsLineFeedAndParsedOnRequest) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  // The fake answers from its own thread, since client_get blocks until the reply is there. It
  // waits for a line feed first, which for a GET marks the end of the whole request.
  std::thread server([&] {
    tk::recv_until(s.server.request_fd(), "\n", 1, kWaitMs);
    tk::send_all(s.server.request_fd(), "{\"code\": 200, \"etat\": \"ok\"}\n");
  });
  char* reply = nullptr;
  qf::JsonParser parsed{};
  EXPECT_EQ(qf::client_get(&s.client.c, "status", kWaitMs, &reply, &parsed), qf::QF_CLIENT_OK);
  server.join();
  EXPECT_EQ(tk::take_text(reply), "{\"code\": 200, \"etat\": \"ok\"}");
  EXPECT_EQ(qf::get_integer(&parsed, "code"), 200);
  EXPECT_EQ(tk::take_text(qf::get_value(&parsed, "etat")), "ok");
  // The parser is filled by a successful call and from then on belongs to the caller, who must
  // clean it.
  qf::clean_json_parser(&parsed);
}

TEST(ClientRequest, ErrorRepliesAreToldApart) {
  struct Case {
    std::string line;
    int expected;
  };
  // A reply is an error when the object has a member named exactly "statut" whose value is a
  // string, wherever it stands and whatever the string says. A number under that key, a longer
  // key, or the word used as a value does not count.
  const Case cases[] = {
      {kBadRequest, qf::QF_CLIENT_ERROR_REPLY},
      {"{\"statut\": \"520\", \"message\": \"Unknown error\"}", qf::QF_CLIENT_ERROR_REPLY},
      {"{\"etat\": \"ok\", \"statut\": \"x\"}", qf::QF_CLIENT_ERROR_REPLY},
      {"{\"code\": 200, \"etat\": \"ok\"}", qf::QF_CLIENT_OK},
      {"{\"statut\": 400}", qf::QF_CLIENT_OK},          // not a string
      {"{\"statutx\": \"400\"}", qf::QF_CLIENT_OK},     // not the exact key
      {"{\"message\": \"statut\"}", qf::QF_CLIENT_OK},  // only a value
      {"{}", qf::QF_CLIENT_OK},
  };
  FakeSession s;
  ASSERT_TRUE(s.ready);
  for (const auto& k : cases) {
    // The verdict must not depend on whether the caller asked for the parsed object, so each line
    // is sent twice.
    for (bool with_parser : {false, true}) {
      ASSERT_TRUE(tk::send_all(s.server.request_fd(), k.line + "\n"));
      char* reply = nullptr;
      qf::JsonParser parsed{};
      int r = qf::client_post_text(&s.client.c, "r", "{}", kWaitMs, &reply,
                                   with_parser ? &parsed : nullptr);
      EXPECT_EQ(r, k.expected) << k.line;
      // An error reply still hands over its text, so the caller can read what the server said.
      EXPECT_EQ(tk::take_text(reply), k.line);
      // An error reply fills the parser just as a success does, so both results oblige the caller
      // to clean it.
      if (with_parser && (r == qf::QF_CLIENT_OK || r == qf::QF_CLIENT_ERROR_REPLY)) {
        qf::clean_json_parser(&parsed);
      }
    }
  }
}

// The line is cut at its line feed, not at a NUL, and a NUL hides no error member.
TEST(ClientRequest, ALineWithANulComesBackWholeAndIsNeverASuccess) {
  using namespace std::string_literals;
  struct Case {
    std::string line;
    int expected;
  };
  // The s suffix keeps the bytes after a NUL; a plain literal would be cut there. In the second
  // row the literal is split after \0 because "\000" would be read as one octal escape, not as a
  // NUL and two zeros. Lines with a "statut" string stay error replies; the other three are
  // BAD_REPLY even when no parsing is asked.
  const Case cases[] = {
      {"{\"x\": \"a\0b\", \"statut\": \"400\", \"message\": \"Bad Request\"}"s,
       qf::QF_CLIENT_ERROR_REPLY},
      {"{\"statut\": \"4\0" "00\", \"message\": \"Bad Request\"}"s, qf::QF_CLIENT_ERROR_REPLY},
      {"\0{\"statut\": \"400\", \"message\": \"Bad Request\"}"s, qf::QF_CLIENT_ERROR_REPLY},
      {"{\"etat\": \"ok\0\"}"s, qf::QF_CLIENT_BAD_REPLY},
      {"{\"etat\": \"ok\"}\0"s, qf::QF_CLIENT_BAD_REPLY},
      {"\0"s, qf::QF_CLIENT_BAD_REPLY},
  };
  FakeSession s;
  ASSERT_TRUE(s.ready);
  for (const auto& k : cases) {
    for (bool with_parser : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(k.line) + (with_parser ? " parsed" : ""));
      ASSERT_TRUE(tk::send_all(s.server.request_fd(), k.line + "\n"));
      char* reply = nullptr;
      qf::JsonParser parsed{};
      int r = qf::client_read_reply(&s.client.c, kWaitMs, &reply, with_parser ? &parsed : nullptr);
      EXPECT_EQ(r, k.expected);
      tk::OwnedText owned(reply);
      ASSERT_NE(owned, nullptr);
      // With a NUL inside, strlen would stop early, so the true length comes from reply_length in
      // the connection record. For "{\"etat\": \"ok\"}\0" the text seen as a C string would lack
      // the last byte.
      EXPECT_EQ(std::string(reply, static_cast<size_t>(s.client.c.reply_length)), k.line);
      // The error object can be parsed in spite of the NUL, whether it stands before the object,
      // in another member or in the status itself, and its message can still be read.
      if (with_parser && r == qf::QF_CLIENT_ERROR_REPLY) {
        EXPECT_EQ(tk::take_text(qf::get_value(&parsed, "message")), "Bad Request");
        qf::clean_json_parser(&parsed);
      }
    }
  }
}

TEST(ClientNotification, ANulIsKeptInsideItsLineAndRefusedForParsing) {
  using namespace std::string_literals;
  FakeSession s;
  ASSERT_TRUE(s.ready);
  // The NUL sits inside a JSON string. The same body is sent twice: read once as raw text, where
  // it is accepted, and once with a parser, where it is refused.
  const std::string body = "{\"text\": \"a\0b\"}"s;
  ASSERT_TRUE(tk::send_all(s.server.notification_fd(), "PO\0ST r\0s\n"s + body + "\n" +
                                                           "POST say\n"s + body + "\n"));
  qf::QfNotification n;
  ASSERT_EQ(qf::client_next_notification(&s.client.c, kWaitMs, &n, nullptr), qf::QF_CLIENT_OK);
  // Each part has its own length field because the pointers alone can't tell where a text with a
  // NUL ends: here the method is 5 bytes and the resource 3.
  EXPECT_EQ(std::string(n.method, static_cast<size_t>(n.method_length)), "PO\0ST"s);
  EXPECT_EQ(std::string(n.resource, static_cast<size_t>(n.resource_length)), "r\0s"s);
  EXPECT_EQ(std::string(n.body, static_cast<size_t>(n.body_length)), body);
  qf::client_free_notification(&n);
  qf::JsonParser parsed{};
  EXPECT_EQ(qf::client_next_notification(&s.client.c, kWaitMs, &n, &parsed),
            qf::QF_CLIENT_BAD_REPLY);
  // After BAD_REPLY from parsing, the notification is still filled in, so the caller can inspect
  // it and has to free it.
  EXPECT_EQ(std::string(n.body, static_cast<size_t>(n.body_length)), body);
  qf::client_free_notification(&n);
}

TEST(ClientRequest, ALineThatIsNoObjectIsBadOnlyWhenParsingIsAsked) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  const std::string line = "{\"a\": null}";  // the toolkit's reader has no null
  // Identical lines, so the difference between the two results can come only from the parser
  // argument.
  ASSERT_TRUE(tk::send_all(s.server.request_fd(), line + "\n" + line + "\n"));
  char* reply = nullptr;
  EXPECT_EQ(qf::client_read_reply(&s.client.c, kWaitMs, &reply, nullptr), qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::take_text(reply), line);
  qf::JsonParser parsed{};
  // The text is delivered together with BAD_REPLY here. That differs from an overlong line, which
  // gives the same result code and a null reply, so callers should test the pointer before using
  // it.
  EXPECT_EQ(qf::client_read_reply(&s.client.c, kWaitMs, &reply, &parsed), qf::QF_CLIENT_BAD_REPLY);
  EXPECT_EQ(tk::take_text(reply), line);
}

TEST(ClientRequest, TwoRepliesInOneReadAreBothReturned) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  // Both lines are on the wire before the request is made. The request takes the first one; the
  // rest must stay in the connection's buffer for the next read, not be dropped.
  ASSERT_TRUE(tk::send_all(s.server.request_fd(), "{\"code\": 200}\n" + kBadRequest + "\n"));
  char* reply = nullptr;
  EXPECT_EQ(qf::client_post_text(&s.client.c, "half", "{\"n\": 1}", kWaitMs, &reply, nullptr),
            qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::take_text(reply), "{\"code\": 200}");
  // Already buffered: no wait needed.
  EXPECT_EQ(qf::client_read_reply(&s.client.c, 0, &reply, nullptr), qf::QF_CLIENT_ERROR_REPLY);
  EXPECT_EQ(tk::take_text(reply), kBadRequest);
  // The buffer is empty now and a timeout of 0 doesn't wait. The reply pointer is reset to null,
  // so the text taken just before can't be used a second time by mistake.
  EXPECT_EQ(qf::client_read_reply(&s.client.c, 0, &reply, nullptr), qf::QF_CLIENT_TIMEOUT);
  EXPECT_EQ(reply, nullptr);
}

TEST(ClientRequest, AReplyInPiecesIsReassembled) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  std::thread server([&] {
    // Five pieces make two lines. The fourth holds the end of the first line and the start of the
    // second, so the client has to keep the remainder after cutting at the line feed.
    for (const char* piece : {"{\"a\"", ": 1, ", "\"b\": 2}", "\n{\"c\": 3}", "\n"}) {
      tk::send_all(s.server.request_fd(), piece);
      // The pause makes it likely that each piece reaches the client in a read of its own; TCP by
      // itself keeps no boundaries between sends.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  char* reply = nullptr;
  EXPECT_EQ(qf::client_read_reply(&s.client.c, kWaitMs, &reply, nullptr), qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::take_text(reply), "{\"a\": 1, \"b\": 2}");
  EXPECT_EQ(qf::client_read_reply(&s.client.c, kWaitMs, &reply, nullptr), qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::take_text(reply), "{\"c\": 3}");
  server.join();
}

TEST(ClientRequest, ALongReplyIsReadWholeAndAnEndlessOneIsRefused) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  const std::string big = "{\"map\": \"" + std::string(300000, 'x') + "\"}";
  // No line feed at all: the client must give up once the unfinished line passes the maximum,
  // instead of buffering for as long as data keeps coming.
  const std::string endless(qf::QF_CLIENT_MAX_MESSAGE + 100, 'y');
  std::thread server([&] {
    tk::send_all(s.server.request_fd(), big + "\n");
    tk::send_all(s.server.request_fd(), endless);  // fails once the client has closed
  });
  char* reply = nullptr;
  EXPECT_EQ(qf::client_read_reply(&s.client.c, kWaitMs, &reply, nullptr), qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::take_text(reply), big);
  EXPECT_EQ(qf::client_read_reply(&s.client.c, kWaitMs, &reply, nullptr), qf::QF_CLIENT_BAD_REPLY);
  // An overlong line is not handed over, not even in part.
  EXPECT_EQ(reply, nullptr);
  // Must come before the join. The thread may be blocked sending data the client has stopped
  // reading; closing this end makes that send fail and lets the thread finish.
  qf::client_close(&s.client.c);
  server.join();
}

// Sets the process-wide request limit for its lifetime.
class RequestLimit {
 public:
  // The current limit is saved in the initializer, before the body changes it.
  explicit RequestLimit(int bytes) : saved_(qf::client_get_request_max_bytes()) {
    // The setter returns 1 when it takes the value and leaves the limit alone otherwise. Tests
    // assert ok() so they don't run against the old limit unnoticed.
    ok_ = qf::client_set_request_max_bytes(bytes) == 1;
  }
  // Runs on the early return of a failed ASSERT as well, so one test's limit does not reach the
  // tests that follow it in the same process.
  ~RequestLimit() { qf::client_set_request_max_bytes(saved_); }
  // A copy would restore the saved limit a second time, possibly in the middle of the other
  // object's lifetime.
  RequestLimit(const RequestLimit&) = delete;
  RequestLimit& operator=(const RequestLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_;
  bool ok_ = false;
};

TEST(ClientRequestLimit, DefaultsToTheProtocolSizeAndTakesOnlyItsRange) {
  EXPECT_EQ(qf::client_get_request_max_bytes(), qf::QF_CLIENT_MAX_REQUEST);
  struct Case {
    int bytes;
    int taken;
  };
  // The accepted range is 16 bytes to 16 * 1024 * 1024 = 16777216 bytes, both ends included. The
  // rows with 15 and 16777217 stand one step outside it.
  const Case cases[] = {{16, 1},       {4096, 1}, {16 * 1024 * 1024, 1}, {15, 0},
                        {0, 0},        {-1, 0},   {16 * 1024 * 1024 + 1, 0}};
  for (const auto& k : cases) {
    int before = qf::client_get_request_max_bytes();
    EXPECT_EQ(qf::client_set_request_max_bytes(k.bytes), k.taken) << k.bytes;
    // A refused value leaves the limit as it was, so after {15, 0} the limit is still the 16777216
    // set by the third row.
    EXPECT_EQ(qf::client_get_request_max_bytes(), k.taken ? k.bytes : before) << k.bytes;
  }
  // The last accepted row left its own value behind, and the limit is shared by the whole process,
  // so the default is put back for later tests.
  qf::client_set_request_max_bytes(qf::QF_CLIENT_MAX_REQUEST);
}

TEST(ClientRequestLimit, RequestSizeCountsTheHeaderLineAndBody) {
  // "POST join\n" is 10 bytes and the body 17, which makes 27. A null body means a GET: 4 + 7 + 1
  // = 12. An empty body is still a POST, so just its 7-byte header counts. No connection is
  // needed, so a caller can measure before connecting.
  EXPECT_EQ(qf::client_request_size("join", "{\"name\": \"alice\"}"), 27);  // POST join\n...
  EXPECT_EQ(qf::client_request_size("players", nullptr), 12);              // GET players\n
  EXPECT_EQ(qf::client_request_size("r", ""), 7);
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // compile here. The answer is -1 for a resource that could not be sent: null, empty, or holding
  // a line feed.
  for (const char* bad : {static_cast<const char*>(nullptr), "", "a\nb"}) {
    EXPECT_EQ(qf::client_request_size(bad, "{}"), -1);
    EXPECT_EQ(qf::client_request_size(bad, nullptr), -1);
  }
}

TEST(ClientRequestLimit, ARaisedLimitSendsALargeRequestWhole) {
  // The blob body is 10 + 65536 + 2 = 65548 bytes and the header 9, so the request is 65557 bytes
  // and fits within 70000.
  RequestLimit raised(70000);
  ASSERT_TRUE(raised.ok());
  FakeSession s;
  ASSERT_TRUE(s.ready);
  const std::string body = "{\"blob\": \"" + std::string(64 * 1024, 'x') + "\"}";
  const std::string expected = "POST big\n" + body;
  std::string received;
  // The request may exceed what the socket buffers hold, so something must drain it while the
  // client is still sending. Queuing the reply first and reading afterwards, as the small tests
  // do, could stall.
  std::thread server([&] {
    received = tk::recv_exact(s.server.request_fd(), expected.size(), kWaitMs);
    tk::send_all(s.server.request_fd(), "{}\n");
  });
  EXPECT_EQ(qf::client_post_text(&s.client.c, "big", body.c_str(), kWaitMs, nullptr, nullptr),
            qf::QF_CLIENT_OK);
  // received is written by the thread, so it may be read only after the join.
  server.join();
  EXPECT_EQ(received, expected);
}

TEST(ClientRequestLimit, ALoweredLimitRefusesWhatTheDefaultSends) {
  RequestLimit lowered(64);
  ASSERT_TRUE(lowered.ok());
  FakeSession s;
  ASSERT_TRUE(s.ready);
  // 57 bytes of body plus 7 of header are exactly the limit of 64; one byte more makes 65, which
  // is refused. The limit is inclusive.
  const std::string fits(64 - 7, 'b');  // "POST r\n" is 7 bytes
  const std::string over(64 - 6, 'b');
  EXPECT_EQ(qf::client_post_text(&s.client.c, "r", over.c_str(), kQuietMs, nullptr, nullptr),
            qf::QF_CLIENT_TOO_LONG);
  // The size is checked before the first byte goes out. Half a request on the wire would corrupt
  // whatever followed it.
  EXPECT_EQ(tk::recv_all(s.server.request_fd(), kQuietMs), "");
  ASSERT_TRUE(tk::send_all(s.server.request_fd(), "{}\n"));
  EXPECT_EQ(qf::client_post_text(&s.client.c, "r", fits.c_str(), kWaitMs, nullptr, nullptr),
            qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::recv_exact(s.server.request_fd(), 64, kWaitMs), "POST r\n" + fits);
}

TEST(ClientRequest, AMessageOfExactlyTheMaximumIsAcceptedAndOneMoreIsNot) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  const int max = qf::QF_CLIENT_MAX_MESSAGE;
  // The fixed part is 9 bytes before the value and 2 after it, 11 in all, so the line is exactly
  // max bytes without its line feed.
  const std::string longest = "{\"map\": \"" + std::string(max - 11, 'x') + "\"}";
  ASSERT_EQ(longest.size(), static_cast<size_t>(max));
  const std::string head = "POST map\n";
  // For a notification the maximum covers both lines together, including the line feed between
  // them but not the last one. The header takes 9 bytes and the body's fixed part another 9.
  const std::string note_body = "{\"m\": \"" + std::string(max - head.size() - 9, 'n') + "\"}";
  ASSERT_EQ(head.size() + note_body.size(), static_cast<size_t>(max));
  std::thread server([&] {
    // The second reply is the longest line with a "y" added: max + 1 bytes before the line feed,
    // the smallest size that must be refused.
    tk::send_all(s.server.request_fd(), longest + "\n" + longest + "y\n");
    tk::send_all(s.server.notification_fd(), head + note_body + "\n");
  });
  char* reply = nullptr;
  EXPECT_EQ(qf::client_read_reply(&s.client.c, kWaitMs, &reply, nullptr), qf::QF_CLIENT_OK);
  EXPECT_EQ(s.client.c.reply_length, max);
  EXPECT_EQ(tk::take_text(reply), longest);
  qf::QfNotification n;
  EXPECT_EQ(qf::client_next_notification(&s.client.c, kWaitMs, &n, nullptr), qf::QF_CLIENT_OK);
  EXPECT_EQ(n.body_length, static_cast<int>(note_body.size()));
  // The check for null comes first because building a std::string from a null pointer is
  // undefined; a missing body then shows as a failed comparison, not a crash.
  EXPECT_EQ(n.body != nullptr ? std::string(n.body) : "", note_body);
  qf::client_free_notification(&n);
  // One byte more than the maximum before its line feed.
  EXPECT_EQ(qf::client_read_reply(&s.client.c, kWaitMs, &reply, nullptr), qf::QF_CLIENT_BAD_REPLY);
  EXPECT_EQ(reply, nullptr);
  server.join();
}

TEST(ClientRequest, RequestsOverTheLimitAreRefusedBeforeSending) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  const std::string resource = "r";
  // "POST r\n" is 7 bytes, "GET r\n" 6.
  const std::string fits(qf::QF_CLIENT_MAX_REQUEST - 7, 'b');
  // One byte too many in both cases: 7 + (max - 6) for the POST, and 5 + (max - 4) for the GET,
  // where "GET " and the line feed make the 5. Each comes to max + 1.
  const std::string over(qf::QF_CLIENT_MAX_REQUEST - 6, 'b');
  const std::string long_resource(qf::QF_CLIENT_MAX_REQUEST - 4, 'g');
  EXPECT_EQ(qf::client_post_text(&s.client.c, "r", over.c_str(), kQuietMs, nullptr, nullptr),
            qf::QF_CLIENT_TOO_LONG);
  EXPECT_EQ(qf::client_get(&s.client.c, long_resource.c_str(), kQuietMs, nullptr, nullptr),
            qf::QF_CLIENT_TOO_LONG);
  EXPECT_EQ(tk::recv_all(s.server.request_fd(), kQuietMs), "");  // nothing went out
  // One reply for each of the two requests that will be let through; they are consumed in order.
  ASSERT_TRUE(tk::send_all(s.server.request_fd(), "{}\n{}\n"));
  EXPECT_EQ(qf::client_post_text(&s.client.c, "r", fits.c_str(), kWaitMs, nullptr, nullptr),
            qf::QF_CLIENT_OK);
  // Takes the whole POST off the stream. If the client's limit and QF_REQUEST_SIZE differed, the
  // count here or the start of the GET read below would be off.
  EXPECT_EQ(tk::recv_exact(s.server.request_fd(), qf::QF_REQUEST_SIZE, kWaitMs).size(),
            static_cast<size_t>(qf::QF_REQUEST_SIZE));
  const std::string get_fits(qf::QF_CLIENT_MAX_REQUEST - 5, 'g');
  EXPECT_EQ(qf::client_get(&s.client.c, get_fits.c_str(), kWaitMs, nullptr, nullptr),
            qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::recv_exact(s.server.request_fd(), qf::QF_REQUEST_SIZE, kWaitMs),
            "GET " + get_fits + "\n");
}

TEST(ClientRequest, BadResourcesAndBodiesAreRefusedBeforeSending) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  // A line feed in the resource would end the header early and turn the rest of the name into body
  // bytes, so it is refused, not escaped.
  for (const char* resource : {static_cast<const char*>(nullptr), "", "a\nb", "\n"}) {
    EXPECT_EQ(qf::client_get(&s.client.c, resource, kQuietMs, nullptr, nullptr),
              qf::QF_CLIENT_BAD_ARGUMENT);
    EXPECT_EQ(qf::client_post_text(&s.client.c, resource, "{}", kQuietMs, nullptr, nullptr),
              qf::QF_CLIENT_BAD_ARGUMENT);
  }
  EXPECT_EQ(qf::client_post_text(&s.client.c, "r", nullptr, kQuietMs, nullptr, nullptr),
            qf::QF_CLIENT_BAD_ARGUMENT);
  EXPECT_EQ(qf::client_post(&s.client.c, "r", nullptr, kQuietMs, nullptr, nullptr),
            qf::QF_CLIENT_BAD_ARGUMENT);
  EXPECT_EQ(qf::client_get(&s.client.c, "r", -1, nullptr, nullptr), qf::QF_CLIENT_BAD_ARGUMENT);
  // None of the refused calls may have written anything, not even the header of the POST without a
  // body.
  EXPECT_EQ(tk::recv_all(s.server.request_fd(), kQuietMs), "");
}

TEST(ClientRequest, ASilentServerTimesOutAndTheLateReplyIsReadNext) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  char* reply = nullptr;
  // The request has been sent by the time this times out, and the connection stays open. Its reply
  // is still owed, so a caller must fetch it with client_read_reply before asking again; otherwise
  // the next request would be given this late answer.
  EXPECT_EQ(qf::client_get(&s.client.c, "slow", kQuietMs, &reply, nullptr), qf::QF_CLIENT_TIMEOUT);
  EXPECT_EQ(reply, nullptr);
  ASSERT_TRUE(tk::send_all(s.server.request_fd(), "{\"late\": 1}\n"));
  EXPECT_EQ(qf::client_read_reply(&s.client.c, kWaitMs, &reply, nullptr), qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::take_text(reply), "{\"late\": 1}");
}

TEST(ClientRequest, AClosedConnectionIsReportedAsClosed) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  ASSERT_TRUE(tk::send_all(s.server.request_fd(), "{\"cut"));  // a partial line, then gone
  s.server.close_request();
  char* reply = nullptr;
  // The five bytes received are no complete line, so they are dropped and the closure is reported;
  // they are neither returned as a reply nor called a bad one.
  EXPECT_EQ(qf::client_read_reply(&s.client.c, kWaitMs, &reply, nullptr), qf::QF_CLIENT_CLOSED);
  EXPECT_EQ(reply, nullptr);
  // The record still holds its descriptor after the failure, which is why this gives CLOSED and
  // not BAD_ARGUMENT. Sending to a closed peer may appear to work or fail at once, and both paths
  // must end in the same result.
  int r = qf::client_get(&s.client.c, "r", kWaitMs, &reply, nullptr);
  EXPECT_EQ(r, qf::QF_CLIENT_CLOSED) << qf::client_result_text(r);
}

// ---- Notifications against a fake server ----

TEST(ClientNotification, SeveralInOneReadComeOutInOrder) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  ASSERT_TRUE(tk::send_all(s.server.notification_fd(),
                           "POST test\n{\"etat\": \"ok\"}\nPUT the map\n{\"n\": 2}\nBARE\n{}\n"));
  struct Expected {
    const char* method;
    const char* resource;
    const char* body;
  };
  // The header is split at its first blank, so "the map" stays one resource. Without a blank the
  // whole line is the method and the resource is an empty string, not null.
  const Expected expected[] = {
      {"POST", "test", "{\"etat\": \"ok\"}"},
      {"PUT", "the map", "{\"n\": 2}"},  // split at the first blank only
      {"BARE", "", "{}"},
  };
  for (const auto& e : expected) {
    qf::QfNotification n;
    ASSERT_EQ(qf::client_next_notification(&s.client.c, kWaitMs, &n, nullptr), qf::QF_CLIENT_OK);
    EXPECT_STREQ(n.method, e.method);
    EXPECT_STREQ(n.resource, e.resource);
    EXPECT_STREQ(n.body, e.body);
    qf::client_free_notification(&n);
    // Freeing also clears the pointers, so a freed notification can't be mistaken for a filled
    // one.
    EXPECT_EQ(n.method, nullptr);
  }
}

TEST(ClientNotification, AHalfNotificationWaitsForItsSecondLine) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  // A full header line and half a body. The client must hold both back until the second line feed,
  // because a notification is delivered whole or not at all.
  ASSERT_TRUE(tk::send_all(s.server.notification_fd(), "POST test\n{\"etat\""));
  qf::QfNotification n;
  EXPECT_EQ(qf::client_next_notification(&s.client.c, kQuietMs, &n, nullptr),
            qf::QF_CLIENT_TIMEOUT);
  // The timeout leaves the output empty while the bytes already read stay in the connection, so
  // the next call completes the same notification without losing its header.
  EXPECT_EQ(n.method, nullptr);
  ASSERT_TRUE(tk::send_all(s.server.notification_fd(), ": \"ok\"}\n"));
  qf::JsonParser parsed{};
  ASSERT_EQ(qf::client_next_notification(&s.client.c, kWaitMs, &n, &parsed), qf::QF_CLIENT_OK);
  EXPECT_STREQ(n.method, "POST");
  EXPECT_STREQ(n.resource, "test");
  EXPECT_STREQ(n.body, "{\"etat\": \"ok\"}");
  EXPECT_EQ(tk::take_text(qf::get_value(&parsed, "etat")), "ok");
  qf::clean_json_parser(&parsed);
  qf::client_free_notification(&n);
}

TEST(ClientNotification, ABodyThatIsNoObjectIsBadWhenParsingIsAsked) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  ASSERT_TRUE(tk::send_all(s.server.notification_fd(), "POST x\n{\"a\": null}\n"));
  qf::QfNotification n;
  qf::JsonParser parsed{};
  EXPECT_EQ(qf::client_next_notification(&s.client.c, kWaitMs, &n, &parsed),
            qf::QF_CLIENT_BAD_REPLY);
  // The header and body were read correctly, so they are delivered along with the result and must
  // be freed as after a success.
  EXPECT_STREQ(n.body, "{\"a\": null}");
  qf::client_free_notification(&n);
}

TEST(ClientNotification, TimeoutAndClosure) {
  FakeSession s;
  ASSERT_TRUE(s.ready);
  qf::QfNotification n;
  // Zero polls once and a positive value waits that long, with the same result when nothing comes.
  // A negative timeout is a bad argument, not a request to wait forever.
  EXPECT_EQ(qf::client_next_notification(&s.client.c, 0, &n, nullptr), qf::QF_CLIENT_TIMEOUT);
  EXPECT_EQ(qf::client_next_notification(&s.client.c, kQuietMs, &n, nullptr),
            qf::QF_CLIENT_TIMEOUT);
  EXPECT_EQ(qf::client_next_notification(&s.client.c, -1, &n, nullptr), qf::QF_CLIENT_BAD_ARGUMENT);
  EXPECT_EQ(qf::client_next_notification(&s.client.c, 10, nullptr, nullptr),
            qf::QF_CLIENT_BAD_ARGUMENT);
  s.server.close_notification();
  EXPECT_EQ(qf::client_next_notification(&s.client.c, kWaitMs, &n, nullptr), qf::QF_CLIENT_CLOSED);
  EXPECT_EQ(n.method, nullptr);
}

// ---- Against the toolkit's own server front ----

std::atomic<int> g_subscriber{-1};

// Replies, then fails: the server follows with its error reply.
int half_handler(int id, qf::JsonParser*) {
  // The reply reaches the client before the failure is known, so one request produces two lines on
  // the request connection.
  reply_integer(id, "partial", 1);
  return -1;
}
int subscribe_handler(int id, qf::JsonParser*) {
  // Stored before the reply goes out, so the id is set by the time the client's call returns. It
  // is atomic because the handler and the test run in different threads.
  g_subscriber = id;
  return reply_integer(id, "subscribed", 1) ? 1 : -1;
}
// Replies on the request connection and notifies the same client of the value.
int ping_handler(int id, qf::JsonParser* body) {
  int n = qf::get_integer(body, "n");
  qf::JsonEncoder e;
  qf::ini_encoder(&e);
  qf::add_integer(&e, "n", n);
  // The id is looked up again for each request; a null result is taken as a failure, not
  // dereferenced.
  qf::Client* self = qf::get_client(id);
  // The notification is sent before the reply. When the client has its pong, the notification has
  // already been handed over, so successive pings notify in the order they were made.
  int notified = self != nullptr && qf::notify_client(self, "POST", "ping", &e);
  qf::clean_json_encoder(&e);
  // If the notification failed, no pong is sent and -1 makes the server answer with its error
  // reply instead, so the client still gets exactly one answer.
  return notified && reply_integer(id, "pong", n) ? 1 : -1;
}

// The server front of InProcessServer, with the resources of this suite besides.
struct RealServer : InProcessServer {
  // The base class is constructed first, so the server front is set up before these handlers are
  // added. The echo and scores resources used below come from that base.
  RealServer() {
    qf::add_handler("POST", "half", half_handler);
    qf::add_handler("POST", "subscribe", subscribe_handler);
    qf::add_handler("POST", "ping", ping_handler);
  }
};

TEST(ClientWithServer, DiscoveryFindsTheResponderByAddressAndByBroadcast) {
  InProcessResponder responder;
  ASSERT_TRUE(responder.ready);
  const int port = responder.port;
  // 127.255.255.255 is the loopback network's broadcast address: it stays on this host.
  for (const char* address : {"127.0.0.1", "127.255.255.255"}) {
    qf::QfServerInfo servers[4];
    int count = 0;
    EXPECT_EQ(qf::client_discover(address, port, kQuietMs, servers, 4, &count), qf::QF_CLIENT_OK)
        << address;
    ASSERT_EQ(count, 1) << address;
    EXPECT_STREQ(servers[0].address, "127.0.0.1");
    EXPECT_EQ(servers[0].port, port);
  }
}

TEST(ClientWithServer, RequestsAndReplies) {
  RealServer server;
  ASSERT_TRUE(server.ready);
  Connection client;
  ASSERT_EQ(qf::client_connect(&client.c, "127.0.0.1", server.port, kWaitMs), qf::QF_CLIENT_OK);
  qf::JsonEncoder e;
  qf::ini_encoder(&e);
  qf::add_integer(&e, "n", 5);
  char* reply = nullptr;
  qf::JsonParser parsed{};
  EXPECT_EQ(qf::client_post(&client.c, "echo", &e, kWaitMs, &reply, &parsed), qf::QF_CLIENT_OK);
  // The suite's echo resource answers with the received number under "got", so the value proves
  // that the body made the round trip through both encoders.
  EXPECT_EQ(tk::take_text(reply), "{\"got\": 5}");
  EXPECT_EQ(qf::get_integer(&parsed, "got"), 5);
  qf::clean_json_parser(&parsed);
  // client_post does not take over the encoder; the caller cleans it after use.
  qf::clean_json_encoder(&e);
  EXPECT_EQ(qf::client_post_text(&client.c, "echo", "{\"n\": 9}", kWaitMs, &reply, nullptr),
            qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::take_text(reply), "{\"got\": 9}");
  EXPECT_EQ(qf::client_get(&client.c, "scores", kWaitMs, &reply, nullptr), qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::take_text(reply), "{\"top\": 42}");
}

TEST(ClientWithServer, ErrorRepliesFromTheServer) {
  RealServer server;
  ASSERT_TRUE(server.ready);
  Connection client;
  ASSERT_EQ(qf::client_connect(&client.c, "127.0.0.1", server.port, kWaitMs), qf::QF_CLIENT_OK);
  // Holds back what the server writes to standard error for the failures provoked here, for the
  // rest of this test.
  tk::CaptureFd quiet(2);
  char* reply = nullptr;
  qf::JsonParser parsed{};
  // No handler is registered for this resource, and the server still answers. An unknown resource
  // is therefore an error reply, not a timeout.
  EXPECT_EQ(qf::client_post_text(&client.c, "nobody", "{\"n\": 1}", kWaitMs, &reply, &parsed),
            qf::QF_CLIENT_ERROR_REPLY);
  EXPECT_EQ(tk::take_text(reply), kBadRequest);
  EXPECT_EQ(tk::take_text(qf::get_value(&parsed, "message")), "Bad Request");
  qf::clean_json_parser(&parsed);
  // A handler that replies and then fails: its reply, then the error reply.
  EXPECT_EQ(qf::client_post_text(&client.c, "half", "{\"n\": 1}", kWaitMs, &reply, nullptr),
            qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::take_text(reply), "{\"partial\": 1}");
  // The second line has to be read explicitly. Left in the buffer, it would be returned as the
  // answer to the next request, and all later replies would be off by one.
  EXPECT_EQ(qf::client_read_reply(&client.c, kWaitMs, &reply, nullptr), qf::QF_CLIENT_ERROR_REPLY);
  EXPECT_EQ(tk::take_text(reply), kBadRequest);
  // The client was not given up (two failures in a row only): a good request still works.
  EXPECT_EQ(qf::client_get(&client.c, "scores", kWaitMs, &reply, nullptr), qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::take_text(reply), "{\"top\": 42}");
}

TEST(ClientWithServer, NotificationsArriveInOrder) {
  RealServer server;
  ASSERT_TRUE(server.ready);
  Connection client;
  ASSERT_EQ(qf::client_connect(&client.c, "127.0.0.1", server.port, kWaitMs), qf::QF_CLIENT_OK);
  // Clears the id left by an earlier use, so a handler that did not run can't pass for one that
  // did.
  g_subscriber = -1;
  ASSERT_EQ(qf::client_post_text(&client.c, "subscribe", "{\"x\": 0}", kWaitMs, nullptr, nullptr),
            qf::QF_CLIENT_OK);
  qf::Client* subscriber = qf::get_client(g_subscriber);
  ASSERT_NE(subscriber, nullptr);
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    qf::JsonEncoder e;
    qf::ini_encoder(&e);
    qf::add_integer(&e, "seq", i);
    // All twenty are sent before the first is read, so they pile up in the buffers and the client
    // must cut them apart without losing or reordering them.
    EXPECT_EQ(qf::notify_client(subscriber, "POST", "tick", &e), 1);
    qf::clean_json_encoder(&e);
  }
  for (int i = 0; i < kCount; ++i) {
    qf::QfNotification n;
    qf::JsonParser parsed{};
    ASSERT_EQ(qf::client_next_notification(&client.c, kWaitMs, &n, &parsed), qf::QF_CLIENT_OK);
    EXPECT_STREQ(n.method, "POST");
    EXPECT_STREQ(n.resource, "tick");
    EXPECT_EQ(qf::get_integer(&parsed, "seq"), i);
    qf::clean_json_parser(&parsed);
    qf::client_free_notification(&n);
  }
  qf::QfNotification n;
  // Nothing may remain after the twenty, so a duplicated notification would be noticed here.
  EXPECT_EQ(qf::client_next_notification(&client.c, kQuietMs, &n, nullptr), qf::QF_CLIENT_TIMEOUT);
}

// One thread waits for notifications while another makes requests on the same record.
TEST(ClientWithServer, ANotificationThreadBesideARequestThread) {
  RealServer server;
  ASSERT_TRUE(server.ready);
  Connection client;
  ASSERT_EQ(qf::client_connect(&client.c, "127.0.0.1", server.port, kWaitMs), qf::QF_CLIENT_OK);
  constexpr int kCount = 30;
  // Written by the listener thread alone and read here after the join, which is why no lock is
  // needed.
  std::vector<int> seen;
  std::thread listener([&] {
    for (int i = 0; i < kCount; ++i) {
      qf::QfNotification n;
      qf::JsonParser parsed{};
      // A failure ends the thread and leaves the list short, so it shows up in the final
      // comparison.
      if (qf::client_next_notification(&client.c, kWaitMs, &n, &parsed) != qf::QF_CLIENT_OK) return;
      seen.push_back(qf::get_integer(&parsed, "n"));
      qf::clean_json_parser(&parsed);
      qf::client_free_notification(&n);
    }
  });
  for (int i = 0; i < kCount; ++i) {
    // Each ping carries its index, so a reply or a notification that went to the wrong call would
    // show a wrong number.
    std::string body = "{\"n\": " + std::to_string(i) + "}";
    char* reply = nullptr;
    EXPECT_EQ(qf::client_post_text(&client.c, "ping", body.c_str(), kWaitMs, &reply, nullptr),
              qf::QF_CLIENT_OK);
    EXPECT_EQ(tk::take_text(reply), "{\"pong\": " + std::to_string(i) + "}");
  }
  listener.join();
  std::vector<int> expected;
  for (int i = 0; i < kCount; ++i) expected.push_back(i);
  EXPECT_EQ(seen, expected);
}

}  // namespace

// ---- Sessions ----

namespace {

// The n of the next notification, or -1.
int next_tick(qf::QfConnection* c) {
  qf::QfNotification n;
  // Zeroed before the call and cleaned after a success; the number has to be read out before that
  // cleaning.
  qf::JsonParser parsed{};
  if (qf::client_next_notification(c, kWaitMs, &n, &parsed) != qf::QF_CLIENT_OK) return -1;
  int value = qf::get_integer(&parsed, "n");
  qf::clean_json_parser(&parsed);
  qf::client_free_notification(&n);
  return value;
}

// Counted by a server callback and polled by the test from its own thread, hence atomic. It
// outlives a test, so its user resets it first.
std::atomic<int> departures{0};
void count_departure(int) {
  ++departures;
}

std::atomic<int> suspended{-1};
void note_suspension(int id, int event) {
  // Other session events are ignored, so the stored id means that this client's loss has been
  // noticed, not that something else happened to it.
  if (event == qf::QF_SESSION_SUSPENDED) suspended = id;
}

}  // namespace

TEST(ClientSession, ResumesAfterItsConnectionsAreLostWithWhatItMissed) {
  RealServer server;
  ASSERT_TRUE(server.ready);
  // Reset before the handler is installed, so an event can't be wiped out by a late reset.
  suspended = -1;
  qf::set_session_handler(note_suspension);
  Connection client;
  ASSERT_EQ(qf::client_connect_session(&client.c, "127.0.0.1", server.port, kWaitMs), qf::QF_CLIENT_OK);
  int id = qf::client_session_id(&client.c);
  ASSERT_GE(id, 0);
  EXPECT_EQ(std::strlen(client.c.session_token), 32u);
  // Ticks 0, 1 and 2 are sent but only 0 is read, so two are outstanding when the connections
  // drop. The received count stands at 1 and marks where the resumed stream has to continue.
  for (int n = 0; n < 3; ++n) ASSERT_EQ(qf::servertest::notify_tick(n), 1);
  EXPECT_EQ(next_tick(&client.c), 0);
  EXPECT_EQ(client.c.received, 1u);
  // The network drops both connections; the server keeps what it sends meanwhile.
  ::shutdown(client.c.request_fd, SHUT_RDWR);
  ::shutdown(client.c.notification_fd, SHUT_RDWR);
  // The server must have noticed the loss before tick 3 is sent; only then does that tick test
  // what is kept for an absent client.
  ASSERT_TRUE(tk::wait_until([&] { return suspended == id; }));
  ASSERT_EQ(qf::servertest::notify_tick(3), 1);
  ASSERT_EQ(qf::client_resume(&client.c, kWaitMs), qf::QF_CLIENT_OK);
  EXPECT_EQ(qf::client_session_id(&client.c), id);
  // Ticks 1 and 2 were sent before the loss and 3 during it. Each must arrive once and in order,
  // with neither a gap nor a repeat of 0.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(next_tick(&client.c), n);
  char* reply = nullptr;
  EXPECT_EQ(qf::client_get(&client.c, "scores", kWaitMs, &reply, nullptr), qf::QF_CLIENT_OK);
  EXPECT_EQ(tk::take_text(reply), "{\"top\": 42}");
  EXPECT_EQ(qf::get_number_client(), id + 1);  // the same client, not a new one
  // Uninstalled before the server is torn down, so the clients lost at that point don't reach this
  // callback.
  qf::set_session_handler(nullptr);
}

TEST(ClientSession, AForgottenSessionGivesGoneAndCloses) {
  RealServer server;
  ASSERT_TRUE(server.ready);
  Connection client;
  ASSERT_EQ(qf::client_connect_session(&client.c, "127.0.0.1", server.port, kWaitMs), qf::QF_CLIENT_OK);
  int id = qf::client_session_id(&client.c);
  tk::CaptureFd quiet(2);
  // Takes the client away on the server's side without telling the client, which still believes
  // that it has a session.
  qf::remove_client(id);
  // GONE differs from a network failure: trying again can't help. The record is closed and its
  // session id dropped, so the second resume below is refused as a bad argument without contacting
  // the server.
  EXPECT_EQ(qf::client_resume(&client.c, kWaitMs), qf::QF_CLIENT_GONE);
  EXPECT_EQ(qf::client_session_id(&client.c), -1);
  EXPECT_EQ(client.c.request_fd, -1);
  EXPECT_EQ(qf::client_resume(&client.c, kWaitMs), qf::QF_CLIENT_BAD_ARGUMENT);
}

TEST(ClientSession, CloseSaysByeAndTheServerRemovesTheClientAtOnce) {
  RealServer server;
  ASSERT_TRUE(server.ready);
  departures = 0;
  qf::set_departure_handler(count_departure);
  {
    // The inner scope destroys the client and ends the capture while the departure handler is
    // still installed.
    Connection client;
    ASSERT_EQ(qf::client_connect_session(&client.c, "127.0.0.1", server.port, kWaitMs), qf::QF_CLIENT_OK);
    // Data left unread at close can make TCP reset the connection instead of ending it in order.
    // The goodbye must be understood all the same.
    ASSERT_EQ(qf::servertest::notify_tick(1), 1);  // unread when it closes
    tk::CaptureFd quiet(2);
    qf::client_close(&client.c);
    // Within the wait, far inside the 30 s grace: BYE, not a lost connection.
    EXPECT_TRUE(tk::wait_until([] { return departures == 1; }, kWaitMs));
  }
  qf::set_departure_handler(nullptr);
}

TEST(ClientSession, AServerWithoutSessionsGetsThePlainLine) {
  // An older server closes a line it does not know, then takes the plain one.
  FakeServer old;
  ASSERT_TRUE(old.listening());
  std::string second_line;
  // Unlike a plain connect, opening a session waits for the server's answer to the pairing line,
  // so the fake has to run beside it.
  std::thread server([&] {
    if (old.accept_pair()) second_line = old.pair_line();
  });
  Connection client;
  EXPECT_EQ(qf::client_connect_session(&client.c, "127.0.0.1", old.port(), kWaitMs), qf::QF_CLIENT_OK);
  // second_line is written by the thread, so the join must come before it is read.
  server.join();
  // The port must be that of the request connection the client holds at the end; a line naming an
  // earlier, abandoned connection would not pair with it.
  EXPECT_EQ(second_line, "PAIR " + std::to_string(tk::local_port(client.c.request_fd)) + "\n");
  // Connecting reports OK even though no session exists. A caller that depends on resuming has to
  // check for an id of -1, since client_resume then has nothing to go back to.
  EXPECT_EQ(qf::client_session_id(&client.c), -1);
  EXPECT_EQ(qf::client_resume(&client.c, kWaitMs), qf::QF_CLIENT_BAD_ARGUMENT);
}
