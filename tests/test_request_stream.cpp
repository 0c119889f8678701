// The request connection as a byte stream, over loopback with raw sockets: requests in
// pieces, pipelined, oversized, unfinished, trickling, and a client that writes and
// leaves; replies and notifications that would forge a message are refused.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json_parser.h"
#include "protocol.h"
#include "quillfeathers_server.h"
#include "server_settings.h"
#include "server_support.h"
#include "testkit.h"

// The sanitizers' allocators do not go through malloc's arenas: they count on their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QF_TEST_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QF_TEST_OWN_ALLOCATOR 1
#endif
#endif
#ifdef QF_TEST_OWN_ALLOCATOR
// The sanitizer runtime's own count (sanitizer/allocator_interface.h, which not every
// compiler ships).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qf {
namespace {

// Heap bytes in use in the whole process.
long long heap_in_use() {
#ifdef QF_TEST_OWN_ALLOCATOR
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
#endif
}

using servertest::kErrorReply;
using servertest::line;
using servertest::TcpServerFront;
using testkit::Peer;

// Replies {"n": <the body's n>}.
int echo_handler(int client_id, JsonParser* body) {
  return servertest::reply_integer(client_id, "n", body != nullptr ? get_integer(body, "n") : -1)
             ? 1
             : -1;
}

// Broadcasts the body's "key" as it came, then replies with it: a handler that trusts
// what it relays.
int shout_handler(int client_id, JsonParser* body) {
  testkit::OwnedText key(body != nullptr ? get_value(body, "key") : nullptr);
  if (key == nullptr) return -1;
  JsonEncoder e;
  ini_encoder(&e);
  add_string(&e, "key", key.get());
  int notified = notify_all("POST", "shout", &e);
  int replied = send_client(client_id, &e);
  clean_json_encoder(&e);
  return notified && replied ? 1 : -1;
}

// Replies {"text": <the body's text>}.
int say_handler(int client_id, JsonParser* body) {
  testkit::OwnedText text(body != nullptr ? get_value(body, "text") : nullptr);
  if (text == nullptr) return -1;
  JsonEncoder e;
  ini_encoder(&e);
  add_string(&e, "text", text.get());
  int replied = send_client(client_id, &e);
  clean_json_encoder(&e);
  return replied ? 1 : -1;
}

// POST slow holds its client thread until the test opens the gate (10 s at most), then
// replies {"slow": 1}: what is pipelined behind it waits in the socket meanwhile.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};
Gate& gate() {
  static Gate g;
  return g;
}
void reset_gate() {
  std::lock_guard guard(gate().lock);
  gate().entered = false;
  gate().open = false;
}
void open_gate() {
  std::lock_guard guard(gate().lock);
  gate().open = true;
  gate().changed.notify_all();
}
bool wait_entered() {
  std::unique_lock guard(gate().lock);
  return gate().changed.wait_for(guard, std::chrono::seconds(5), [] { return gate().entered; });
}
int slow_handler(int client_id, JsonParser*) {
  {
    std::unique_lock guard(gate().lock);
    gate().entered = true;
    gate().changed.notify_all();
    gate().changed.wait_for(guard, std::chrono::seconds(10), [] { return gate().open; });
  }
  return servertest::reply_integer(client_id, "slow", 1) ? 1 : -1;
}
const std::string kSlowRequest = "POST slow\n{}";
const std::string kSlowReply = "{\"slow\": 1}\n";

const std::string kPong = "{\"pong\": 1}\n";
const std::string kFailedRequest = line(62, "Erreur lors de la reception d'une requete du client");

std::string echo_request(int n) {
  return "POST echo\n{\"n\": " + std::to_string(n) + "}";
}
std::string echo_reply(int n) {
  return "{\"n\": " + std::to_string(n) + "}\n";
}

// A POST echo of exactly `size` bytes whose reply is echo_reply(n).
std::string sized_request(std::size_t size, int n) {
  std::string head = "POST echo\n{\"n\": " + std::to_string(n) + ", \"pad\": \"";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

class Stream : public TcpServerFront {
 protected:
  void SetUp() override {
    TcpServerFront::SetUp();
    // Long enough that pieces written one after the other are never served apart; the
    // cases that rely on the silence shorten it.
    set_request_silence_ms(10'000);
    add_handler("POST", "echo", echo_handler);
    add_handler("POST", "shout", shout_handler);
    add_get_handler("ping", servertest::ping_handler);  // GET ping: {"pong": 1}
    add_handler("POST", "say", say_handler);
    add_handler("POST", "slow", slow_handler);
    reset_gate();
  }
  void TearDown() override {
    open_gate();  // a failed case leaves no client thread held
    TcpServerFront::TearDown();
  }

  // Writes each piece on its own, a moment apart, so they arrive in separate segments.
  static bool send_pieces(int fd, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      if (!testkit::send_all(fd, piece)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // The next `count` lines of the request connection.
  static std::string lines(const Peer& p, int count, int timeout_ms = 5000) {
    return testkit::recv_until(p.request, "\n", count, timeout_ms);
  }
};

TEST_F(Stream, APostSplitAtEveryBytePositionIsServedOnceWhole) {
  Peer a = connect_peer();
  const std::string request = "POST echo\n{\"n\": 7}";
  testkit::CaptureFd err(2);
  for (std::size_t cut = 1; cut < request.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(send_pieces(a.request, {request.substr(0, cut), request.substr(cut)}));
    EXPECT_EQ(lines(a, 1), echo_reply(7));
  }
  EXPECT_EQ(err.text(), "");
}

TEST_F(Stream, AGetInThreePiecesGetsOneReply) {
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  ASSERT_TRUE(send_pieces(a.request, {"GE", "T pi", "ng\n"}));
  ASSERT_TRUE(testkit::send_all(a.request, echo_request(1)));
  EXPECT_EQ(lines(a, 2), kPong + echo_reply(1));
  EXPECT_EQ(err.text(), "");
}

TEST_F(Stream, BodiesEndingInEachKindOfValueArePipelinedApart) {
  Peer a = connect_peer();
  ASSERT_TRUE(testkit::send_all(a.request,
                                "POST echo\n{\"n\": 1}"
                                "POST echo\n{\"n\": 2, \"b\": true}"
                                "POST echo\n{\"n\": 3, \"a\": [1, 2]}"
                                "POST echo\n{\"n\": 4, \"o\": {\"x\": 1}}"
                                "POST echo\n{\"n\": 5, \"s\": \"x\"}"));
  EXPECT_EQ(lines(a, 5),
            echo_reply(1) + echo_reply(2) + echo_reply(3) + echo_reply(4) + echo_reply(5));
}

TEST_F(Stream, ABraceInsideAStringSplitAcrossWritesDoesNotEndTheBody) {
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  ASSERT_TRUE(send_pieces(a.request, {"POST echo\n{\"s\": \"a}", "b{\", \"n\": 8}"}));
  ASSERT_TRUE(testkit::send_all(a.request, echo_request(9)));
  EXPECT_EQ(lines(a, 2), echo_reply(8) + echo_reply(9));
  EXPECT_EQ(err.text(), "");
}

TEST_F(Stream, ThreeGetsInOneWriteGetThreeReplies) {
  Peer a = connect_peer();
  ASSERT_TRUE(testkit::send_all(a.request, "GET ping\nGET ping\nGET ping\n"));
  EXPECT_EQ(lines(a, 3), kPong + kPong + kPong);
}

// The replies of a batch go out once its last whole request is served: the unfinished
// request behind them holds none of them back, whether it ends in the same write or
// in a later one.
TEST_F(Stream, RepliesOfABatchAreNotHeldBehindARequestStillComing) {
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  const std::string fourth = echo_request(4);
  const std::string pieces[][2] = {
      {"POST echo\n{\"n\": 1}POST echo\n{\"n\": 2}POST echo\n{\"n\": 3}" + fourth.substr(0, 13),
       fourth.substr(13)},
      {"GET ping\nGET ping\nGET ping\nGET pi", "ng\n"},
  };
  const std::string replies[][2] = {
      {echo_reply(1) + echo_reply(2) + echo_reply(3), echo_reply(4)},
      {kPong + kPong + kPong, kPong},
  };
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(testkit::send_all(a.request, pieces[k][0]));
    EXPECT_EQ(lines(a, 3, 3000), replies[k][0]) << "held behind the unfinished request";
    ASSERT_TRUE(testkit::send_all(a.request, pieces[k][1]));
    EXPECT_EQ(lines(a, 1), replies[k][1]);
  }
  EXPECT_EQ(err.text(), "");
}

// Registrations made while a client is served (each moves every thread's copy of the
// tables on) never disturb the handler it is served by.
TEST_F(Stream, RegistrationsWhileRequestsAreServedLeaveTheirHandlersInPlace) {
  Peer a = connect_peer();
  std::atomic<bool> done{false};
  std::thread registering([&done] {
    for (int i = 0; i < 20'000 && !done; ++i) {
      add_handler("POST", ("other" + std::to_string(i % 50)).c_str(), echo_handler);
      add_get_handler("ping", servertest::ping_handler);
    }
  });
  std::string replies;
  bool sent = true;
  for (int round = 0; round < 20 && sent; ++round) {
    std::string requests;
    for (int n = 0; n < 10; ++n) requests += echo_request(round * 10 + n) + "GET ping\n";
    sent = testkit::send_all(a.request, requests);
    replies.clear();
    for (int n = 0; n < 10; ++n) replies += echo_reply(round * 10 + n) + kPong;
    EXPECT_EQ(lines(a, 20), replies) << "round " << round;
  }
  done = true;
  registering.join();
  EXPECT_TRUE(sent);
}

TEST_F(Stream, AThousandPipelinedPostsGetAThousandRepliesInOrder) {
  Peer a = connect_peer();
  std::string requests, replies;
  for (int n = 0; n < 1000; ++n) {
    requests += echo_request(n);
    replies += echo_reply(n);
  }
  ASSERT_TRUE(testkit::send_all(a.request, requests));
  EXPECT_EQ(lines(a, 1000, 20000), replies);
}

TEST_F(Stream, SeparatorsBetweenRequestsAreSkipped) {
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  ASSERT_TRUE(testkit::send_all(a.request, "\r\n \n" + echo_request(1) + "\n\r\nGET ping\n\n"));
  ASSERT_TRUE(testkit::send_all(a.request, echo_request(2)));
  EXPECT_EQ(lines(a, 3), echo_reply(1) + kPong + echo_reply(2));
  EXPECT_EQ(err.text(), "");
}

TEST_F(Stream, AnObjectRightAfterAGetOrIncorrectMethodLineGetsNoReplyOfItsOwn) {
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  ASSERT_TRUE(testkit::send_all(a.request, "GET ping\n{\"key\": \"v\"}"));
  ASSERT_TRUE(testkit::send_all(a.request, "post echo\n{\"key\": \"v\"}"));
  ASSERT_TRUE(testkit::send_all(a.request, echo_request(3)));
  EXPECT_EQ(lines(a, 3), kPong + kErrorReply + echo_reply(3));
  EXPECT_EQ(err.text(), line(226, "Methode incorrect") + kFailedRequest);
}

TEST_F(Stream, ABodyWithoutABraceEndsAtTheNextLineFeed) {
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  ASSERT_TRUE(testkit::send_all(a.request, "POST echo\n\"n\": null\n" + echo_request(2)));
  EXPECT_EQ(lines(a, 2), kErrorReply + echo_reply(2));
  EXPECT_EQ(err.text(), line(253, "Impossible de parser le JSON") + kFailedRequest);
}

TEST_F(Stream, ARequestAtTheLimitIsServedAndOneByteOverGetsOneErrorReply) {
  Peer a = connect_peer();
  const std::size_t limit = static_cast<std::size_t>(get_request_max_bytes());
  ASSERT_EQ(limit, static_cast<std::size_t>(QF_REQUEST_SIZE));  // the default
  testkit::CaptureFd err(2);
  ASSERT_TRUE(testkit::send_all(
      a.request, sized_request(limit, 5) + sized_request(limit + 1, 6) + echo_request(7)));
  EXPECT_EQ(lines(a, 3), echo_reply(5) + kErrorReply + echo_reply(7));
  EXPECT_EQ(err.text(), line(218, "Requete trop longue, ignorée jusqu'à sa fin") + kFailedRequest);
}

TEST_F(Stream, AnOversizedRequestInPiecesIsAnsweredOnceAndDroppedToItsEnd) {
  Peer a = connect_peer();
  set_request_max_bytes(64);
  std::string big = "POST echo\n{\"n\": 1, \"pad\": \"" + std::string(200, '}') + "\"}";
  testkit::CaptureFd err(2);
  ASSERT_TRUE(send_pieces(a.request, {big.substr(0, 50), big.substr(50, 100), big.substr(150)}));
  ASSERT_TRUE(testkit::send_all(a.request, echo_request(2)));
  EXPECT_EQ(lines(a, 2), kErrorReply + echo_reply(2));
  EXPECT_EQ(err.text(), line(218, "Requete trop longue, ignorée jusqu'à sa fin") + kFailedRequest);
}

TEST_F(Stream, ARaisedLimitServesA64KiBBody) {
  ASSERT_EQ(set_request_max_bytes(128 * 1024), 1);
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  ASSERT_TRUE(testkit::send_all(a.request, sized_request(64 * 1024, 4) + echo_request(5)));
  EXPECT_EQ(lines(a, 2), echo_reply(4) + echo_reply(5));
  EXPECT_EQ(err.text(), "");
}

TEST_F(Stream, AnUnterminatedGetIsAnsweredAfterTheSilence) {
  set_request_silence_ms(100);
  Peer a = connect_peer();
  ASSERT_TRUE(testkit::send_all(a.request, "GET ping"));
  EXPECT_EQ(lines(a, 1), kPong);
}

TEST_F(Stream, AnUnfinishedPostIsServedAsItStandsAfterTheSilence) {
  set_request_silence_ms(100);
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  ASSERT_TRUE(testkit::send_all(a.request, "POST echo\n{\"n\": 1"));
  EXPECT_EQ(lines(a, 1), kErrorReply);
  ASSERT_TRUE(testkit::send_all(a.request, echo_request(2)));  // the next one is whole again
  EXPECT_EQ(lines(a, 1), echo_reply(2));
  EXPECT_EQ(err.text(), line(253, "Impossible de parser le JSON") + kFailedRequest);
}

// A body cut after a whole value lacks only its closing brace: read as it stands, it is
// served; one cut inside a value is no object.
TEST_F(Stream, AnUnfinishedPostIsReadAsFarAsItGoes) {
  set_request_silence_ms(100);
  const struct {
    const char* body;
    std::string reply;
    std::string err;
  } cases[] = {
      {"{\"text\": \"hi\"", "{\"text\": \"hi\"}\n", ""},
      {"{\"text\": \"hi\", ", "{\"text\": \"hi\"}\n", ""},
      {"{\"text\": \"h", kErrorReply, line(253, "Impossible de parser le JSON") + kFailedRequest},
      {"{\"text\": ", kErrorReply, line(253, "Impossible de parser le JSON") + kFailedRequest},
  };
  Peer a = connect_peer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    testkit::CaptureFd err(2);
    ASSERT_TRUE(testkit::send_all(a.request, std::string("POST say\n") + c.body));
    EXPECT_EQ(lines(a, 1), c.reply);
    // The client's thread writes a failure's line after its reply: the next reply
    // comes once that line is written.
    ASSERT_TRUE(testkit::send_all(a.request, echo_request(9)));
    EXPECT_EQ(lines(a, 1), echo_reply(9));
    EXPECT_EQ(err.text(), c.err);
  }
}

// A request pipelined behind a slow handler arrives in two parts; its deadline passes
// while the handler runs. When its rest came while the handler ran, before or after the
// deadline, it waited in the socket and the request is served whole. When it comes only
// after the handler has returned and the deadline has passed, the request was served as
// it stood, and the rest is read as a request of its own.
TEST_F(Stream, ARequestWhoseRestArrivedBehindASlowHandlerIsServedWhole) {
  constexpr int kDeadlineMs = 200;
  const std::string kMethod = line(226, "Methode incorrect") + kFailedRequest;
  const struct {
    const char* what;
    std::string first, rest;
    std::string whole;     // its replies when served whole
    std::string cut_now;   // when cut: its replies before the rest is sent
    std::string cut_rest;  // and those of the rest
    std::string cut_err;
  } cases[] = {
      {"a POST body", "POST echo\n{\"n\": ", "2}", echo_reply(2), kErrorReply, kErrorReply,
       line(253, "Impossible de parser le JSON") + kFailedRequest + kMethod},
      {"a GET line", "GET pi", "ng\n", kPong, kErrorReply, kErrorReply,
       line(262, "Impossible d'executer le callback") + kFailedRequest + kMethod},
      {"the object after a GET", "GET ping\n{\"x\": ", "1}", kPong, kPong, kErrorReply, kMethod},
  };
  enum class When { kBeforeDeadline, kAfterDeadline, kAfterHandler };
  const struct {
    const char* what;
    When when;
  } timings[] = {{"rest before the deadline, handler running", When::kBeforeDeadline},
                 {"rest after the deadline, handler running", When::kAfterDeadline},
                 {"rest after the handler and the deadline", When::kAfterHandler}};
  const auto past_deadline = std::chrono::milliseconds(kDeadlineMs + 200);
  for (const auto& c : cases) {
    for (const auto& t : timings) {
      SCOPED_TRACE(std::string(c.what) + ", " + t.what);
      reset_gate();
      Peer a = connect_peer();
      set_request_deadline_ms(kDeadlineMs);
      testkit::CaptureFd err(2);
      ASSERT_TRUE(testkit::send_all(a.request, kSlowRequest + c.first));
      ASSERT_TRUE(wait_entered());
      if (t.when == When::kBeforeDeadline) {
        ASSERT_TRUE(testkit::send_all(a.request, c.rest));
        std::this_thread::sleep_for(past_deadline);
      } else if (t.when == When::kAfterDeadline) {
        std::this_thread::sleep_for(past_deadline);
        ASSERT_TRUE(testkit::send_all(a.request, c.rest));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it has arrived
      }
      open_gate();
      if (t.when != When::kAfterHandler) {
        ASSERT_TRUE(testkit::send_all(a.request, "GET ping\n"));
        EXPECT_EQ(lines(a, 3), kSlowReply + c.whole + kPong);
        EXPECT_EQ(err.text(), "");
      } else {
        EXPECT_EQ(lines(a, 2), kSlowReply + c.cut_now);
        // The reader serves what it has at the deadline: past it, the rest comes too late.
        std::this_thread::sleep_for(past_deadline);
        ASSERT_TRUE(testkit::send_all(a.request, c.rest + "\nGET ping\n"));
        EXPECT_EQ(lines(a, 2), c.cut_rest + kPong);
        EXPECT_EQ(err.text(), c.cut_err);
      }
      set_request_deadline_ms(10'000);  // the next peer's first ping is not timed short
    }
  }
}

TEST_F(Stream, ATricklingRequestIsServedAsItStandsAtItsDeadline) {
  set_request_deadline_ms(300);
  Peer a = connect_peer();
  ASSERT_TRUE(testkit::send_all(a.request, "POST echo\n{\"n\": 1, \"pad\": \""));
  // One byte every 20 ms keeps the connection from ever being silent; the reply must
  // come while the request is still trickling.
  std::string got;
  for (int i = 0; i < 500 && got.empty(); ++i) {
    ASSERT_TRUE(testkit::send_all(a.request, "x"));
    got = testkit::recv_until(a.request, "\n", 1, 20);
  }
  EXPECT_EQ(got, kErrorReply);
}

TEST_F(Stream, AClientThatWritesAndClosesGetsEveryReplyThenLeavesWithLine70Alone) {
  Peer a = connect_peer();
  std::string requests, replies;
  for (int n = 0; n < 50; ++n) {
    requests += echo_request(n);
    replies += echo_reply(n);
  }
  testkit::CaptureFd err(2);
  ASSERT_TRUE(testkit::send_all(a.request, requests + "GET ping"));
  ::shutdown(a.request, SHUT_WR);
  EXPECT_EQ(testkit::recv_all(a.request, 10000), replies + kPong);  // then the server closes
  EXPECT_TRUE(testkit::wait_closed(a.notification, 5000));
  EXPECT_EQ(get_client(a.id), nullptr);
  EXPECT_EQ(err.text(), line(70, "Client non accessible, fin de la connexion"));
}

// A value holding a line feed would end the message early: what follows it would pass
// for a message of its own. Neither the notification nor the reply goes out.
TEST_F(Stream, AValueWithALineFeedIsRefusedAndForgesNothing) {
  Peer sender = connect_peer();
  Peer other = connect_peer();
  testkit::CaptureFd err(2);
  ASSERT_TRUE(testkit::send_all(sender.request, "POST shout\n{\"key\": \"hi\nPOST kicked\n{}\"}"));
  EXPECT_EQ(lines(sender, 1), kErrorReply);
  // What comes first on the notification connections is the next, plain shout.
  ASSERT_TRUE(testkit::send_all(sender.request, "POST shout\n{\"key\": \"hello\"}"));
  const std::string plain = "POST shout\n{\"key\": \"hello\"}\n";
  EXPECT_EQ(testkit::recv_until(other.notification, "\n", 2), plain);
  EXPECT_EQ(testkit::recv_until(sender.notification, "\n", 2), plain);
  EXPECT_EQ(lines(sender, 1), "{\"key\": \"hello\"}\n");  // line 62 came before it
  EXPECT_EQ(err.text(), line(312, "Impossible de notifier le client") +
                            line(290, "Impossible de repondre à la requete du client") +
                            line(262, "Impossible d'executer le callback") + kFailedRequest);
}

// What an idle client holds in the server: the heap of the whole process over a few
// clients that did the same, once they are idle, per client. A client that sent one
// 4 MiB request, or a pipelined burst, holds no more than one that sent small requests
// only, give or take the 16 KiB the reader may keep. The figures go to the test's output.
TEST_F(Stream, AnIdleClientKeepsNoBufferOfALargeRequestOrABurst) {
  ASSERT_EQ(set_request_max_bytes(16 * 1024 * 1024), 1);
  constexpr int kClients = 4;
  constexpr long long kReaderBound = 16 * 1024;
  connect_peer();  // the registry's first block of records is no one client's
  testkit::CaptureFd err(2);
  // Connects kClients peers, each does `work`; then the heap per client over `before`,
  // once the readers wait for more (a moment) and it is within `bound`, or 10 s later.
  auto per_idle_client = [&](const std::function<void(const Peer&)>& work, long long bound) {
    long long before = heap_in_use();
    for (int i = 0; i < kClients; ++i) work(connect_peer());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto per_client = [&] { return (heap_in_use() - before) / kClients; };
    testkit::wait_until([&] { return per_client() <= bound; }, 10'000);
    return per_client();
  };

  const long long small = per_idle_client(
      [&](const Peer& p) {
        for (int n = 0; n < 20; ++n) EXPECT_EQ(testkit::ask(p, echo_request(n)), echo_reply(n));
      },
      LLONG_MAX);
  const long long large = per_idle_client(
      [&](const Peer& p) {
        ASSERT_TRUE(testkit::send_all(p.request, sized_request(4 * 1024 * 1024, 1)));
        EXPECT_EQ(lines(p, 1, 30'000), echo_reply(1));
      },
      small + kReaderBound);
  const long long burst = per_idle_client(
      [&](const Peer& p) {
        std::string requests, replies;  // 512 KiB in one write: receives of 64 KiB
        for (int n = 0; n < 2048; ++n) {
          requests += sized_request(256, n);
          replies += echo_reply(n);
        }
        ASSERT_TRUE(testkit::send_all(p.request, requests));
        EXPECT_EQ(lines(p, 2048, 30'000), replies);
      },
      small + kReaderBound);
  std::printf(
      "heap per idle client: small requests only %lld B, after one 4 MiB request %lld B, "
      "after a pipelined burst of 512 KiB %lld B\n",
      small, large, burst);
  EXPECT_LE(large, small + kReaderBound);
  EXPECT_LE(burst, small + kReaderBound);
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace qf
