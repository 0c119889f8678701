// Replies and notifications: wire bytes, the error replies, the lines of failed sends,
// messages refused for a line feed, the check for relayed text, notify_all's walk, and
// sends racing each other and a removal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "json_support.h"
#include "quillfeathers_server.h"
#include "internal/registry.h"
#include "server_support.h"
#include "testkit.h"

namespace qf {
namespace {

using servertest::line;
using servertest::ServerFront;

const std::string kBrokenPipe =
    "Erreur dans le fichier server_tcp ligne 78, Impossible d'envoyer les données : Broken "
    "pipe\n";

using jsontest::Encoder;

class Sends : public ServerFront {
 protected:
  struct PairClient {
    int id;
    int request;
    int notification;
  };
  PairClient add() {
    PairClient c{};
    c.id = add_pair_client(&c.request, &c.notification);
    EXPECT_GE(c.id, 0);
    return c;
  }
  // Everything already sent on fd, read up to a marker that the test sends after it.
  static std::string drain(Client* client, int fd, bool notification) {
    int sent =
        notification ? registry_send_notification(client, "#") : registry_send_request(client, "#");
    EXPECT_EQ(sent, 1);
    std::string got = testkit::recv_until(fd, "#");
    return got.substr(0, got.size() - 1);
  }
};

TEST_F(Sends, ReplyIsTheObjectTextAndALineFeed) {
  PairClient c = add();
  Encoder reply;
  add_integer(&reply.e, "code", 200);
  add_string(&reply.e, "etat", "ok");
  EXPECT_EQ(send_client(c.id, &reply.e), 1);
  EXPECT_EQ(send_client(c.id, &reply.e), 1);  // the encoder stays the caller's
  EXPECT_EQ(drain(get_client(c.id), c.request, false),
            "{\"code\": 200, \"etat\": \"ok\"}\n{\"code\": 200, \"etat\": \"ok\"}\n");
  EXPECT_EQ(drain(get_client(c.id), c.notification, true), "");
}

TEST_F(Sends, ReplyToAnUnknownOrRemovedClientIsNotSent) {
  PairClient c = add();
  remove_client(c.id);
  Encoder reply;
  add_integer(&reply.e, "x", 1);
  testkit::CaptureFd err(2);
  EXPECT_EQ(send_client(c.id, &reply.e), 0);
  EXPECT_EQ(send_client(7, &reply.e), 0);
  EXPECT_EQ(send_client(-1, &reply.e), 0);
  EXPECT_EQ(err.text(), line(280, "Le client n'existe pas") + line(280, "Le client n'existe pas") +
                            line(280, "Le client n'existe pas"));
}

TEST_F(Sends, FailedReplyWritesLine290) {
  PairClient c = add();
  close_now(c.request);
  Encoder reply;
  add_integer(&reply.e, "x", 1);
  testkit::CaptureFd err(2);
  EXPECT_EQ(send_client(c.id, &reply.e), 0);
  EXPECT_EQ(err.text(), kBrokenPipe + line(290, "Impossible de repondre à la requete du client"));
  EXPECT_NE(get_client(c.id), nullptr);  // a failed send changes nothing in the registry
}

TEST_F(Sends, ErrorRepliesOfBothTables) {
  PairClient c = add();
  send_err_client(c.id, 1);
  EXPECT_EQ(drain(get_client(c.id), c.request, false),
            "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n");
  send_err_client(c.id, 0);
  EXPECT_EQ(drain(get_client(c.id), c.request, false),
            "{\"statut\": \"520\", \"message\": \"Unknown error\"}\n");
}

TEST_F(Sends, ErrorReplyThatDoesNotGoOutWritesLine37) {
  testkit::CaptureFd err(2);
  send_err_client(3, 1);
  EXPECT_EQ(err.text(), line(280, "Le client n'existe pas") +
                            line(37, "Impossible d'avertir le client de l'erreur"));
}

TEST_F(Sends, ErrorReplyOfNoTableIsNotSent) {
  PairClient c = add();
  testkit::CaptureFd err(2);
  send_err_client(c.id, 2);
  send_err_client(c.id, -1);
  EXPECT_EQ(err.text(), line(37, "Impossible d'avertir le client de l'erreur") +
                            line(37, "Impossible d'avertir le client de l'erreur"));
  EXPECT_EQ(drain(get_client(c.id), c.request, false), "");
}

TEST_F(Sends, NotificationIsMethodResourceAndObject) {
  PairClient c = add();
  Encoder body;
  add_string(&body.e, "etat", "ok");
  EXPECT_EQ(notify_client(get_client(c.id), "POST", "test", &body.e), 1);
  EXPECT_EQ(drain(get_client(c.id), c.notification, true), "POST test\n{\"etat\": \"ok\"}\n");
  Encoder empty;
  EXPECT_EQ(notify_client(get_client(c.id), "EVENT", "a b", &empty.e), 1);
  EXPECT_EQ(drain(get_client(c.id), c.notification, true), "EVENT a b\n{}\n");
  EXPECT_EQ(drain(get_client(c.id), c.request, false), "");  // nothing on the other one
}

TEST_F(Sends, FailedNotificationWritesLine312) {
  PairClient c = add();
  close_now(c.notification);
  Encoder body;
  add_integer(&body.e, "v", 1);
  testkit::CaptureFd err(2);
  EXPECT_EQ(notify_client(get_client(c.id), "POST", "test", &body.e), 0);
  EXPECT_EQ(err.text(), kBrokenPipe + line(312, "Impossible de notifier le client"));
}

TEST_F(Sends, NotificationThroughARemovedRecordFails) {
  PairClient c = add();
  Client* held = get_client(c.id);
  remove_client(c.id);
  Encoder body;
  testkit::CaptureFd err(2);
  EXPECT_EQ(notify_client(held, "POST", "test", &body.e), 0);
  EXPECT_EQ(err.text(), line(312, "Impossible de notifier le client"));
}

// Nobody to reach is no failure: 1, and not a word.
TEST_F(Sends, NotifyAllWithNobodyToReachGivesOneQuietly) {
  for (bool removed_clients : {false, true}) {
    SCOPED_TRACE(removed_clients ? "only removed clients" : "an empty registry");
    if (removed_clients) remove_client(add().id);
    Encoder body;
    testkit::CaptureFd err(2);
    EXPECT_EQ(notify_all("POST", "test", &body.e), 1);
    EXPECT_EQ(err.text(), "");
  }
}

TEST_F(Sends, NotifyAllSkipsRemovedClients) {
  PairClient c[3] = {add(), add(), add()};
  remove_client(1);
  Encoder body;
  add_integer(&body.e, "tick", 3);
  EXPECT_EQ(notify_all("POST", "tick", &body.e), 1);
  const std::string expected = "POST tick\n{\"tick\": 3}\n";
  EXPECT_EQ(drain(get_client(0), c[0].notification, true), expected);
  EXPECT_EQ(drain(get_client(2), c[2].notification, true), expected);
  EXPECT_EQ(testkit::recv_all(c[1].notification, 1000), "");  // closed, nothing sent
}

TEST_F(Sends, NotifyAllGoesOnPastAFailureAndSkipsItAfterwards) {
  PairClient c[3] = {add(), add(), add()};
  close_now(c[1].notification);
  Encoder body;
  add_integer(&body.e, "tick", 1);
  {
    testkit::CaptureFd err(2);
    EXPECT_EQ(notify_all("POST", "tick", &body.e), 0);
    EXPECT_EQ(err.text(), kBrokenPipe + line(312, "Impossible de notifier le client"));
  }
  EXPECT_EQ(drain(get_client(0), c[0].notification, true), "POST tick\n{\"tick\": 1}\n");
  EXPECT_EQ(drain(get_client(2), c[2].notification, true), "POST tick\n{\"tick\": 1}\n");
  // Its notification connection is closed now: skipped without a word, the client stays.
  testkit::CaptureFd err(2);
  EXPECT_EQ(notify_all("POST", "tick", &body.e), 1);
  EXPECT_NE(get_client(c[1].id), nullptr);
  EXPECT_EQ(notify_client(get_client(c[1].id), "POST", "tick", &body.e), 0);
  EXPECT_EQ(err.text(), line(312, "Impossible de notifier le client"));
  EXPECT_EQ(drain(get_client(0), c[0].notification, true), "POST tick\n{\"tick\": 1}\n");
}

// A notify_all whose deadline passes while another sender holds a client's lock leaves
// that connection to the holder: closed under it, its descriptor could be given to a
// newer connection while the holder still writes on it.
TEST_F(Sends, NotifyAllLeavesAConnectionWhoseLockIsHeldToItsHolder) {
  PairClient slow = add();  // its peer never reads
  Client* client = get_client(slow.id);
  const int fd = client->notification->client_fd;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(slow.notification, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Encoder big, tick;
  add_string(&big.e, "pad", std::string(1 << 20, 'p').c_str());
  add_integer(&tick.e, "tick", 1);
  ASSERT_TRUE(set_send_deadline_ms(3000));
  testkit::CaptureFd err(2);
  int held = -1;
  std::thread holder([&] { held = notify_client(client, "POST", "big", &big.e); });
  // Bytes on the way: the holder is inside its send, under the lock.
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::queued_bytes(slow.notification) > 0; }, 5000));
  ASSERT_TRUE(set_send_deadline_ms(200));
  EXPECT_EQ(notify_all("POST", "tick", &tick.e), 0);
  EXPECT_TRUE(testkit::fd_is_open(fd)) << "closed under the sender that holds its lock";
  holder.join();
  EXPECT_EQ(held, 0);
  // The holder closes it on its way out, having been asked to.
  EXPECT_TRUE(testkit::wait_closed(slow.notification, 5000));
  err.text();
}

// Clients read messages by line feeds: a line feed inside one would forge the rest.
TEST_F(Sends, AReplyThatWouldHoldALineFeedIsNotSent) {
  PairClient c = add();
  Encoder reply;
  add_string(&reply.e, "text", "hi\n{\"forged\": 1}");
  testkit::CaptureFd err(2);
  EXPECT_EQ(send_client(c.id, &reply.e), 0);
  send_err_client(c.id, 1);  // the connection itself is fine
  EXPECT_EQ(err.text(), line(290, "Impossible de repondre à la requete du client"));
  EXPECT_EQ(drain(get_client(c.id), c.request, false),
            "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n");
}

TEST_F(Sends, ANotificationThatWouldHoldALineFeedIsNotSent) {
  PairClient c = add();
  Encoder plain, forged;
  add_string(&forged.e, "text", "hi\nPOST kicked\n{}");
  struct Case {
    const char* method;
    const char* resource;
    const JsonEncoder* body;
  };
  const Case cases[] = {{"POST", "say", &forged.e},
                        {"POST\nPOST", "kicked", &plain.e},
                        {"POST", "say\n{}\nPOST kicked", &plain.e}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.resource);
    testkit::CaptureFd err(2);
    EXPECT_EQ(notify_client(get_client(c.id), k.method, k.resource, k.body), 0);
    EXPECT_EQ(notify_all(k.method, k.resource, k.body), 0);
    EXPECT_EQ(err.text(), line(312, "Impossible de notifier le client") +
                              line(312, "Impossible de notifier le client"));
  }
  EXPECT_EQ(drain(get_client(c.id), c.notification, true), "");
}

TEST(PlainText, OnlyTextThatTravelsUnchangedPasses) {
  struct Case {
    std::string text;
    int plain;
  };
  const Case cases[] = {
      {"", 1},
      {"alice", 1},
      {"Élodie dit: ça va? (oui)", 1},  // bytes above 0x7f pass as they are
      {"a\nb", 0},
      {std::string("a\0b", 3), 0},
      {"a\rb", 0},
      {"a\tb", 0},
      {"a\x7f", 0},
      {"say \"hi\"", 0},
      {"back\\slash", 0},
      {"a,b", 0},
      {"{", 0},
      {"}", 0},
      {"[", 0},
      {"]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_plain_text(c.text.data(), c.text.size()), c.plain);
  }
  EXPECT_EQ(is_plain_text(nullptr, 0), 0);
}

// Replies from many threads to one client, each message whole.
TEST_F(Sends, ConcurrentRepliesToOneClientStayWhole) {
  PairClient c = add();
  constexpr int kThreads = 8, kEach = 100;
  std::string pad(3000, 'p');  // several messages overflow the socket buffer
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Encoder reply;
        add_integer(&reply.e, "t", t);
        add_integer(&reply.e, "i", i);
        add_string(&reply.e, "pad", pad.c_str());
        if (send_client(c.id, &reply.e) != 1) ++failed;
      }
    });
  }
  std::string all = testkit::recv_until(c.request, "\n", kThreads * kEach, 30000);
  for (auto& s : senders) s.join();
  EXPECT_EQ(failed.load(), 0);
  std::vector<int> next(kThreads, 0);
  size_t at = 0;
  int messages = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string message = all.substr(at, end - at);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(message.c_str(), "{\"t\": %d, \"i\": %d", &t, &i), 2) << message;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each thread's replies in its own order
    EXPECT_EQ(message, "{\"t\": " + std::to_string(t) + ", \"i\": " + std::to_string(i) +
                           ", \"pad\": \"" + pad + "\"}");
    ++messages;
    at = end + 1;
  }
  EXPECT_EQ(messages, kThreads * kEach);
}

// Notifications racing the removal of their client fail cleanly, never crash.
TEST_F(Sends, NotificationsRacingARemovalFailCleanly) {
  constexpr int kClients = 20;
  std::vector<PairClient> clients;
  for (int k = 0; k < kClients; ++k) clients.push_back(add());
  std::vector<std::thread> readers;  // drain until the removal closes the connection
  for (const PairClient& c : clients)
    readers.emplace_back([fd = c.notification] { testkit::recv_all(fd, 10000); });
  Encoder body;
  add_integer(&body.e, "v", 1);
  testkit::CaptureFd err(2);
  std::thread notifier([&] {
    for (int round = 0; round < 50; ++round) notify_all("POST", "race", &body.e);
  });
  for (int k = 0; k < kClients; ++k) remove_client(k);
  notifier.join();
  for (auto& r : readers) r.join();
  err.text();
  for (int k = 0; k < kClients; ++k) EXPECT_EQ(get_client(k), nullptr);
  EXPECT_EQ(notify_all("POST", "race", &body.e), 1);
}

}  // namespace
}  // namespace qf
