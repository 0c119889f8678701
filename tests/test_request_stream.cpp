// The request connection as a byte stream, over loopback with raw sockets: requests in
// pieces, pipelined, oversized, unfinished, trickling, and a client that writes and
// leaves; replies and notifications that would forge a message are refused.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "json_parser.h"
#include "protocol.h"
#include "quillfeathers_server.h"
#include "server_settings.h"
#include "server_support.h"
#include "testkit.h"

namespace qf {
namespace {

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

}  // namespace
}  // namespace qf
