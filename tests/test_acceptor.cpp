// Acceptance: the pairing rules on their own, then an acceptor on loopback facing port
// scans, half-open and stray connections, crowds of clients, slow and vanished peers,
// descriptor exhaustion, and the departures a server program hears of.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/acceptor.h"
#include "quillfeathers_server.h"
#include "internal/registry.h"
#include "server_settings.h"
#include "server_support.h"
#include "testkit.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using servertest::kPingReply;
using servertest::kPingRequest;
using servertest::line;
using servertest::TcpServerFront;
using servertest::whoami_handler;
using testkit::ask;
using testkit::connect_socket;
using testkit::connect_with_line;
using testkit::pairing_line;
using testkit::Peer;
using testkit::tcp_connect_from;
using testkit::tcp_socket;

// ---- The pairing line ----

TEST(PairingLine, WhatIsALineAPartOfOneOrNeither) {
  const std::string token(32, 'a');
  const std::string resume = "PAIR 40000 RESUME 7 " + token + " 12\n";
  struct Case {
    std::string bytes;
    int result;
    int port;
    PairingLine::Kind kind = PairingLine::kPlain;
  };
  const Case cases[] = {
      {"PAIR 40000\n", 1, 40000}, {"PAIR 1\n", 1, 1},     {"PAIR 65535\n", 1, 65535},
      {"", 0, 0},                 {"PA", 0, 0},            {"PAIR ", 0, 0},
      {"PAIR 123", 0, 0},         {"PAIR 0\n", -1, 0},     {"PAIR 65536\n", -1, 0},
      {"PAIR \n", -1, 0},         {"PAIR 123456", -1, 0},  {"PAIR 12\nX", -1, 0},
      {"POST ping\n{}", -1, 0},   {"pair 12\n", -1, 0},    {"PAIR 12\r\n", -1, 0},
      // Sessions: asking for one, and every cut of a resume's line.
      {"PAIR 40000 SESSION\n", 1, 40000, PairingLine::kSession},
      {"PAIR 40000 ", 0, 0},      {"PAIR 40000 SESS", 0, 0}, {"PAIR 40000 SESSION", 0, 0},
      {"PAIR 40000 SESSION \n", -1, 0},   {"PAIR 40000 session\n", -1, 0},
      {"PAIR 40000 SESSION\nX", -1, 0},   {"PAIR 40000  SESSION\n", -1, 0},
      {"PAIR 40000 X\n", -1, 0},
      {resume, 1, 40000, PairingLine::kResume},
      {resume.substr(0, resume.size() - 1), 0, 0},
      {resume.substr(0, 20), 0, 0},
      {resume + "X", -1, 0},
      {"PAIR 40000 RESUME 7 " + std::string(32, 'A') + " 12\n", -1, 0},
      {"PAIR 40000 RESUME 7 " + std::string(31, 'a') + " 12\n", -1, 0},
      {"PAIR 40000 RESUME 7 " + std::string(33, 'a') + " 12\n", -1, 0},
      {"PAIR 40000 RESUME 7 " + token + " \n", -1, 0},
      {"PAIR 40000 RESUME  " + token + " 1\n", -1, 0},
      {"PAIR 40000 RESUME 2147483648 " + token + " 1\n", -1, 0},
      {"PAIR 40000 RESUME 1 " + token + " 18446744073709551616\n", -1, 0},
      {"PAIR 40000 RESUME 1 " + token + " 18446744073709551615\n", 1, 40000, PairingLine::kResume},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    PairingLine line;
    EXPECT_EQ(parse_pairing_line(c.bytes.data(), c.bytes.size(), &line), c.result);
    if (c.result == 1) {
      EXPECT_EQ(line.port, c.port);
      EXPECT_EQ(line.kind, c.kind);
    }
  }
  PairingLine line;
  ASSERT_EQ(parse_pairing_line(resume.data(), resume.size(), &line), 1);
  EXPECT_EQ(line.id, 7);
  EXPECT_EQ(std::string(line.token), token);
  EXPECT_EQ(line.received, 12u);
  // The longest line fits the acceptor's buffer, and one byte more is no line.
  std::string longest = "PAIR 65535 RESUME 2147483647 " + token + " 18446744073709551615\n";
  EXPECT_EQ(longest.size(), kPairingLineMax);
  EXPECT_EQ(parse_pairing_line(longest.data(), longest.size(), &line), 1);
}

// ---- The pairing rules, event by event ----

class Rules : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kHere = 0x0100007f, kThere = 0x0200007f;
  PairClock::time_point at(int ms) const { return start_ + std::chrono::milliseconds(ms); }
  std::vector<PairingDecision> decide(int ms) { return pairing_.decide(at(ms), rules_); }
  static bool paired(const std::vector<PairingDecision>& d, int request, int notification) {
    return std::any_of(d.begin(), d.end(), [&](const PairingDecision& x) {
      return x.kind == PairingDecision::kPair && x.request == request &&
             x.notification == notification;
    });
  }
  static bool closed(const std::vector<PairingDecision>& d, int handle) {
    return std::any_of(d.begin(), d.end(), [&](const PairingDecision& x) {
      return x.kind == PairingDecision::kClose && x.notification == handle;
    });
  }

  PairClock::time_point start_ = PairClock::now();
  PairingRules rules_{100ms, 5000ms, 64, 1024};
  Pairing pairing_;
};

// Every pair of a run of decisions, as request -> notification.
std::map<int, int> pairs_of(const std::vector<PairingDecision>& d) {
  std::map<int, int> out;
  for (const PairingDecision& x : d)
    if (x.kind == PairingDecision::kPair) out[x.request] = x.notification;
  return out;
}

// Even a single client without a line waits the window: its line may still come.
TEST_F(Rules, TheOnlyRequestConnectionIsPairedOnceTheWindowHasPassedInSilence) {
  pairing_.add_request(10, kHere, 5000, at(0));
  pairing_.add_notification(11, kHere, at(1));
  EXPECT_TRUE(decide(1).empty());
  EXPECT_EQ(pairing_.next_event(rules_), at(100));  // the request connection's window
  EXPECT_TRUE(decide(100).empty());
  EXPECT_EQ(pairing_.next_event(rules_), at(101));
  EXPECT_TRUE(paired(decide(101), 10, 11));
  EXPECT_EQ(pairing_.waiting(), 0);
}

TEST_F(Rules, ABadLineIsReadBeforeAnyPairIsMade) {
  pairing_.add_request(10, kHere, 5000, at(0));
  pairing_.add_notification(11, kHere, at(1));
  pairing_.line_begun(11);
  // Past the window, a line on its way is still awaited (the acceptor closes a bad one).
  EXPECT_TRUE(decide(500).empty());
  pairing_.set_line(11, 5000);
  EXPECT_TRUE(paired(decide(501), 10, 11));
}

TEST_F(Rules, LinesPairWhateverTheOrder) {
  pairing_.add_request(10, kHere, 5000, at(0));
  pairing_.add_request(20, kHere, 6000, at(1));
  pairing_.add_notification(21, kHere, at(2));
  pairing_.add_notification(11, kHere, at(3));
  EXPECT_TRUE(decide(3).empty());  // the lines are awaited
  pairing_.set_line(21, 6000);
  pairing_.set_line(11, 5000);
  auto d = decide(4);
  EXPECT_TRUE(paired(d, 20, 21));
  EXPECT_TRUE(paired(d, 10, 11));
}

// A request connection left over (a scan, a half-open client) before a client that
// sends no line captures no one, however much older it is.
TEST_F(Rules, AStaleRequestConnectionCapturesNoOne) {
  for (int older : {50, 100, 3000}) {
    SCOPED_TRACE(older);
    Pairing pairing;
    pairing.add_request(10, kHere, 5000, at(0));
    pairing.add_request(20, kHere, 6000, at(older));
    pairing.add_notification(21, kHere, at(older + 1));
    EXPECT_TRUE(pairing.decide(at(older + 1), rules_).empty());
    auto d = pairing.decide(at(older + 101), rules_);
    EXPECT_TRUE(paired(d, 20, 21));
    EXPECT_EQ(pairs_of(d).size(), 1u);
    EXPECT_TRUE(pairing.knows(10));
  }
}

// Older clients, one after another from one address, each request connection first,
// as the acceptor sees them: it reads the request queue, the notification queue, the
// request queue again (what comes then gets the second pass's time), decides, and is
// now and then busy starting clients. Arrivals are drawn from a seeded generator.
struct Row {
  int clients = 1000;
  int gap_us = 120;         // at most, between one connection and the next
  int stall_every = 0;      // a client stalls up to 40 ms between its connections, once in this many
  int busy_us = 0;          // the acceptor is busy up to this long, once every four rounds
  int stale_before_ms = -1; // a half-open request connection that long before the first client
};

// Runs one row; the pairs made, request -> notification, with client k as 2k, 2k + 1.
std::map<int, int> run_row(const Row& row, unsigned seed, const PairingRules& rules, int* closes) {
  std::mt19937 random(seed);
  auto draw = [&](int below) { return below <= 0 ? 0 : static_cast<long>(random() % static_cast<unsigned>(below)); };
  Pairing pairing;
  const auto start = PairClock::now();
  auto at = [&](long us) { return start + std::chrono::microseconds(us); };
  std::vector<long> request_at(row.clients), notification_at(row.clients);
  long t = 0;
  if (row.stale_before_ms >= 0) {
    pairing.add_request(-2, 1, 9, at(0));
    t = row.stale_before_ms * 1000L;
  }
  for (int k = 0; k < row.clients; ++k) {
    request_at[k] = t += 20 + draw(row.gap_us);
    t += 20 + draw(row.gap_us);
    if (row.stall_every > 0 && draw(row.stall_every) == 0) t += draw(40'000);
    notification_at[k] = t;
  }
  std::map<int, int> made;
  *closes = 0;
  int requests = 0, notifications = 0;
  long now = 0;
  auto pass = [&](bool request, long stamp) {
    if (request) {
      for (; requests < row.clients && request_at[requests] <= now; ++requests)
        pairing.add_request(2 * requests, 1, 1000 + requests, at(stamp));
    } else {
      for (; notifications < row.clients && notification_at[notifications] <= now; ++notifications)
        pairing.add_notification(2 * notifications + 1, 1, at(stamp));
    }
  };
  for (long end = t + 1'000'000; now < end && static_cast<int>(made.size()) < row.clients;) {
    pass(true, now);
    now += draw(30);
    long second = now;
    pass(false, second);
    now += draw(30);
    pass(true, second);
    for (const PairingDecision& d : pairing.decide(at(now), rules)) {
      if (d.kind == PairingDecision::kPair) made[d.request] = d.notification;
      else ++*closes;
    }
    if (row.busy_us > 0 && draw(4) == 0) now += draw(row.busy_us);
    long next = end;
    if (requests < row.clients) next = std::min(next, request_at[requests]);
    if (notifications < row.clients) next = std::min(next, notification_at[notifications]);
    PairClock::time_point event = pairing.next_event(rules);
    if (event != PairClock::time_point::max())
      next = std::min<long>(next, std::chrono::duration_cast<std::chrono::microseconds>(event - start).count() + 1);
    now = std::max(now, next);
  }
  return made;
}

// Paired in the order they connected, whether the acceptor keeps up or races the row,
// whatever the window does meanwhile, with clients slow between their connections, and
// with a half-open request connection left before them.
TEST_F(Rules, OlderClientsOneAfterAnotherArePairedInOrder) {
  struct Case {
    const char* name;
    Row row;
  };
  const Case cases[] = {
      {"three", {3, 120, 0, 0, -1}},
      {"1000, the acceptor keeping up", {1000, 120, 0, 0, -1}},
      {"1000, the acceptor busy at times", {1000, 120, 0, 5000, -1}},
      {"1000, the acceptor far behind", {1000, 40, 0, 60'000, -1}},
      {"1000, some slow between their connections", {1000, 120, 200, 5000, -1}},
      {"1000 after a half-open one 50 ms before", {1000, 120, 0, 5000, 50}},
      {"1000 after a half-open one 100 ms before", {1000, 120, 0, 5000, 100}},
      {"one after a half-open one just before", {1, 120, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    for (unsigned seed = 0; seed < 10; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      int closes = 0;
      std::map<int, int> made = run_row(c.row, seed, rules_, &closes);
      ASSERT_EQ(made.size(), static_cast<std::size_t>(c.row.clients));
      for (int k = 0; k < c.row.clients; ++k) ASSERT_EQ(made[2 * k], 2 * k + 1) << "client " << k;
      EXPECT_EQ(closes, 0);
    }
  }
}

// A notification connection whose request connection reached the request queue only
// just after the pass that took the others (the acceptor raced the crowd) takes it when
// it comes, and the crowd keeps its order.
TEST_F(Rules, ANotificationConnectionAheadOfItsRequestConnectionKeepsTheOrder) {
  auto t = [&](long us) { return start_ + std::chrono::microseconds(us); };
  for (int k = 0; k < 5; ++k) pairing_.add_request(2 * k, kHere, 1000 + k, t(0));
  for (int k = 0; k < 6; ++k) pairing_.add_notification(2 * k + 1, kHere, t(10));
  // Taken by the pass over the request queue right after, which has the same time.
  pairing_.add_request(10, kHere, 1005, t(10));  // the sixth client's
  pairing_.add_request(12, kHere, 1006, t(10));  // the seventh's, whose other comes next
  EXPECT_TRUE(pairing_.decide(t(50'000), rules_).empty());
  pairing_.add_notification(13, kHere, t(60'000));
  std::map<int, int> made;
  for (auto [r, n] : pairs_of(pairing_.decide(t(202'000), rules_))) made[r] = n;
  ASSERT_EQ(made.size(), 7u);
  for (int k = 0; k < 7; ++k) EXPECT_EQ(made[2 * k], 2 * k + 1) << "client " << k;
}

// A stray connection to the notification port, then a client: the client gets its own.
TEST_F(Rules, AStrayNotificationConnectionTakesNoOne) {
  pairing_.add_notification(1, kHere, at(0));
  EXPECT_TRUE(decide(150).empty());
  pairing_.add_request(10, kHere, 5000, at(200));
  EXPECT_TRUE(decide(200).empty());
  pairing_.add_notification(11, kHere, at(201));
  auto d = decide(301);
  EXPECT_TRUE(paired(d, 10, 11));
  EXPECT_EQ(pairs_of(d).size(), 1u);
  EXPECT_TRUE(pairing_.knows(1));
}

// A line naming no waiting port (a router rewrote it) is a notification connection
// without a line, once its window has passed.
TEST_F(Rules, ALineNamingNoWaitingPortFallsBackToTheAddressRule) {
  pairing_.add_request(10, kHere, 5000, at(0));
  pairing_.add_notification(11, kHere, at(1));
  pairing_.set_line(11, 7777);
  EXPECT_TRUE(decide(1).empty());
  EXPECT_TRUE(paired(decide(101), 10, 11));
}

TEST_F(Rules, NeverAcrossAddressesNorWithAnyoneWhoCameLater) {
  pairing_.add_request(10, kThere, 5000, at(0));
  pairing_.add_notification(11, kHere, at(1));
  pairing_.set_line(11, 5000);
  EXPECT_TRUE(decide(1000).empty());
  pairing_.add_request(20, kHere, 6000, at(1001));  // another client's, later
  EXPECT_TRUE(decide(1101).empty());
  EXPECT_TRUE(decide(4999).empty());
  auto d = decide(5001);
  EXPECT_TRUE(closed(d, 10));
  EXPECT_TRUE(closed(d, 11));
  EXPECT_TRUE(pairing_.knows(20));
}

TEST_F(Rules, UnpairedConnectionsAreClosedAfterTheTimeout) {
  pairing_.add_request(10, kHere, 5000, at(0));
  pairing_.add_notification(11, kThere, at(10));
  EXPECT_TRUE(decide(4999).empty());
  auto d = decide(5000);
  EXPECT_TRUE(closed(d, 10));
  EXPECT_FALSE(closed(d, 11));
  EXPECT_TRUE(closed(decide(5010), 11));
  EXPECT_EQ(pairing_.waiting(), 0);
}

// The bounds close only what waits past its window with no partner, oldest first.
TEST_F(Rules, BeyondTheBoundsTheOldestWithoutAPartnerGoes) {
  rules_.per_address = 2;
  rules_.total = 3;
  pairing_.add_request(1, kHere, 1, at(0));
  pairing_.add_request(2, kHere, 2, at(1));
  pairing_.add_request(3, kHere, 3, at(2));
  EXPECT_TRUE(decide(3).empty());  // all in their window
  EXPECT_TRUE(decide(101).empty());  // the last came 99 ms ago: the run may still pair them
  auto d = decide(102);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(closed(d, 1));
  pairing_.add_request(4, kThere, 4, at(104));
  pairing_.add_request(5, kThere, 5, at(105));
  d = decide(106);
  ASSERT_EQ(d.size(), 1u);  // four wait, three may; the new ones are in their window
  EXPECT_TRUE(closed(d, 2));
  EXPECT_TRUE(decide(300).empty());  // three wait
}

// A crowd with lines from one address, its lines 20 ms behind: the bounds wait for them.
TEST_F(Rules, ACrowdWhoseLinesComeLateIsNotBrokenByTheBounds) {
  for (int clients : {64, 1000}) {
    SCOPED_TRACE(clients);
    Pairing pairing;
    std::map<int, int> made;
    std::vector<int> closes;
    auto run = [&](int ms) {
      for (const PairingDecision& x : pairing.decide(at(ms), rules_)) {
        if (x.kind == PairingDecision::kPair) made[x.request] = x.notification;
        else closes.push_back(x.notification);
      }
    };
    for (int k = 0; k < clients; ++k) pairing.add_request(2 * k, kHere, 1000 + k, at(0));
    run(0);
    for (int k = 0; k < clients; ++k) pairing.add_notification(2 * k + 1, kHere, at(1));
    run(1);
    for (int k = 0; k < clients; ++k) {
      pairing.set_line(2 * k + 1, 1000 + k);
      if (k % 16 == 15) run(21 + k / 16);
    }
    run(90);
    EXPECT_TRUE(closes.empty());
    ASSERT_EQ(made.size(), static_cast<std::size_t>(clients));
    for (int k = 0; k < clients; ++k) ASSERT_EQ(made[2 * k], 2 * k + 1);
  }
}

// Past four times the total bound, the oldest go whatever their state.
TEST_F(Rules, AHardCeilingHoldsWhateverTheState) {
  rules_.total = 2;
  for (int k = 0; k < 9; ++k) pairing_.add_request(k, kHere, 1000 + k, at(0));
  auto d = decide(1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(closed(d, 0));
  EXPECT_EQ(pairing_.waiting(), 8);
}

// A line naming a request connection closed meanwhile (for a bound, a timeout, by its
// peer) closes its notification connection too, instead of giving it another client's.
TEST_F(Rules, ALineNamingAClosedRequestConnectionClosesItsNotificationConnection) {
  rules_.per_address = 2;
  pairing_.add_request(1, kHere, 1001, at(0));
  pairing_.add_request(2, kHere, 1002, at(200));
  pairing_.add_request(3, kHere, 1003, at(201));
  EXPECT_TRUE(closed(decide(301), 1));  // for the bound
  pairing_.add_notification(11, kHere, at(400));
  pairing_.set_line(11, 1001);
  auto d = decide(400);
  EXPECT_TRUE(closed(d, 11));
  EXPECT_TRUE(pairs_of(d).empty());
  pairing_.forget(2, at(401));  // by its peer
  pairing_.add_notification(12, kHere, at(402));
  pairing_.set_line(12, 1002);
  EXPECT_TRUE(closed(decide(402), 12));
  EXPECT_TRUE(pairing_.knows(3));
}

// A crowd accepted in one go may be beyond the bounds with every partner already there:
// those pairs are made, and only what still waits counts against the bounds.
TEST_F(Rules, ConnectionsThatPairNowDoNotCountAgainstTheBounds) {
  rules_.total = 3;
  constexpr int kClients = 4;
  for (int k = 0; k < kClients; ++k) {
    std::uint32_t address = 0x0a00007f + (static_cast<std::uint32_t>(k) << 24);  // 127.0.0.10 + k
    pairing_.add_request(10 * k + 1, address, 1000 + k, at(k));
    pairing_.add_notification(10 * k + 2, address, at(10 + k));
    pairing_.set_line(10 * k + 2, 1000 + k);
  }
  pairing_.add_request(99, kThere, 9, at(20));  // waits: no partner
  auto d = decide(21);
  for (int k = 0; k < kClients; ++k) EXPECT_TRUE(paired(d, 10 * k + 1, 10 * k + 2)) << k;
  EXPECT_EQ(d.size(), static_cast<std::size_t>(kClients));
  EXPECT_TRUE(pairing_.knows(99));
}

TEST_F(Rules, AForgottenConnectionIsNeverPaired) {
  pairing_.add_request(10, kHere, 5000, at(0));
  pairing_.forget(10);  // its peer closed it
  pairing_.add_notification(11, kHere, at(1));
  EXPECT_TRUE(decide(1000).empty());
  EXPECT_FALSE(pairing_.knows(10));
}

// ---- An acceptor on loopback ----

std::mutex departed_lock;
std::vector<int> departed;
std::map<int, std::thread::id> departed_on;
void record_departure(int client_id) {
  std::lock_guard guard(departed_lock);
  departed.push_back(client_id);
  departed_on[client_id] = std::this_thread::get_id();
}
std::vector<int> departures() {
  std::lock_guard guard(departed_lock);
  return departed;
}

class Acceptance : public TcpServerFront {
 protected:
  void SetUp() override {
    reset_server_settings();
    TcpServerFront::SetUp();
    add_handler("POST", "whoami", whoami_handler);
    {
      std::lock_guard guard(departed_lock);
      departed.clear();
    }
    set_departure_handler(record_departure);
  }
  void TearDown() override {
    TcpServerFront::TearDown();
    set_departure_handler(nullptr);
  }

  // The identifier the server gave to the client of this request connection, or -1.
  static int id_of(int request) {
    if (!testkit::send_all(request, "POST whoami\n{}")) return -1;
    std::string reply = testkit::recv_until(request, "\n", 1, 5000);
    return reply.rfind("{\"id\": ", 0) == 0 ? std::atoi(reply.c_str() + 7) : -1;
  }
  // True when a notification to the client of this request connection arrives on
  // this notification connection: the two are one client.
  static bool one_client(int request, int notification) {
    int id = id_of(request);
    Client* client = get_client(id);
    if (client == nullptr) return false;
    JsonEncoder body;
    ini_encoder(&body);
    add_integer(&body, "to", id);
    int sent = notify_client(client, "POST", "check", &body);
    clean_json_encoder(&body);
    std::string expected = "POST check\n{\"to\": " + std::to_string(id) + "}\n";
    return sent == 1 && testkit::recv_until(notification, "\n", 2, 5000) == expected;
  }
  static void scan(int port, int times) {
    for (int k = 0; k < times; ++k) testkit::close_fd(testkit::tcp_connect(port));
  }
};

TEST_F(Acceptance, PortScansDoNotShiftThePairing) {
  scan(port_, 10);
  scan(port_ + 1, 3);
  for (int round = 0; round < 2; ++round) {
    int request = own(testkit::tcp_connect(port_));
    int notification = own(testkit::tcp_connect(port_ + 1));
    EXPECT_TRUE(one_client(request, notification)) << round;
    scan(port_, 5);
  }
  EXPECT_EQ(registry_live_count(), 2);
}

TEST_F(Acceptance, ARequestOnlyConnectionNeitherBlocksNorTakesAnotherClient) {
  ASSERT_TRUE(set_pair_timeout_ms(300));
  int elsewhere = own(tcp_connect_from("127.0.0.2", port_));
  int here = own(testkit::tcp_connect(port_));
  ASSERT_GE(elsewhere, 0);
  ASSERT_GE(here, 0);
  // Without the line: the newest request connection of the address, after the window.
  int request = own(testkit::tcp_connect(port_));
  int notification = own(testkit::tcp_connect(port_ + 1));
  EXPECT_TRUE(one_client(request, notification));
  // The half-open ones are closed once the pairing timeout has passed.
  EXPECT_TRUE(testkit::wait_closed(elsewhere, 5000));
  EXPECT_TRUE(testkit::wait_closed(here, 5000));
  // With the line, whatever waits beside it.
  int lone = own(testkit::tcp_connect(port_));
  Peer with_line = connect_with_line(port_);
  own(with_line.request);
  own(with_line.notification);
  EXPECT_TRUE(one_client(with_line.request, with_line.notification));
  EXPECT_TRUE(testkit::wait_closed(lone, 5000));
  EXPECT_EQ(registry_live_count(), 2);
}

TEST_F(Acceptance, AStrayNotificationConnectionThatSendsARequestIsClosed) {
  int stray = own(testkit::tcp_connect(port_ + 1));
  ASSERT_TRUE(testkit::send_all(stray, kPingRequest));
  EXPECT_TRUE(testkit::wait_closed(stray, 5000));
  int request = own(testkit::tcp_connect(port_));
  int notification = own(testkit::tcp_connect(port_ + 1));
  EXPECT_TRUE(one_client(request, notification));
  EXPECT_EQ(get_number_client(), 1);
}

// Clients connecting all at once, each from its own thread.
void crowd(int clients, const std::function<Peer(int)>& connect, std::vector<Peer>* peers) {
  peers->assign(static_cast<std::size_t>(clients), Peer{});
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k)
    threads.emplace_back([&, k] { (*peers)[static_cast<std::size_t>(k)] = connect(k); });
  for (auto& t : threads) t.join();
}

// A client that asks for a session: its identifier is the one its SESSION line gives
// (-2 for another first line; a plain client's stays -1), read a byte at a time so that
// nothing after it is taken.
Peer connect_asking_session(int port) {
  Peer p;
  p.id = -2;
  p.request = testkit::tcp_connect(port);
  p.notification = testkit::tcp_connect(port + 1);
  std::string pair = pairing_line(p.request);
  pair.insert(pair.size() - 1, " SESSION");
  if (p.request < 0 || p.notification < 0 || !testkit::send_all(p.notification, pair)) return p;
  std::string first;
  while ((first.empty() || first.back() != '\n') && testkit::wait_readable(p.notification, 5000)) {
    char c;
    if (::recv(p.notification, &c, 1, 0) != 1) break;
    first += c;
  }
  int id = -1;
  char token[33] = {};
  if (std::sscanf(first.c_str(), "SESSION %d %32[0-9a-f]", &id, token) == 2 && std::strlen(token) == 32)
    p.id = id;
  return p;
}

TEST_F(Acceptance, ClientsAtOnceEachGetTheirOwnNotifications) {
  struct Case {
    const char* name;
    std::function<Peer(int)> connect;
    int clients = 16;
  };
  auto from_own_address = [this](int k) {
    std::string source = "127.0.0." + std::to_string(10 + k);
    Peer p;
    p.request = tcp_connect_from(source.c_str(), port_);
    p.notification = tcp_connect_from(source.c_str(), port_ + 1);
    return p;
  };
  const Case cases[] = {
      {"sixteen addresses, no line", from_own_address},
      {"one address, with the line", [this](int) { return connect_with_line(port_); }},
      {"200 from one address at once, with the line",
       [this](int) { return connect_with_line(port_); }, 200},
      {"200 from one address at once, asking for sessions",
       [this](int) { return connect_asking_session(port_); }, 200},
      {"at once: sessions, the plain line from the same address, and no line from others",
       [&](int k) {
         if (k % 3 == 0) return connect_asking_session(port_);
         if (k % 3 == 1) return connect_with_line(port_);
         return from_own_address(k);
       },
       48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Peer> peers;
    crowd(c.clients, c.connect, &peers);
    for (const Peer& p : peers) {
      own(p.request);
      own(p.notification);
      ASSERT_GE(p.request, 0);
      ASSERT_GE(p.notification, 0);
    }
    for (const Peer& p : peers) EXPECT_TRUE(one_client(p.request, p.notification));
    // A session client's SESSION line came on its own notification connection.
    for (const Peer& p : peers) {
      if (p.id != -1) {
        EXPECT_EQ(p.id, id_of(p.request));
      }
    }
    std::size_t before = departures().size();
    for (const Peer& p : peers) {
      if (p.id >= 0) testkit::send_all(p.notification, "BYE\n");  // leaves now, no grace
      close_now(p.request);
      close_now(p.notification);
    }
    // Their threads remove them: waited for, so that no departure is still being
    // reported once the test has ended.
    EXPECT_TRUE(testkit::wait_until(
        [&] { return departures().size() >= before + peers.size(); }, 10000));
  }
}

// Raises the descriptor limit to its hard limit; false when that is below `needed`.
bool descriptors_for(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur >= needed;
}

// A crowd from one address: older clients without the line, opened one after another
// from one thread without waiting for each other, and clients that send their line
// late. Each gets its own notifications and none is closed by the bounds.
TEST_F(Acceptance, ACrowdFromOneAddressIsPairedClientByClient) {
  struct Case {
    const char* name;
    int clients;
    bool lines;
  };
  const Case cases[] = {{"1000 older clients in a row", 1000, false},
                        {"64 clients whose lines come 20 ms late", 64, true}};
  if (!descriptors_for(4 * 1000 + 64))
    GTEST_SKIP() << "the descriptor limit cannot be raised to 4064 for 1000 clients";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Peer> peers(static_cast<std::size_t>(c.clients));
    for (Peer& p : peers) {
      p.request = own(testkit::tcp_connect(port_));
      if (!c.lines) p.notification = own(testkit::tcp_connect(port_ + 1));
    }
    if (c.lines) {
      for (Peer& p : peers) p.notification = own(testkit::tcp_connect(port_ + 1));
      std::this_thread::sleep_for(20ms);
      for (Peer& p : peers) ASSERT_TRUE(testkit::send_all(p.notification, pairing_line(p.request)));
    }
    for (const Peer& p : peers) {
      ASSERT_GE(p.request, 0);
      ASSERT_GE(p.notification, 0);
    }
    ASSERT_TRUE(testkit::wait_until([&] { return registry_live_count() == c.clients; }, 30000))
        << registry_live_count() << " of " << c.clients;
    int wrong = 0;
    for (const Peer& p : peers) {
      wrong += one_client(p.request, p.notification) ? 0 : 1;
      if (wrong > 3) break;  // each costs a time-out: a few tell enough
    }
    EXPECT_EQ(wrong, 0);
    std::size_t before = departures().size();
    for (const Peer& p : peers) {
      close_now(p.request);
      close_now(p.notification);
    }
    EXPECT_TRUE(testkit::wait_until(
        [&] { return departures().size() >= before + peers.size(); }, 30000));
  }
}

TEST_F(Acceptance, NotificationConnectionsInReverseOrderArePairedByTheirLines) {
  int first = own(testkit::tcp_connect(port_));
  int second = own(testkit::tcp_connect(port_));
  int second_note = own(testkit::tcp_connect(port_ + 1));
  ASSERT_TRUE(testkit::send_all(second_note, pairing_line(second)));
  int first_note = own(testkit::tcp_connect(port_ + 1));
  ASSERT_TRUE(testkit::send_all(first_note, pairing_line(first)));
  EXPECT_TRUE(one_client(first, first_note));
  EXPECT_TRUE(one_client(second, second_note));
}

TEST_F(Acceptance, ClientsBeyondTheLimitAreClosedAtOnce) {
  ASSERT_TRUE(set_max_clients(1));
  Peer a = connect_peer();
  int request = own(testkit::tcp_connect(port_));
  int notification = own(testkit::tcp_connect(port_ + 1));
  EXPECT_TRUE(testkit::wait_closed(request, 5000));
  EXPECT_TRUE(testkit::wait_closed(notification, 5000));
  EXPECT_EQ(ask(a, kPingRequest), kPingReply);
  EXPECT_EQ(get_number_client(), 1);
}

// The accepted connections inherit the options the acceptor sets on its listeners at
// launch, and set again when a setting has changed since.
TEST_F(Acceptance, AcceptedConnectionsHaveKeepaliveUserTimeoutAndNoDelay) {
  struct Case {
    const char* name;
    int idle_ms, timeout_ms;  // 0: as at the launch
    int idle_s, user_timeout_ms;
  };
  const Case cases[] = {
      {"as at the launch", 0, 0, 10, 20000},
      {"changed since", 7000, 19000, 7, 19000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.idle_ms > 0) {
      ASSERT_TRUE(set_keepalive_idle_ms(c.idle_ms));
      ASSERT_TRUE(set_peer_timeout_ms(c.timeout_ms));
    }
    Peer a = connect_peer();
    Client* client = get_client(a.id);
    ASSERT_NE(client, nullptr);
    for (int fd : {client->request->client_fd, client->notification->client_fd}) {
      auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        ::getsockopt(fd, level, name, &value, &length);
        return value;
      };
      EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
      EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), c.idle_s);
      EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms);
      // Probes end within the peer timeout too.
      EXPECT_LE(c.idle_s + option(IPPROTO_TCP, TCP_KEEPINTVL) * option(IPPROTO_TCP, TCP_KEEPCNT),
                c.user_timeout_ms / 1000);
    }
  }
}

// The size of this process's descriptor table (FDSize in /proc/self/status), or -1.
long descriptor_table_size() {
  std::ifstream status("/proc/self/status");
  for (std::string text; std::getline(status, text);)
    if (text.rfind("FDSize:", 0) == 0) return std::atol(text.c_str() + 7);
  return -1;
}

// A table that grows while a crowd is being accepted stalls the accepts: the launch
// grows it at once to what the client cap implies. In a child, whose table is as small
// as its descriptors allow.
TEST(DescriptorTable, TheLaunchGrowsItToWhatTheClientCapImplies) {
  testkit::ProcessResult r = testkit::run_in_child(
      [] {
        reset_server_settings();
        if (!set_max_clients(1000)) return 10;
        long implied = 2 * 1000 + get_pair_waiting_total() + 1;  // the highest descriptor, and 0
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= static_cast<rlim_t>(implied))
          return 11;
        if (descriptor_table_size() >= implied) return 12;
        int port = testkit::free_tcp_port_pair();
        if (port <= 0 || launch_tcp_server(port) != 1) return 13;
        long grown = descriptor_table_size();
        stop_tcp_server(port);
        return grown >= implied ? 0 : 1;
      },
      20000);
  if (r.status >= 10) GTEST_SKIP() << "could not set the scene (step " << r.status << ")";
  EXPECT_EQ(r.status, 0) << r.err;
}

// ---- Slow peers ----

std::string big_pad() {
  return std::string(64 * 1024, 'b');
}
// Notifies everyone with a large object, then replies.
int broadcast_handler(int client_id, JsonParser*) {
  static const std::string pad = big_pad();
  JsonEncoder body;
  ini_encoder(&body);
  add_string(&body, "pad", pad.c_str());
  notify_all("POST", "big", &body);
  clean_json_encoder(&body);
  return whoami_handler(client_id, nullptr);
}

TEST_F(Acceptance, APeerThatDoesNotReadLosesItsNotificationsOnlyAndStallsNoOne) {
  ASSERT_TRUE(set_send_deadline_ms(300));
  add_handler("POST", "broadcast", broadcast_handler);
  Peer healthy = connect_peer();
  // The slow peer: a small receive buffer, and it never reads its notifications.
  Peer slow;
  slow.request = own(testkit::tcp_connect(port_));
  slow.notification = own(tcp_socket());
  int small = 4096;
  ::setsockopt(slow.notification, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(connect_socket(slow.notification, port_ + 1));
  ASSERT_TRUE(testkit::send_all(slow.notification, pairing_line(slow.request)));
  ASSERT_GE(id_of(slow.request), 0);
  Peer broadcaster = connect_peer();

  // More than the server's send buffer for the slow peer can hold.
  constexpr int kBroadcasts = 150;
  const std::string one = "POST big\n{\"pad\": \"" + big_pad() + "\"}\n";
  std::string got;
  std::thread reader([&] { got = testkit::recv_exact(healthy.notification, one.size() * kBroadcasts, 60000); });
  int answered = 0;
  const std::string answer = "{\"id\": " + std::to_string(broadcaster.id) + "}\n";
  testkit::CaptureFd err(2);
  for (int k = 0; k < kBroadcasts; ++k)
    if (ask(broadcaster, "POST broadcast\n{}") == answer) ++answered;
  reader.join();
  EXPECT_EQ(answered, kBroadcasts);
  EXPECT_EQ(got.size(), one.size() * kBroadcasts);
  EXPECT_TRUE(got == [&] {
    std::string all;
    for (int k = 0; k < kBroadcasts; ++k) all += one;
    return all;
  }());
  // The slow one's notification connection is closed; its requests are still served.
  std::string lines = err.text();
  EXPECT_NE(lines.find(line(312, "Impossible de notifier le client")), std::string::npos);
  EXPECT_NE(get_client(id_of(slow.request)), nullptr);
  EXPECT_EQ(ask(slow, kPingRequest), kPingReply);
  EXPECT_TRUE(testkit::wait_closed(slow.notification, 15000));
}

TEST_F(Acceptance, AClientThatClosesOnlyItsNotificationConnectionCostsTheOthersNothing) {
  Peer first = connect_peer();
  Peer closer = connect_peer();
  Peer last = connect_peer();
  close_now(closer.notification);
  JsonEncoder body;
  ini_encoder(&body);
  add_integer(&body, "n", 1);
  constexpr int kRounds = 20;
  {
    testkit::CaptureFd err(2);
    for (int k = 0; k < kRounds; ++k) notify_all("POST", "tick", &body);
  }
  clean_json_encoder(&body);
  const std::string one = "POST tick\n{\"n\": 1}\n";
  EXPECT_EQ(testkit::recv_exact(first.notification, one.size() * kRounds, 5000).size(),
            one.size() * kRounds);
  EXPECT_EQ(testkit::recv_exact(last.notification, one.size() * kRounds, 5000).size(),
            one.size() * kRounds);
  EXPECT_EQ(ask(closer, kPingRequest), kPingReply);  // still a client
}

// A reply that cannot go out ends its client, with the lines of the failed reply first.
TEST_F(Acceptance, AReplyThatMissesTheDeadlineEndsTheClient) {
  ASSERT_TRUE(set_send_deadline_ms(200));
  add_handler("POST", "flood", [](int client_id, JsonParser*) {
    static const std::string pad(256 * 1024, 'f');
    JsonEncoder reply;
    ini_encoder(&reply);
    add_string(&reply, "pad", pad.c_str());
    int sent = send_client(client_id, &reply);
    clean_json_encoder(&reply);
    return sent ? 1 : -1;
  });
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  // It asks and never reads: the replies fill its buffers and one misses the deadline.
  for (int k = 0; k < 64 && get_client(a.id) != nullptr; ++k) {
    testkit::send_all(a.request, "POST flood\n{}");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(testkit::wait_until([&] { return get_client(a.id) == nullptr; }, 10000));
  std::string lines = err.text();
  std::vector<int> order = servertest::front_lines(lines);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), 290);
  EXPECT_EQ(order.back(), 70);
  // The requests it had already sent are served (and fail) before the end of the
  // stream, which itself is no failed request: no line 226 or 212, and at most the
  // three failures in a row that also end a client.
  EXPECT_EQ(std::count(order.begin(), order.end(), 226), 0) << lines;
  EXPECT_EQ(std::count(order.begin(), order.end(), 212), 0) << lines;
  EXPECT_LE(std::count(order.begin(), order.end(), 62), 3) << lines;
  EXPECT_EQ(std::count(order.begin(), order.end(), 70), 1) << lines;
  EXPECT_NE(lines.find("Connection timed out"), std::string::npos);
  // The handler runs after the client has left the registry, so it may come a moment later.
  EXPECT_TRUE(testkit::wait_until([] { return !departures().empty(); }, 10000));
  EXPECT_EQ(departures(), std::vector<int>{a.id});
}

// ---- Departures ----

TEST_F(Acceptance, TheDepartureHandlerHearsOfEveryRemovalOnceByEachPath) {
  Peer leaves = connect_peer();    // closes its connections: its thread removes it
  Peer removed = connect_peer();   // remove_client
  Peer cleaned = connect_peer();   // clean_clientlist
  close_now(leaves.request);
  close_now(leaves.notification);
  ASSERT_TRUE(testkit::wait_until([&] { return get_client(leaves.id) == nullptr; }, 10000));
  ASSERT_TRUE(testkit::wait_until([] { return departures().size() == 1; }, 10000));
  remove_client(removed.id);
  remove_client(removed.id);
  EXPECT_TRUE(testkit::wait_closed(removed.request, 5000));
  {
    std::lock_guard guard(departed_lock);
    EXPECT_EQ(departed_on[removed.id], std::this_thread::get_id());  // the remover's thread
    EXPECT_NE(departed_on[leaves.id], std::this_thread::get_id());   // its client thread
  }
  {
    testkit::CaptureFd err(2);
    clean_clientlist();
    err.text();
  }
  EXPECT_TRUE(testkit::wait_closed(cleaned.notification, 5000));
  std::vector<int> seen = departures();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{leaves.id, removed.id, cleaned.id}));
  // Stopping the server removes the clients its acceptor added.
  Peer last = connect_peer();
  ASSERT_EQ(stop_tcp_server(port_), 1);
  EXPECT_TRUE(testkit::wait_closed(last.request, 5000));
  EXPECT_EQ(departures().size(), 4u);
  EXPECT_EQ(departures().back(), last.id);
  EXPECT_EQ(testkit::tcp_connect(port_, 500), -1);  // nobody listens any more
  port_ = -1;
}

// A departed client keeps nothing but its tombstone: every call through it fails cleanly
// (the sends through a tombstone, the reply's included, are test_notify's).
TEST_F(Acceptance, ADepartedClientsRecordFailsCleanly) {
  Peer a = connect_peer();
  Client* held = get_client(a.id);
  ASSERT_NE(held, nullptr);
  remove_client(a.id);
  JsonEncoder body;
  ini_encoder(&body);
  testkit::CaptureFd err(2);
  EXPECT_EQ(notify_client(held, "POST", "x", &body), 0);
  EXPECT_EQ(receive_client(held), 0);
  EXPECT_TRUE(registry_removed(held));
  EXPECT_EQ(held->request->client_fd, -1);
  EXPECT_EQ(held->notification->client_fd, -1);
  EXPECT_EQ(err.text(), line(312, "Impossible de notifier le client"));
  clean_json_encoder(&body);
}

// ---- Descriptor exhaustion ----

const std::string kAcceptFailed =
    "Erreur dans le fichier server_tcp ligne 52, Impossible d'accepter : Too many open files\n" +
    servertest::status_line(130, "Impossible d'etablir la connexion TCP",
                            "Erreur lors l'acceptation d'une connexion TCP");

TEST_F(Acceptance, AtTheDescriptorLimitConnectionsAreRefusedQuietlyThenServedAgain) {
  constexpr int kTries = 20;
  std::vector<int> sockets;
  for (int k = 0; k < 2 * kTries; ++k) sockets.push_back(own(tcp_socket()));
  std::string text;
  {
    testkit::CaptureFd err(2);
    {
      testkit::DescriptorLimit limit;
      ASSERT_TRUE(limit.ok());
      // Each one is taken and closed at once: its peer hears, nothing waits or spins.
      for (int k = 0; k < kTries; ++k) {
        ASSERT_TRUE(connect_socket(sockets[2 * k], port_));
        ASSERT_TRUE(connect_socket(sockets[2 * k + 1], port_ + 1));
        EXPECT_TRUE(testkit::wait_closed(sockets[2 * k], 5000));
        EXPECT_TRUE(testkit::wait_closed(sockets[2 * k + 1], 5000));
      }
    }
    // Descriptors again: the next client is served.
    Peer next = connect_peer();
    EXPECT_EQ(ask(next, kPingRequest), kPingReply);
    text = err.text();
  }
  // The same two lines each time, once a second at most.
  std::size_t failures = 0;
  for (std::size_t at = 0; at < text.size(); at += kAcceptFailed.size()) {
    ASSERT_EQ(text.compare(at, kAcceptFailed.size(), kAcceptFailed), 0) << text.substr(at);
    ++failures;
  }
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 12u);  // 40 refusals within a few seconds
  EXPECT_EQ(get_number_client(), 1);
}

// ---- A client thread that cannot start ----

long mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  statm >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}

// With no address space left for a thread's stack, the pair is registered, cannot be
// served, and goes again at once: line 136, both connections closed, one departure.
TEST(ClientThreadStart, AFailedStartRemovesTheClient) {
  if (testkit::kAddressSanitizer || testkit::kThreadSanitizer) GTEST_SKIP() << "sanitizers reserve address space as they go";
  testkit::ProcessResult r = testkit::run_in_child(
      [] {
        {
          std::lock_guard guard(departed_lock);
          departed.clear();  // what earlier tests left in this copy of the process
        }
        set_departure_handler(record_departure);
        int port = testkit::free_tcp_port_pair();
        if (port <= 0 || launch_tcp_server(port) != 1) return 10;
        int request = tcp_socket();
        int notification = tcp_socket();
        if (request < 0 || notification < 0) return 11;
        bool gone;
        {
          rlimit limit{};
          ::getrlimit(RLIMIT_AS, &limit);
          rlimit low = limit;
          low.rlim_cur = static_cast<rlim_t>(mapped_bytes() + 2 * 1024 * 1024);
          if (::setrlimit(RLIMIT_AS, &low) != 0) return 12;
          // With its line the pair is made at once: the limit is held no longer than needed.
          gone = connect_socket(request, port) && connect_socket(notification, port + 1) &&
                 testkit::send_all(notification, pairing_line(request)) &&
                 testkit::wait_until([] { return departures().size() == 1; }, 10000);
          ::setrlimit(RLIMIT_AS, &limit);
        }
        // The thread found room after all (the system gave back some of what was
        // counted as mapped): the scene was not set.
        if (!gone && registry_live_count() == 1) return 13;
        bool closed = testkit::wait_closed(request, 5000) && testkit::wait_closed(notification, 5000);
        return gone && closed && registry_live_count() == 0 && get_number_client() == 1 ? 0 : 1;
      },
      30000);
  if (r.status >= 10) GTEST_SKIP() << "could not set the scene (step " << r.status << ")";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(line(136, "Impossible de créer le thread CLient")), std::string::npos) << r.err;
}

// ---- Vanished peers ----

// Brings the loopback interface of the current network namespace up or down.
bool loopback(bool up) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(up ? request.ifr_flags | IFF_UP : request.ifr_flags & ~IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  testkit::close_fd(fd);
  return ok;
}

// In a network namespace of its own, a client goes silent without closing (the
// loopback interface goes down, so every packet is lost): keepalive and the user
// timeout remove it.
TEST(VanishedPeer, IsRemovedAfterThePeerTimeout) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  testkit::ProcessResult r = testkit::run_in_child(
      [] {
        if (::unshare(CLONE_NEWNET) != 0 || !loopback(true)) return 10;
        set_keepalive_idle_ms(1000);
        set_peer_timeout_ms(3000);
        {
          std::lock_guard guard(departed_lock);
          departed.clear();  // what earlier tests left in this copy of the process
        }
        set_departure_handler(record_departure);
        int port = testkit::free_tcp_port_pair();
        if (port <= 0 || launch_tcp_server(port) != 1) return 11;
        Peer p = connect_with_line(port);
        if (p.request < 0 || !testkit::wait_until([] { return registry_live_count() == 1; }, 5000))
          return 12;
        if (!loopback(false)) return 13;
        bool gone = testkit::wait_until([] { return departures().size() == 1; }, 20000);
        return gone && registry_live_count() == 0 ? 0 : 1;
      },
      30000);
  if (r.status >= 10 && r.status <= 13)
    GTEST_SKIP() << "no network namespace of its own here (step " << r.status << ")";
  EXPECT_EQ(r.status, 0) << r.err;
}

// With the default settings, peers that vanish are removed within 50 s of the link going
// down: one idle, one that is sent a notification just after. The wait is bounded by the
// promise itself: the test checks that both are gone by then, counted from the moment
// the link goes down.
TEST(VanishedPeer, IdleOrWithDataInFlightIsRemovedWithin50sOfTheLinkGoingDown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  testkit::ProcessResult r = testkit::run_in_child(
      [] {
        if (::unshare(CLONE_NEWNET) != 0 || !loopback(true)) return 10;
        reset_server_settings();
        {
          std::lock_guard guard(departed_lock);
          departed.clear();
        }
        set_departure_handler(record_departure);
        int port = testkit::free_tcp_port_pair();
        if (port <= 0 || launch_tcp_server(port) != 1) return 11;
        Peer idle = connect_with_line(port);
        if (idle.request < 0 || !testkit::wait_until([] { return registry_live_count() == 1; }, 5000))
          return 12;
        int busy_id = get_number_client();
        Peer busy = connect_with_line(port);
        if (busy.request < 0 || !testkit::wait_until([] { return registry_live_count() == 2; }, 5000))
          return 12;
        if (!loopback(false)) return 13;
        JsonEncoder body;
        ini_encoder(&body);
        add_integer(&body, "n", 1);
        notify_client(get_client(busy_id), "POST", "news", &body);  // stays in flight
        clean_json_encoder(&body);
        bool gone = testkit::wait_until([] { return departures().size() == 2; }, 50000);
        return gone && registry_live_count() == 0 ? 0 : 1;
      },
      70000);
  if (r.status >= 10 && r.status <= 13)
    GTEST_SKIP() << "no network namespace of its own here (step " << r.status << ")";
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace qf
