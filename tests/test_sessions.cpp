// Sessions: a client that asks for one is told its identifier and token, is suspended
// when its connections are lost (reset, shut down, or taken over), comes back with
// every notification it missed, exactly once and in order, leaves with BYE, and goes
// at the end of its grace or past its held-bytes bound. Real sockets on loopback, cut by
// the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client.h"
#include "internal/session.h"
#include "json_encoder.h"
#include "protocol.h"
#include "quillfeathers_server.h"
#include "server_settings.h"
#include "server_support.h"
#include "testkit.h"

namespace qf {
namespace {

using servertest::kPingReply;
using servertest::kPingRequest;
using servertest::line;
using servertest::whoami_handler;
using testkit::Peer;

// What the server program heard, in order: "S<id>" suspended, "R<id>" resumed, "D<id>"
// departed.
std::mutex heard_lock;
std::vector<std::string> heard;

void on_session(int id, int event) {
  std::lock_guard guard(heard_lock);
  heard.push_back((event == QF_SESSION_SUSPENDED ? "S" : event == QF_SESSION_RESUMED ? "R" : "?") +
                  std::to_string(id));
}
void on_departure(int id) {
  std::lock_guard guard(heard_lock);
  heard.push_back("D" + std::to_string(id));
}
std::vector<std::string> heard_now() {
  std::lock_guard guard(heard_lock);
  return heard;
}
std::size_t heard_count(const std::string& event) {
  auto all = heard_now();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
}

using servertest::tick;

// Closes fd with a reset (SO_LINGER 0), as a network that drops the connection would.
void reset(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// One line, read a byte at a time so that what follows it stays queued; what came
// when the peer closes or the time runs out.
std::string read_line(int fd, int timeout_ms = 2000) {
  std::string text;
  while (text.empty() || text.back() != '\n') {
    if (!testkit::wait_readable(fd, timeout_ms)) break;
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    text += c;
  }
  return text;
}

struct Session {
  Peer peer;
  std::string token;
  std::string first_line;  // what the server wrote first on the notification connection
};

class Sessions : public servertest::TcpServerFront {
 protected:
  void SetUp() override {
    TcpServerFront::SetUp();
    add_get_handler("whoami", whoami_handler);
    {
      std::lock_guard guard(heard_lock);
      heard.clear();
    }
    set_session_handler(on_session);
    set_departure_handler(on_departure);
  }
  void TearDown() override {
    TcpServerFront::TearDown();
    set_session_handler(nullptr);
    set_departure_handler(nullptr);
  }

  // A request connection from `source`, then a notification connection with `pair_tail`
  // after "PAIR <port>"; the first line the server writes on it.
  Session open(const std::string& pair_tail, const char* source = "127.0.0.1") {
    Session s;
    s.peer.request = own(testkit::tcp_connect_from(source, port_));
    s.peer.notification = own(testkit::tcp_connect_from(source, port_ + 1));
    EXPECT_GE(s.peer.request, 0);
    EXPECT_GE(s.peer.notification, 0);
    std::string pair = "PAIR " + std::to_string(testkit::local_port(s.peer.request)) + pair_tail + "\n";
    EXPECT_TRUE(testkit::send_all(s.peer.notification, pair));
    s.first_line = read_line(s.peer.notification);
    // "SESSION <id> <32 lowercase hexadecimal digits>\n"
    int id = -1;
    char token[33] = {};
    char end = 0;
    if (std::sscanf(s.first_line.c_str(), "SESSION %d %32[0-9a-f]%c", &id, token, &end) == 3 &&
        end == '\n' && std::strlen(token) == 32 && id >= 0 &&
        s.first_line == "SESSION " + std::to_string(id) + " " + token + "\n") {
      s.peer.id = id;
      s.token = token;
    }
    return s;
  }
  Session begin(const char* source = "127.0.0.1") { return open(" SESSION", source); }
  Session resume(const Session& old, std::uint64_t received, const char* source = "127.0.0.1") {
    return open(" RESUME " + std::to_string(old.peer.id) + " " + old.token + " " +
                    std::to_string(received),
                source);
  }
  // Whether the server knows the peer as client `id` (its whoami reply).
  static bool is_client(const Peer& peer, int id) {
    return testkit::ask(peer, "GET whoami\n") == "{\"id\": " + std::to_string(id) + "}\n";
  }
  static bool suspended(int id) { return heard_count("S" + std::to_string(id)) > 0; }
};

// ---- What a session keeps ----

HeldMessage held_text(const std::string& text) {
  return std::make_shared<const std::string>(text);
}

// Writes every unwritten message, as a connection's writer does; their texts joined.
std::string write_all_owed(HeldNotifications& held) {
  std::string out;
  std::uint64_t number = 0;
  while (HeldMessage m = held.next_unwritten(&number)) {
    out += *m;
    held.written(number);
  }
  return out;
}

TEST(HeldNotifications, KeepsWithinItsBoundAndReplaysAfterACount) {
  HeldNotifications held;
  for (const char* text : {"aaaa", "bbbb", "cccc"})
    ASSERT_EQ(held.keep(held_text(text), 12, false), HeldNotifications::Kept::kKept);
  EXPECT_EQ(write_all_owed(held), "aaaabbbbcccc");
  // Live: the oldest written ones make room.
  ASSERT_EQ(held.keep(held_text("dddd"), 12, false), HeldNotifications::Kept::kKept);
  EXPECT_EQ(write_all_owed(held), "dddd");
  struct Case {
    std::uint64_t received;
    bool kept;
    std::string replay;
  };
  const Case cases[] = {
      {4, true, ""}, {3, true, "dddd"}, {1, true, "bbbbccccdddd"}, {0, false, ""}, {5, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(held.rewind_if_kept(c.received), c.kept);
    if (c.kept) {
      EXPECT_EQ(write_all_owed(held), c.replay);
    }
  }
}

TEST(HeldNotifications, ASuspendedClientPastTheBoundIsOverForGood) {
  HeldNotifications held;
  ASSERT_EQ(held.keep(held_text("aaaa"), 8, true), HeldNotifications::Kept::kKept);
  ASSERT_EQ(held.keep(held_text("bbbb"), 8, true), HeldNotifications::Kept::kKept);
  EXPECT_EQ(held.keep(held_text("c"), 8, true), HeldNotifications::Kept::kOverBound);
  EXPECT_TRUE(held.over_bound());
  EXPECT_EQ(held.keep(held_text("d"), 1 << 20, false), HeldNotifications::Kept::kOverBound);
}

TEST(HeldNotifications, ALiveClientIsSentAMessageLargerThanTheBound) {
  HeldNotifications held;
  ASSERT_EQ(held.keep(held_text(std::string(100, 'x')), 10, false), HeldNotifications::Kept::kKept);
  EXPECT_EQ(write_all_owed(held).size(), 100u);
  ASSERT_EQ(held.keep(held_text("small"), 10, false), HeldNotifications::Kept::kKept);
  EXPECT_EQ(write_all_owed(held), "small");
  EXPECT_FALSE(held.rewind_if_kept(0));  // the large one is no longer kept
  // With an unwritten one waiting, a large one passes the bound.
  ASSERT_EQ(held.keep(held_text("wait"), 10, false), HeldNotifications::Kept::kKept);
  EXPECT_EQ(held.keep(held_text(std::string(100, 'y')), 10, false), HeldNotifications::Kept::kOverBound);
}

TEST(SessionToken, IsFreshHexAndComparedWhole) {
  char a[kSessionTokenDigits + 1], b[kSessionTokenDigits + 1];
  ASSERT_TRUE(make_session_token(a));
  ASSERT_TRUE(make_session_token(b));
  EXPECT_EQ(std::strlen(a), kSessionTokenDigits);
  EXPECT_EQ(std::string(a).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_STRNE(a, b);
  EXPECT_TRUE(same_session_token(a, a));
  for (std::size_t at : {std::size_t{0}, std::size_t{17}, kSessionTokenDigits - 1}) {
    char c[kSessionTokenDigits + 1];
    std::memcpy(c, a, sizeof c);
    c[at] = c[at] == '0' ? '1' : '0';
    EXPECT_FALSE(same_session_token(a, c)) << at;
  }
  forget_session_token(a);
  EXPECT_EQ(std::string(a, kSessionTokenDigits), std::string(kSessionTokenDigits, '\0'));
}

// ---- Asking for a session ----

TEST_F(Sessions, ASessionClientIsToldItsIdentifierAndAFreshTokenFirst) {
  Session a = begin(), b = begin();
  ASSERT_FALSE(a.token.empty()) << a.first_line;
  ASSERT_FALSE(b.token.empty()) << b.first_line;
  EXPECT_NE(a.token, b.token);
  EXPECT_TRUE(is_client(a.peer, a.peer.id));
  EXPECT_TRUE(is_client(b.peer, b.peer.id));
  // The SESSION line comes before any notification, and is not counted as one.
  ASSERT_EQ(servertest::notify_tick(1), 1);
  EXPECT_EQ(testkit::recv_until(a.peer.notification, "\n", 2), tick(1));
}

TEST_F(Sessions, WithSessionsOffTheClientIsToldItsIdentifierOnly) {
  ASSERT_EQ(set_session_grace_ms(0), 1);
  Session a = open(" SESSION");
  EXPECT_EQ(a.first_line, "SESSION 0\n");
  // A plain client, removed at once when it goes.
  EXPECT_TRUE(is_client(a.peer, 0));
  reset(a.peer.request);
  EXPECT_TRUE(testkit::wait_until([] { return heard_count("D0") == 1; }));
  EXPECT_EQ(heard_count("S0"), 0u);
}

TEST_F(Sessions, APlainClientGetsNoSessionLine) {
  Peer plain = testkit::connect_with_line(port_);
  own(plain.request);
  own(plain.notification);
  ASSERT_TRUE(testkit::wait_until([] { return get_number_client() == 1; }));
  ASSERT_EQ(testkit::ask(plain, kPingRequest), kPingReply);
  ASSERT_EQ(servertest::notify_tick(5), 1);
  EXPECT_EQ(testkit::recv_until(plain.notification, "\n", 2), tick(5));
}

// ---- Resuming ----

// How the test loses the old connections.
enum class Cut { kResetBoth, kResetRequest, kResetNotification, kShutDownBoth, kKeepOpen };

TEST_F(Sessions, AResumedClientIsItselfAndGetsWhatItMissedOnceInOrder) {
  struct Case {
    const char* name;
    Cut cut;
    const char* source;  // where the new connections come from
  };
  const Case cases[] = {
      {"reset of both", Cut::kResetBoth, "127.0.0.1"},
      {"reset of the request connection", Cut::kResetRequest, "127.0.0.1"},
      {"reset of the notification connection", Cut::kResetNotification, "127.0.0.1"},
      {"shutdown of both", Cut::kShutDownBoth, "127.0.0.1"},
      {"old connections still open (take-over)", Cut::kKeepOpen, "127.0.0.1"},
      {"from another address", Cut::kResetBoth, "127.0.0.2"},
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = begin();
    ASSERT_FALSE(s.token.empty()) << s.first_line;
    // Five notifications; the client reads two. The other three went into a connection
    // about to die, which the server does not know yet.
    int first = next;
    for (int k = 0; k < 5; ++k) ASSERT_EQ(servertest::notify_tick(next++), 1);
    std::string two = tick(first) + tick(first + 1);
    ASSERT_EQ(testkit::recv_exact(s.peer.notification, two.size()), two);
    switch (c.cut) {
      case Cut::kResetBoth:
        reset(s.peer.request);
        reset(s.peer.notification);
        break;
      case Cut::kResetRequest:
        reset(s.peer.request);
        break;
      case Cut::kResetNotification:
        reset(s.peer.notification);
        break;
      case Cut::kShutDownBoth:
        ::shutdown(s.peer.request, SHUT_RDWR);
        ::shutdown(s.peer.notification, SHUT_RDWR);
        break;
      case Cut::kKeepOpen:
        break;
    }
    if (c.cut != Cut::kKeepOpen) {
      ASSERT_TRUE(testkit::wait_until([&] { return suspended(s.peer.id); }));
      // Sent during the gap: kept for it, counted as sent.
      for (int k = 0; k < 3; ++k) ASSERT_EQ(servertest::notify_tick(next++), 1);
    }
    Session back = resume(s, 2, c.source);
    EXPECT_EQ(back.first_line, "SESSION " + std::to_string(s.peer.id) + " " + s.token + "\n");
    std::string expected;
    for (int n = first + 2; n < next; ++n) expected += tick(n);
    int owed = next - first - 2;
    EXPECT_EQ(testkit::recv_until(back.peer.notification, "\n", 2 * owed), expected);
    EXPECT_TRUE(is_client(back.peer, s.peer.id));
    // Later notifications come once, on the new connection only.
    ASSERT_EQ(servertest::notify_tick(next), 1);
    EXPECT_EQ(testkit::recv_until(back.peer.notification, "\n", 2), tick(next));
    ++next;
    EXPECT_TRUE(testkit::wait_until([&] { return heard_count("R" + std::to_string(s.peer.id)) == 1; }));
    EXPECT_EQ(heard_count("D" + std::to_string(s.peer.id)), 0u);
    if (c.cut == Cut::kKeepOpen) {
      // The old connections are closed by the take-over.
      EXPECT_TRUE(testkit::wait_closed(s.peer.request));
    }
    // The rest of the session still goes on: requests, and nobody else counted.
    EXPECT_EQ(testkit::ask(back.peer, kPingRequest), kPingReply);
    EXPECT_EQ(get_number_client(), s.peer.id + 1);
  }
}

TEST_F(Sessions, AFailedResumeCanBeTriedAgainWithTheSameToken) {
  Session s = begin(), other = begin();
  ASSERT_FALSE(s.token.empty());
  ASSERT_FALSE(other.token.empty());
  ASSERT_EQ(servertest::notify_tick(0), 1);
  reset(s.peer.request);
  reset(s.peer.notification);
  ASSERT_TRUE(testkit::wait_until([&] { return suspended(s.peer.id); }));
  struct Case {
    const char* name;
    std::string tail;
  };
  std::string wrong = s.token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const Case refusals[] = {
      {"a wrong token", " RESUME " + std::to_string(s.peer.id) + " " + wrong + " 0"},
      {"another client's token", " RESUME " + std::to_string(s.peer.id) + " " + other.token + " 0"},
      {"an unknown identifier", " RESUME 99 " + s.token + " 0"},
      {"more received than were sent", " RESUME " + std::to_string(s.peer.id) + " " + s.token + " 5"},
      {"not a session client", " RESUME 99 " + s.token + " 0"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    testkit::CaptureFd err(2);
    Session refused = open(c.tail);
    EXPECT_EQ(refused.first_line, "GONE\n");
    EXPECT_TRUE(testkit::wait_closed(refused.peer.notification));
    EXPECT_TRUE(testkit::wait_closed(refused.peer.request));
    std::string lines = err.text();
    EXPECT_EQ(lines, line(320, "Reprise de session refusée"));
    EXPECT_EQ(lines.find(s.token), std::string::npos);
  }
  EXPECT_EQ(get_number_client(), 2);  // no client was made
  Session back = resume(s, 0);
  EXPECT_EQ(back.first_line, "SESSION " + std::to_string(s.peer.id) + " " + s.token + "\n");
  EXPECT_EQ(testkit::recv_until(back.peer.notification, "\n", 2), tick(0));
  EXPECT_TRUE(is_client(back.peer, s.peer.id));
}

TEST_F(Sessions, ALineThatNamesNoWaitingRequestConnectionIsToldGone) {
  // Behind a router that rewrites ports, the line names a port the server never saw:
  // the address rule would pair it with whatever request connection waits there.
  int stray = own(testkit::tcp_connect(port_));
  ASSERT_GE(stray, 0);
  for (const std::string& tail : {std::string(" SESSION"), " RESUME 0 " + std::string(32, 'a') + " 0"}) {
    SCOPED_TRACE(tail);
    testkit::CaptureFd err(2);
    int notification = own(testkit::tcp_connect(port_ + 1));
    ASSERT_TRUE(testkit::send_all(notification, "PAIR 1" + tail + "\n"));
    EXPECT_EQ(read_line(notification), "GONE\n");
    EXPECT_TRUE(testkit::wait_closed(notification));
    EXPECT_EQ(err.text(), line(320, "Reprise de session refusée"));
  }
  EXPECT_EQ(get_number_client(), 0);
}

// ---- Leaving ----

TEST_F(Sessions, GraceExpiryRemovesTheClientOnce) {
  ASSERT_EQ(set_session_grace_ms(200), 1);
  Session s = begin();
  ASSERT_FALSE(s.token.empty());
  reset(s.peer.request);
  reset(s.peer.notification);
  std::string departed = "D" + std::to_string(s.peer.id);
  ASSERT_TRUE(testkit::wait_until([&] { return heard_count(departed) == 1; }, 5000));
  EXPECT_EQ(heard_now(), (std::vector<std::string>{"S0", "D0"}));
  // Its session is over: a resume is refused.
  testkit::CaptureFd err(2);
  EXPECT_EQ(resume(s, 0).first_line, "GONE\n");
  err.text();
  EXPECT_EQ(heard_count(departed), 1u);
}

TEST_F(Sessions, ByeServesWhatCameBeforeItThenRemovesAtOnce) {
  Session s = begin();
  ASSERT_FALSE(s.token.empty());
  ASSERT_TRUE(testkit::send_all(s.peer.request, kPingRequest));
  ASSERT_EQ(testkit::recv_until(s.peer.request, "\n"), kPingReply);
  ASSERT_TRUE(testkit::send_all(s.peer.request, kPingRequest));
  ASSERT_TRUE(testkit::send_all(s.peer.notification, "BYE\n"));
  EXPECT_EQ(testkit::recv_until(s.peer.request, "\n"), kPingReply);
  ASSERT_TRUE(testkit::wait_until([] { return heard_count("D0") == 1; }));
  EXPECT_EQ(heard_now(), (std::vector<std::string>{"D0"}));  // never suspended
  EXPECT_TRUE(testkit::wait_closed(s.peer.request));
  EXPECT_EQ(get_client(0), nullptr);
}

TEST_F(Sessions, AByeThatComesJustAfterTheRequestConnectionsEndStillLeaves) {
  // Two connections: the request connection's end may reach the server before the BYE.
  Session s = begin();
  ASSERT_FALSE(s.token.empty());
  ::shutdown(s.peer.request, SHUT_WR);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(testkit::send_all(s.peer.notification, "BY"));
  ASSERT_TRUE(testkit::send_all(s.peer.notification, "E\n"));
  ASSERT_TRUE(testkit::wait_until([] { return heard_count("D0") == 1; }));
  EXPECT_EQ(heard_now(), (std::vector<std::string>{"D0"}));
}

TEST_F(Sessions, AnythingElseOnTheNotificationConnectionRemovesTheClient) {
  for (const char* junk : {"BYE \n", "HELLO\n", "BYEBYE\n"}) {
    SCOPED_TRACE(junk);
    Session s = begin();
    ASSERT_FALSE(s.token.empty());
    testkit::CaptureFd err(2);
    ASSERT_TRUE(testkit::send_all(s.peer.notification, junk));
    std::string departed = "D" + std::to_string(s.peer.id);
    EXPECT_TRUE(testkit::wait_until([&] { return heard_count(departed) == 1; }));
    EXPECT_FALSE(suspended(s.peer.id));
    err.text();
  }
}

TEST_F(Sessions, ASuspendedClientPastItsHeldBytesIsRemoved) {
  // Room for a few ticks only.
  ASSERT_EQ(set_session_held_bytes(100), 1);
  Session s = begin();
  ASSERT_FALSE(s.token.empty());
  reset(s.peer.request);
  reset(s.peer.notification);
  ASSERT_TRUE(testkit::wait_until([&] { return suspended(s.peer.id); }));
  testkit::CaptureFd err(2);
  int sent_while_kept = 0;
  for (int n = 0; n < 20 && heard_count("D0") == 0; ++n) {
    if (servertest::notify_tick(n) == 1) ++sent_while_kept;
  }
  std::string lines = err.text();
  EXPECT_EQ(heard_count("D0"), 1u);
  EXPECT_EQ(sent_while_kept, 100 / static_cast<int>(tick(0).size()));
  EXPECT_EQ(lines, line(326, "Trop de notifications en attente, client retiré") +
                       line(312, "Impossible de notifier le client"));
  EXPECT_EQ(get_client(0), nullptr);
}

TEST_F(Sessions, ALiveClientDropsItsOldestKeptNotificationsToStayWithinTheBound) {
  ASSERT_EQ(set_session_held_bytes(100), 1);
  Session s = begin();
  ASSERT_FALSE(s.token.empty());
  for (int n = 0; n < 20; ++n) ASSERT_EQ(servertest::notify_tick(n), 1);
  std::string all;
  for (int n = 0; n < 20; ++n) all += tick(n);
  ASSERT_EQ(testkit::recv_until(s.peer.notification, "\n", 40), all);
  reset(s.peer.request);
  reset(s.peer.notification);
  ASSERT_TRUE(testkit::wait_until([&] { return suspended(s.peer.id); }));
  // All received: nothing to replay. An early count is no longer kept.
  testkit::CaptureFd err(2);
  EXPECT_EQ(resume(s, 1).first_line, "GONE\n");
  EXPECT_EQ(err.text(), line(320, "Reprise de session refusée"));
  Session back = resume(s, 20);
  EXPECT_EQ(back.first_line, "SESSION 0 " + s.token + "\n");
  EXPECT_TRUE(is_client(back.peer, 0));
}

// ---- Notifying a set ----

TEST_F(Sessions, NotifyClientsSendsToTheListedOnlyAndFailsPerEntry) {
  ASSERT_EQ(set_send_deadline_ms(300), 1);
  ASSERT_EQ(set_session_held_bytes(1 << 20), 1);  // room for the big one
  Session fast = begin(), suspended_one = begin(), left_out = begin();
  Peer slow = testkit::connect_with_line(port_);  // a plain client that stops reading
  own(slow.request);
  own(slow.notification);
  ASSERT_TRUE(testkit::wait_until([] { return get_number_client() == 4; }));
  ASSERT_EQ(testkit::ask(slow, kPingRequest), kPingReply);
  int small = 4096;
  ::setsockopt(slow.notification, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(get_client(3)->notification->client_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  reset(suspended_one.peer.request);
  reset(suspended_one.peer.notification);
  ASSERT_TRUE(testkit::wait_until([&] { return suspended(suspended_one.peer.id); }));

  std::string big(200000, 'x');
  JsonEncoder body;
  ini_encoder(&body);
  add_string(&body, "text", big.c_str());
  const int ids[] = {fast.peer.id, suspended_one.peer.id, 3, 77};
  testkit::CaptureFd err(2);
  int sent = notify_clients(ids, 4, "EVENT", "big", &body);
  std::string lines = err.text();
  clean_json_encoder(&body);
  EXPECT_EQ(sent, 0);
  // The slow one misses the deadline, the unknown one is no client: one line 312 each.
  auto numbers = servertest::front_lines(lines);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 312), 2) << lines;
  std::string message = "EVENT big\n{\"text\": \"" + big + "\"}\n";
  EXPECT_TRUE(testkit::recv_exact(fast.peer.notification, message.size(), 5000) == message);
  Session back = resume(suspended_one, 0);
  EXPECT_TRUE(testkit::recv_exact(back.peer.notification, message.size(), 5000) == message);
  // Not listed: nothing.
  EXPECT_FALSE(testkit::wait_readable(left_out.peer.notification, 200));
}

// ---- A crowd that drops and comes back while two threads broadcast ----

TEST_F(Sessions, TwoHundredClientsDropAndResumeWhileTwoThreadsBroadcast) {
  constexpr int kClients = 200, kPerThread = 40;
  std::vector<Session> sessions;
  for (int k = 0; k < kClients; ++k) {
    sessions.push_back(begin());
    ASSERT_FALSE(sessions.back().token.empty()) << k;
  }
  // What each client received: every notification of each thread once, in order.
  struct Seen {
    std::string pending;
    std::uint64_t whole = 0;  // notifications received in this session
    std::map<int, std::vector<int>> by_thread;
  };
  std::vector<Seen> seen(kClients);
  auto take = [&](int k, const std::string& bytes) {
    Seen& s = seen[k];
    s.pending += bytes;
    for (;;) {
      std::size_t first = s.pending.find('\n');
      if (first == std::string::npos) return;
      std::size_t second = s.pending.find('\n', first + 1);
      if (second == std::string::npos) return;
      std::string body = s.pending.substr(first + 1, second - first - 1);
      s.pending.erase(0, second + 1);
      ++s.whole;
      int thread = 0, n = 0;
      std::sscanf(body.c_str(), "{\"t\": %d, \"n\": %d}", &thread, &n);
      s.by_thread[thread].push_back(n);
    }
  };
  auto broadcast = [](int thread) {
    for (int n = 0; n < kPerThread; ++n) {
      JsonEncoder body;
      ini_encoder(&body);
      add_integer(&body, "t", thread);
      add_integer(&body, "n", n);
      notify_all("EVENT", "tick", &body);
      clean_json_encoder(&body);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  std::thread one(broadcast, 1), two(broadcast, 2);
  // Every client reads a little, drops both connections, and resumes at once with the
  // count it has.
  for (int k = 0; k < kClients; ++k) {
    Session& s = sessions[k];
    std::string got;
    if (testkit::wait_readable(s.peer.notification, 50)) {
      char buffer[4096];
      ssize_t n = ::recv(s.peer.notification, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) take(k, std::string(buffer, static_cast<std::size_t>(n)));
    }
    reset(s.peer.request);
    reset(s.peer.notification);
    seen[k].pending.clear();  // a part of one is not received
    Session back;
    for (int attempt = 0; attempt < 50; ++attempt) {
      back = resume(s, seen[k].whole);
      if (back.first_line == "SESSION " + std::to_string(s.peer.id) + " " + s.token + "\n") break;
      // Not yet suspended: the old connections may still be open to the server, which
      // then takes over; a GONE here would be a fault.
      ASSERT_NE(back.first_line, "GONE\n") << k;
    }
    back.token = s.token;
    back.peer.id = s.peer.id;
    s = back;
  }
  one.join();
  two.join();
  // Everything is out now: read each client to the end of the broadcast.
  for (int k = 0; k < kClients; ++k) {
    Session& s = sessions[k];
    while (seen[k].by_thread[1].size() + seen[k].by_thread[2].size() < 2u * kPerThread) {
      if (!testkit::wait_readable(s.peer.notification, 5000)) break;
      char buffer[65536];
      ssize_t n = ::recv(s.peer.notification, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      take(k, std::string(buffer, static_cast<std::size_t>(n)));
    }
    std::vector<int> all(kPerThread);
    for (int n = 0; n < kPerThread; ++n) all[n] = n;
    EXPECT_EQ(seen[k].by_thread[1], all) << "client " << k;
    EXPECT_EQ(seen[k].by_thread[2], all) << "client " << k;
  }
  EXPECT_EQ(get_number_client(), kClients);
  for (int k = 0; k < kClients; ++k) EXPECT_EQ(heard_count("D" + std::to_string(k)), 0u);
}

}  // namespace
}  // namespace qf
