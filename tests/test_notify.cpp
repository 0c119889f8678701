// Replies and notifications: wire bytes, the error replies, the lines of failed sends,
// messages refused for a line feed, the check for relayed text, notify_all's walk, sends
// through a removed client's record, and sends racing each other, a removal, and
// additions and removals on other threads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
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
    return servertest::sent_so_far(client->id, fd, notification);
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

// A removed client's record is a tombstone: a send through it fails at once, serrno 5,
// and reaches no descriptor, not even one given the number its connection had.
// notify_client then writes its own line. send_client finds no client by the identifier
// first; the record reaches its reply send only when a removal races the lookup, so that
// send is driven here directly.
TEST_F(Sends, SendsThroughARemovedRecordFailAndReachNoDescriptor) {
  PairClient c = add();
  Client* held = get_client(c.id);
  ASSERT_NE(held, nullptr);
  const int old_fds[] = {held->request->client_fd, held->notification->client_fd};
  remove_client(c.id);
  // New connections get the freed numbers; the old record must not write to them.
  int pairs[2][2];
  for (auto& pair : pairs) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    own(pair[0]);
    own(pair[1]);
  }
  auto far_end = [&](int fd) {
    for (auto& pair : pairs)
      for (int k = 0; k < 2; ++k)
        if (pair[k] == fd) return pair[1 - k];
    return -1;
  };
  for (int fd : old_fds) ASSERT_GE(far_end(fd), 0) << fd << " was not given again";
  Encoder body;
  add_integer(&body.e, "x", 1);
  testkit::CaptureFd err(2);
  serrno = SERR_OK;
  EXPECT_EQ(registry_send_request(held, "stray\n"), 0);
  EXPECT_EQ(serrno, SERR_SEND);
  EXPECT_EQ(err.text(), "");
  testkit::CaptureFd err2(2);
  serrno = SERR_OK;
  EXPECT_EQ(notify_client(held, "POST", "stray", &body.e), 0);
  EXPECT_EQ(serrno, SERR_SEND);
  EXPECT_EQ(send_client(c.id, &body.e), 0);
  EXPECT_EQ(err2.text(),
            line(312, "Impossible de notifier le client") + line(280, "Le client n'existe pas"));
  for (int fd : old_fds) EXPECT_EQ(testkit::recv_all(far_end(fd), 100), "") << fd;
}

// A notification blocked on a peer that does not read holds a removal up no longer than
// the send deadline: the removal comes back, the notification has failed, and the peer
// hears the end.
TEST_F(Sends, ARemovalIsNotHeldUpForeverByANotificationBlockedOnAFullConnection) {
  PairClient c = add();
  Client* client = get_client(c.id);
  Encoder big;
  add_string(&big.e, "pad", std::string(4 << 20, 'p').c_str());  // far more than the buffers hold
  testkit::CaptureFd err(2);
  auto sending =
      std::async(std::launch::async, [&] { return notify_client(client, "POST", "big", &big.e); });
  // The send blocks once the peer's queue stops growing: the buffers are full.
  int last = -1;
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        int now = testkit::queued_bytes(c.notification);
        bool still = now > 0 && now == last;
        last = now;
        return still;
      },
      10000));
  auto removing = std::async(std::launch::async, [&] { remove_client(c.id); });
  ASSERT_EQ(removing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(sending.get(), 0);
  EXPECT_NE(err.text().find(line(312, "Impossible de notifier le client")), std::string::npos);
  EXPECT_TRUE(testkit::wait_closed(c.notification, 2000));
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

// Replies and notifications on many threads, each to a client of its own, amid the
// additions, lookups and removals of the others (run under TSan): each send to a live
// client goes out, each through a removed one fails.
TEST_F(Sends, SendsAmidAdditionsAndRemovalsOnOtherThreadsAreSafe) {
  constexpr int kThreads = 8, kPerThread = 25;
  std::vector<std::thread> workers;
  std::atomic<int> wrong{0};
  testkit::CaptureFd err(2);
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        int rq[2], nt[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, rq) != 0) continue;
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, nt) != 0) {
          ::close(rq[0]);
          ::close(rq[1]);
          continue;
        }
        ServerSocket r = servertest::stream_endpoint(rq[0]), n = servertest::stream_endpoint(nt[0]);
        int id = add_client(&r, &n);
        Client* c = get_client(id);
        Encoder body;
        add_integer(&body.e, "id", id);
        if (c == nullptr || send_client(id, &body.e) != 1) ++wrong;
        if (c != nullptr && notify_client(c, "POST", "n", &body.e) != 1) ++wrong;
        get_client(id / 2);
        remove_client(id);
        if (c != nullptr && notify_client(c, "POST", "n", &body.e) != 0) ++wrong;
        ::close(rq[1]);
        ::close(nt[1]);
      }
    });
  }
  for (auto& w : workers) w.join();
  std::string text = err.text();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(get_number_client(), kThreads * kPerThread);
  // One line per notification through a removed record, none else.
  std::string expected;
  for (int k = 0; k < kThreads * kPerThread; ++k)
    expected += line(312, "Impossible de notifier le client");
  EXPECT_EQ(text, expected);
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
