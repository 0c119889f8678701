// The connection module over socket pairs and loopback TCP: sends within the deadline,
// a partial send to a peer that stops reading or has gone, what a failure leaves of each
// role, concurrent senders, the batch send, cork, a close racing a receive or a send, a
// descriptor number given again after a close, accepting and tuning a connection, and
// connections over a program's slots.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/connection.h"
#include "internal/thread_rules.h"
#include "server_settings.h"
#include "server_support.h"
#include "testkit.h"

namespace qf {
namespace {

using servertest::stream_endpoint;

const std::string kTimedOut =
    "Erreur dans le fichier server_tcp ligne 78, Impossible d'envoyer les données : Connection "
    "timed out\n";

// An owned connection over one end of a socket pair; the test holds the other end.
struct Pair {
  explicit Pair(Connection::Role role) : connection(role) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    endpoint = stream_endpoint(fds[0]);
    connection.own(&endpoint);
  }
  ~Pair() {
    connection.close();
    testkit::close_fd(fds[1]);
  }
  // Fills the connection's way to the peer, which reads nothing.
  void stop_reading() {
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  int fds[2] = {-1, -1};
  ServerSocket endpoint{};
  Connection connection;
};

Deadline soon(int ms = 2000) {
  return Deadline::after_ms(ms);
}

const char* role_name(Connection::Role role) {
  return role == Connection::Role::kRequest ? "request" : "notification";
}

// SIGPIPE at its default for the test's lifetime: a send that raised it would end the
// process.
struct DefaultSigpipe {
  DefaultSigpipe() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ok = ::sigaction(SIGPIPE, &dfl, &previous) == 0;
  }
  ~DefaultSigpipe() { ::sigaction(SIGPIPE, &previous, nullptr); }
  struct sigaction previous {};
  bool ok = false;
};

// The server settings back at their defaults when the test ends.
struct DefaultSettings {
  ~DefaultSettings() { reset_server_settings(); }
};

// A TCP connection on loopback, accepted: the server's end in fd, the client's in peer.
struct TcpPair {
  TcpPair() : listener(testkit::free_tcp_port()) {
    if (listener.fd() < 0) return;
    peer = testkit::tcp_connect(testkit::local_port(listener.fd()));
    if (peer >= 0) fd = listener.accept(2000);
  }
  ~TcpPair() {
    testkit::close_fd(fd);
    testkit::close_fd(peer);
  }
  bool ok() const { return fd >= 0 && peer >= 0; }
  int option(int level, int name) const {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
  }
  testkit::Listener listener;
  int fd = -1;
  int peer = -1;
};

TEST(Deadline, TimeLeftIsRoundedUpAndNeverNegative) {
  EXPECT_EQ(Deadline(Deadline::Clock::now() - std::chrono::seconds(1)).left_ms(), 0);
  EXPECT_TRUE(Deadline(Deadline::Clock::now() - std::chrono::seconds(1)).passed());
  Deadline far(Deadline::Clock::now() + std::chrono::seconds(500));
  EXPECT_GT(far.left_ms(), 499'000);
  EXPECT_EQ(far.left_ms(60'000), 60'000) << "capped";
}

TEST(Connection, ASendWithinTheDeadlineGoesOutWhole) {
  for (auto role : {Connection::Role::kRequest, Connection::Role::kNotification}) {
    Pair p(role);
    const std::string big(200'000, 'x');  // more than the socket takes at once
    auto reading = std::async(std::launch::async, [&] { return testkit::recv_exact(p.fds[1], big.size() + 1, 5000); });
    EXPECT_EQ(p.connection.send((big + "\n").c_str(), soon(5000)), 1);
    EXPECT_EQ(reading.get(), big + "\n");
    EXPECT_FALSE(p.connection.closed());
  }
}

// A peer that stops reading: the send writes what the socket takes, then gives up at
// its deadline with line 78. A request connection is shut down (its stream of replies is
// cut), a notification connection closed.
TEST(Connection, APartialSendToAPeerThatStopsReadingFailsAtTheDeadline) {
  const struct {
    Connection::Role role;
    bool closed;
  } cases[] = {{Connection::Role::kRequest, false}, {Connection::Role::kNotification, true}};
  for (const auto& c : cases) {
    Pair p(c.role);
    p.stop_reading();
    const std::string big(1 << 20, 'y');
    std::string text;
    {
      testkit::CaptureFd err(2);
      EXPECT_EQ(p.connection.send(big.c_str(), soon(100)), 0);
      text = err.text();
    }
    EXPECT_EQ(serrno, SERR_SEND);
    EXPECT_EQ(text, kTimedOut);
    EXPECT_GT(testkit::queued_bytes(p.fds[1]), 0) << "part of the message went out";
    EXPECT_EQ(p.connection.closed(), c.closed);
    if (!c.closed) {
      EXPECT_EQ(p.endpoint.client_fd, p.fds[0]) << "shut down, not closed";
      EXPECT_TRUE(testkit::wait_closed(p.fds[1], 2000)) << "the peer hears the end";
    }
  }
}

// A peer that has gone: the send fails at once on the broken pipe, without SIGPIPE, and
// leaves each role as a failure does.
TEST(Connection, ASendToAGonePeerFailsWithoutSigpipe) {
  DefaultSigpipe sigpipe;
  ASSERT_TRUE(sigpipe.ok);
  for (auto role : {Connection::Role::kRequest, Connection::Role::kNotification}) {
    SCOPED_TRACE(role_name(role));
    Pair p(role);
    testkit::close_fd(std::exchange(p.fds[1], -1));
    serrno = SERR_OK;
    std::string text;
    {
      testkit::CaptureFd err(2);
      EXPECT_EQ(p.connection.send("anyone?\n", soon()), 0);
      text = err.text();
    }
    EXPECT_EQ(serrno, SERR_SEND);
    EXPECT_EQ(text,
              "Erreur dans le fichier server_tcp ligne 78, Impossible d'envoyer les données : "
              "Broken pipe\n");
    bool notification = role == Connection::Role::kNotification;
    EXPECT_EQ(p.connection.closed(), notification);
    EXPECT_EQ(p.endpoint.client_fd, notification ? -1 : p.fds[0]);
  }
}

// Messages larger than a socket buffer go out in several writes; the send lock keeps
// the writes of one message together.
TEST(Connection, ConcurrentSendsOnOneConnectionNeverInterleave) {
  constexpr int kThreads = 6, kMessages = 20;
  constexpr size_t kSize = 200 * 1024;
  for (auto role : {Connection::Role::kRequest, Connection::Role::kNotification}) {
    SCOPED_TRACE(role_name(role));
    Pair p(role);
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        std::string message(kSize - 1, static_cast<char>('a' + t));
        message += '\n';
        for (int i = 0; i < kMessages; ++i)
          if (p.connection.send(message.c_str(), soon(30'000)) != 1) ++failed;
      });
    }
    std::string received = testkit::recv_exact(p.fds[1], kSize * kThreads * kMessages, 30000);
    for (auto& s : senders) s.join();
    EXPECT_EQ(failed.load(), 0);
    ASSERT_EQ(received.size(), kSize * kThreads * kMessages);
    int whole = 0;
    for (size_t at = 0; at < received.size(); at += kSize) {
      char letter = received[at];
      bool same = received.compare(at, kSize - 1, std::string(kSize - 1, letter)) == 0 &&
                  received[at + kSize - 1] == '\n';
      if (same) ++whole;
    }
    EXPECT_EQ(whole, kThreads * kMessages);
  }
}

// A close while a send is blocked on a peer that stops reading: a request connection is
// shut down first, which ends the send at once, long before its deadline; a
// notification connection waits for its sender, which gives up at its deadline. Either
// way the close comes back and the peer hears the end.
TEST(Connection, ACloseEndsASendBlockedOnAPeerThatStopsReading) {
  const struct {
    Connection::Role role;
    int deadline_ms;
    const char* reason;
  } cases[] = {{Connection::Role::kRequest, 60'000, "Broken pipe"},
               {Connection::Role::kNotification, 200, "Connection timed out"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(role_name(c.role));
    Pair p(c.role);
    p.stop_reading();
    const std::string big(4 << 20, 'b');  // far more than the socket buffers hold
    testkit::CaptureFd err(2);
    auto sending = std::async(std::launch::async,
                              [&] { return p.connection.send(big.c_str(), soon(c.deadline_ms)); });
    // Bytes on the way: the sender holds the lock and waits for room.
    EXPECT_TRUE(testkit::wait_until([&] { return testkit::queued_bytes(p.fds[1]) > 0; }, 5000));
    auto closing = std::async(std::launch::async, [&] { p.connection.close(); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(sending.get(), 0);
    EXPECT_EQ(err.text(), std::string("Erreur dans le fichier server_tcp ligne 78, Impossible "
                                      "d'envoyer les données : ") +
                              c.reason + "\n");
    EXPECT_TRUE(p.connection.closed());
    EXPECT_EQ(p.endpoint.client_fd, -1);
    EXPECT_TRUE(testkit::wait_closed(p.fds[1], 5000));
  }
}

// Once closed, a connection never writes to its old descriptor number, which the next
// socket may get.
TEST(Connection, AClosedConnectionNeverReachesTheNextOwnerOfItsNumber) {
  for (auto role : {Connection::Role::kRequest, Connection::Role::kNotification}) {
    SCOPED_TRACE(role_name(role));
    Pair p(role);
    const int old_fd = p.fds[0];
    p.connection.close();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_TRUE(sv[0] == old_fd || sv[1] == old_fd) << "the number was not given again";
    testkit::CaptureFd err(2);
    EXPECT_EQ(p.connection.send("stray\n", soon()), 0);
    EXPECT_EQ(err.text(), "");
    int other = sv[0] == old_fd ? sv[1] : sv[0];
    EXPECT_EQ(testkit::recv_all(other, 100), "");
    testkit::close_fd(sv[0]);
    testkit::close_fd(sv[1]);
  }
}

// A close that fails (the descriptor was closed behind the connection's back) writes
// the endpoint's line 137 and still leaves the connection closed.
TEST(Connection, AFailedCloseWritesItsLineAndLeavesTheConnectionClosed) {
  for (auto role : {Connection::Role::kRequest, Connection::Role::kNotification}) {
    SCOPED_TRACE(role_name(role));
    Pair p(role);
    std::string text;
    {
      testkit::CaptureFd err(2);  // opened first, so it cannot take the number closed below
      ::close(p.fds[0]);
      p.connection.close();
      text = err.text();
    }
    EXPECT_EQ(text,
              "Erreur dans le fichier server_tcp ligne 137, Impossible de fermer la socket : Bad "
              "file descriptor\n");
    EXPECT_TRUE(p.connection.closed());
    EXPECT_EQ(p.endpoint.client_fd, -1);
  }
}

TEST(Connection, ASendOnAClosedConnectionFailsWithoutALine) {
  Pair p(Connection::Role::kNotification);
  p.connection.close();
  EXPECT_TRUE(p.connection.closed());
  EXPECT_EQ(p.endpoint.client_fd, -1);
  testkit::CaptureFd err(2);
  serrno = SERR_OK;
  EXPECT_EQ(p.connection.send("x\n", soon()), 0);
  EXPECT_EQ(serrno, SERR_SEND);
  char buffer[8];
  EXPECT_EQ(p.connection.receive(buffer, sizeof buffer), -1);
  EXPECT_EQ(serrno, SERR_RECEIVE);
  EXPECT_EQ(p.connection.wait_readable(0), -1);
  EXPECT_EQ(err.text(), "");
}

// A sender that cannot have the lock before its deadline gives up with line 78; a
// notification connection is then closed by the lock's holder when it is done.
TEST(Connection, ASenderThatCannotHaveTheLockAsksItsHolderToClose) {
  Pair p(Connection::Role::kNotification);
  p.connection.send_lock().lock();
  std::string text;
  {
    testkit::CaptureFd err(2);
    EXPECT_EQ(p.connection.send("late\n", soon(50)), 0);
    text = err.text();
  }
  EXPECT_EQ(text, kTimedOut);
  EXPECT_FALSE(p.connection.closed()) << "its holder closes it";
  p.connection.send_lock().unlock();
  // The next send finds the connection still open, sends, and closes it as asked.
  EXPECT_EQ(p.connection.send("held\n", soon()), 1);
  EXPECT_TRUE(p.connection.closed());
  EXPECT_EQ(testkit::recv_all(p.fds[1], 500), "held\n");
}

// The batch: what each socket takes now, the slow ones waited for together; a peer that
// stops reading, or has gone, fails alone, once, with its own line, and its connection
// is closed.
TEST(Connection, ABatchSendFailsOnlyThePeerThatCannotTakeIt) {
  DefaultSigpipe sigpipe;
  ASSERT_TRUE(sigpipe.ok);
  const struct {
    const char* what;
    bool gone;
    const char* reason;
  } cases[] = {{"a peer that stops reading", false, "Connection timed out"},
               {"a peer that has gone", true, "Broken pipe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair fast(Connection::Role::kNotification), slow(Connection::Role::kNotification);
    if (c.gone) {
      testkit::close_fd(std::exchange(slow.fds[1], -1));
    } else {
      slow.stop_reading();
    }
    const std::string message(300'000, 'n');
    static std::atomic<int> failed_calls;
    failed_calls = 0;
    auto reading = std::async(
        std::launch::async, [&] { return testkit::recv_exact(fast.fds[1], message.size(), 5000); });
    std::string text;
    int failures;
    {
      testkit::CaptureFd err(2);
      failures = Connection::send_batch({&fast.connection, &slow.connection}, message.c_str(),
                                        soon(300), [] { ++failed_calls; });
      text = err.text();
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(failed_calls.load(), 1);
    EXPECT_EQ(text, std::string("Erreur dans le fichier server_tcp ligne 78, Impossible "
                                "d'envoyer les données : ") +
                        c.reason + "\n");
    EXPECT_EQ(reading.get(), message);
    EXPECT_FALSE(fast.connection.closed());
    EXPECT_TRUE(slow.connection.closed());
  }
}

// A connection closed after the batch was taken is skipped: no send, no failure, no line.
TEST(Connection, ABatchSendSkipsAConnectionClosedSinceTheSnapshot) {
  Pair open(Connection::Role::kNotification), closed(Connection::Role::kNotification);
  closed.connection.close();
  static std::atomic<int> failed_calls;
  failed_calls = 0;
  testkit::CaptureFd err(2);
  EXPECT_EQ(Connection::send_batch({&closed.connection, &open.connection}, "tick\n", soon(),
                                   [] { ++failed_calls; }),
            0);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(failed_calls.load(), 0);
  EXPECT_EQ(testkit::recv_until(open.fds[1], "\n"), "tick\n");
  EXPECT_TRUE(testkit::wait_closed(closed.fds[1], 500));
}

// A connection whose lock another sender holds is tried again until the deadline: let go
// in time, it gets the message; held past the deadline, it fails with line 78 and is
// left to its holder, which closes it after its own send.
TEST(Connection, ABatchSendWaitsForALockHeldElsewhereUpToItsDeadline) {
  const struct {
    const char* what;
    bool let_go;
  } cases[] = {{"let go in time", true}, {"held past the deadline", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p(Connection::Role::kNotification);
    static std::atomic<int> failed_calls;
    failed_calls = 0;
    p.connection.send_lock().lock();
    std::thread holder;
    if (c.let_go) {
      holder = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.connection.send_lock().unlock();
      });
    }
    std::string text;
    int failures;
    {
      testkit::CaptureFd err(2);
      failures = Connection::send_batch({&p.connection}, "tick\n", soon(c.let_go ? 10'000 : 200),
                                        [] { ++failed_calls; });
      text = err.text();
    }
    if (c.let_go) {
      holder.join();
      EXPECT_EQ(failures, 0);
      EXPECT_EQ(text, "");
      EXPECT_EQ(testkit::recv_until(p.fds[1], "\n"), "tick\n");
      EXPECT_FALSE(p.connection.closed());
      continue;
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(failed_calls.load(), 1);
    EXPECT_EQ(text, kTimedOut);
    EXPECT_FALSE(p.connection.closed()) << "closed under the sender that holds its lock";
    p.connection.send_lock().unlock();
    EXPECT_EQ(p.connection.send("held\n", soon()), 1);
    EXPECT_TRUE(p.connection.closed());
    EXPECT_EQ(testkit::recv_all(p.fds[1], 500), "held\n");
  }
}

// Replies held on an owned request connection: nothing goes out while they are held,
// then all of them in one send, in order; never a TCP_CORK.
TEST(Connection, RepliesAreHeldAndLetGo) {
  int port = testkit::free_tcp_port();
  testkit::Listener listener(port);
  ASSERT_GE(listener.fd(), 0);
  int peer = testkit::tcp_connect(port);
  ASSERT_GE(peer, 0);
  int fd = listener.accept(2000);
  ASSERT_GE(fd, 0);
  ServerSocket endpoint = stream_endpoint(fd);
  Connection connection(Connection::Role::kRequest);
  connection.own(&endpoint);
  auto corked = [fd] {
    int on = -1;
    socklen_t length = sizeof on;
    ::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, &length);
    return on;
  };
  connection.hold_replies(true);
  EXPECT_EQ(connection.send("one\n", soon()), 1);
  EXPECT_EQ(connection.send("two\n", soon()), 1);
  EXPECT_FALSE(testkit::wait_readable(peer, 100)) << "held replies went out";
  EXPECT_EQ(corked(), 0);
  connection.hold_replies(false);
  EXPECT_EQ(testkit::recv_until(peer, "\n", 2), "one\ntwo\n");
  // Let go, a reply goes out at once.
  EXPECT_EQ(connection.send("three\n", soon()), 1);
  EXPECT_EQ(testkit::recv_until(peer, "\n"), "three\n");
  connection.close();
  testkit::close_fd(peer);
}

// Held replies that would pass 16 KiB go out, with the one that brings them there, in
// order; those after it are held again until the letting go.
TEST(Connection, HeldRepliesPast16KiBGoOutWithTheSendThatBringsThem) {
  Pair p(Connection::Role::kRequest);
  const std::string reply = std::string(999, 'r') + "\n";  // 1000 bytes
  std::string all;
  p.connection.hold_replies(true);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(p.connection.send(reply.c_str(), soon()), 1);
    all += reply;
  }
  EXPECT_EQ(testkit::queued_bytes(p.fds[1]), 0) << "16 000 bytes stay held";
  const std::string last = std::string(499, 's') + "\n";
  EXPECT_EQ(p.connection.send(last.c_str(), soon()), 1);
  all += last;
  EXPECT_EQ(testkit::recv_exact(p.fds[1], all.size()), all);
  EXPECT_EQ(p.connection.send("after\n", soon()), 1);
  EXPECT_EQ(testkit::queued_bytes(p.fds[1]), 0);
  p.connection.hold_replies(false);
  EXPECT_EQ(testkit::recv_until(p.fds[1], "\n"), "after\n");
}

// Held replies that cannot go out before the send deadline are lost as a failed reply
// is: line 78, and the request connection shut down; the sends after it fail on their
// own, unheld.
TEST(Connection, HeldRepliesThatCannotGoOutShutTheRequestConnectionDown) {
  Pair p(Connection::Role::kRequest);
  p.stop_reading();
  int deadline = get_send_deadline_ms();
  ASSERT_EQ(set_send_deadline_ms(100), 1);
  const std::string reply = std::string(1023, 'r') + "\n";
  p.connection.hold_replies(true);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(p.connection.send(reply.c_str(), soon()), 1);
  std::string text;
  {
    testkit::CaptureFd err(2);
    p.connection.hold_replies(false);
    text = err.text();
  }
  set_send_deadline_ms(deadline);
  EXPECT_EQ(text, kTimedOut);
  EXPECT_FALSE(p.connection.closed());
  EXPECT_EQ(p.endpoint.client_fd, p.fds[0]) << "shut down, not closed";
  testkit::CaptureFd err(2);
  EXPECT_EQ(p.connection.send("next\n", soon()), 0);
  EXPECT_NE(err.text().find("ligne 78"), std::string::npos);
}

std::atomic<bool> receive_entered{false};
ssize_t receive_noting_entry(ServerSocket* s, char* buffer, size_t length) {
  receive_entered = true;
  return server_receive_tcp(s, buffer, length);
}

// A close racing a receive: the receive is woken and comes back, and the descriptor is
// closed only after it has. Likewise a wait for bytes.
TEST(Connection, ACloseWakesAReceiveAndWaitsForIt) {
  for (bool wait : {false, true}) {
    Pair p(Connection::Role::kRequest);
    p.endpoint.receive = receive_noting_entry;
    receive_entered = false;
    auto receiving = std::async(std::launch::async, [&]() -> long {
      if (wait) return p.connection.wait_readable(60'000);
      char buffer[64];
      return p.connection.receive(buffer, sizeof buffer);
    });
    if (wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely in poll by now
    } else {
      ASSERT_TRUE(testkit::wait_until([] { return receive_entered.load(); }));
    }
    p.connection.close();
    ASSERT_EQ(receiving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    long got = receiving.get();
    if (wait) {
      EXPECT_NE(got, 0) << "woken, not timed out";
    } else {
      EXPECT_LE(got, 0);
    }
    EXPECT_EQ(p.endpoint.client_fd, -1);
    EXPECT_TRUE(testkit::wait_closed(p.fds[1], 2000));
  }
}

// Debug builds assert that no registry lock is held across a send, batch or single.
TEST(Connection, ASendUnderARegistryLockIsAssertedInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the thread rules are asserted in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Pair pair(Connection::Role::kNotification);
  thread_rules::RegistryMutex registry_lock;
  EXPECT_DEATH(
      {
        std::shared_lock held(registry_lock);
        pair.connection.send("x\n", soon());
      },
      "a send under a registry lock");
  EXPECT_DEATH(
      {
        std::lock_guard held(registry_lock);
        Connection::send_batch({&pair.connection}, "x\n", soon(), nullptr);
      },
      "a send under a registry lock");
  {
    std::shared_lock held(registry_lock);
  }
  EXPECT_EQ(pair.connection.send("after\n", soon()), 1);  // released: sends go on
  EXPECT_EQ(testkit::recv_until(pair.fds[1], "\n"), "after\n");
#endif
}

// Over a program's endpoint: the slots do the work, and the descriptor stays the
// program's.
TEST(Connection, OverAProgramsEndpointTheSlotsServeAndNothingIsClosed) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ServerSocket endpoint = stream_endpoint(fds[0]);
  static std::atomic<int> sends;
  sends = 0;
  endpoint.send = [](ServerSocket* s, const char* text) {
    ++sends;
    return server_send_tcp(s, text);
  };
  Connection over(Connection::Role::kNotification, &endpoint);
  EXPECT_EQ(over.send("hi\n", soon()), 1);
  EXPECT_EQ(sends.load(), 1);
  EXPECT_EQ(testkit::recv_until(fds[1], "\n"), "hi\n");
  ASSERT_TRUE(testkit::send_all(fds[1], "back"));
  EXPECT_EQ(over.wait_readable(2000), 1);
  char buffer[8];
  EXPECT_EQ(over.receive(buffer, sizeof buffer), 4);
  over.close();
  EXPECT_EQ(endpoint.client_fd, fds[0]);
  EXPECT_TRUE(testkit::fd_is_open(fds[0]));
  testkit::close_fd(fds[0]);
  testkit::close_fd(fds[1]);
}

TEST(Connection, AnAcceptedConnectionIsCloseOnExecAndBlockingWithItsPeer) {
  int port = testkit::free_tcp_port();
  testkit::Listener listener(port);
  ASSERT_GE(listener.fd(), 0);
  ::fcntl(listener.fd(), F_SETFL, ::fcntl(listener.fd(), F_GETFL) | O_NONBLOCK);
  sockaddr_in peer{};
  EXPECT_EQ(accept_connection(listener.fd(), &peer), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  int client = testkit::tcp_connect(port);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(testkit::wait_readable(listener.fd(), 2000));
  int fd = accept_connection(listener.fd(), &peer);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(ntohs(peer.sin_port), testkit::local_port(client));
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  testkit::close_fd(fd);
  testkit::close_fd(client);
}

// What the acceptor hands the registry: the listener's record, slots and address,
// carrying the accepted connection, and the listener itself untouched.
TEST(Connection, AnAcceptedClientsEndpointCopiesTheListenerAndCarriesItsConnection) {
  ServerSocket* listener = server_create_tcp();
  ASSERT_NE(listener, nullptr);
  listener->addr.sin_port = htons(4242);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ServerSocket* copy = connection_endpoint(listener, fds[0]);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, listener);
  EXPECT_EQ(copy->client_fd, fds[0]);
  EXPECT_EQ(copy->fd, listener->fd);
  EXPECT_EQ(copy->addr.sin_port, htons(4242));
  EXPECT_EQ(copy->receive, listener->receive);
  EXPECT_EQ(listener->client_fd, -1);
  {
    Connection owned(Connection::Role::kRequest);
    owned.own(copy);
    EXPECT_EQ(owned.send("over the copy\n", soon()), 1);
    EXPECT_EQ(testkit::recv_until(fds[1], "\n"), "over the copy\n");
    owned.close();
  }
  EXPECT_FALSE(testkit::fd_is_open(fds[0]));  // the owned connection closed it
  std::free(copy);
  testkit::close_fd(fds[1]);
  server_close(listener);
}

// The keepalive figures an accepted connection gets: probes after idle_ms, spaced so
// that the connection is dropped within timeout_ms, as the user timeout drops one with
// data in flight.
TEST(Connection, AnAcceptedConnectionIsTunedForItsIdleAndPeerTimeouts) {
  const struct {
    int idle_ms, timeout_ms;
    int idle_s, interval_s, count;
  } cases[] = {
      {10'000, 20'000, 10, 3, 3},  // the defaults
      {30'000, 60'000, 30, 10, 3},
      {1000, 2000, 1, 1, 1},  // too little time left for three probes
      {500, 500, 1, 1, 1},    // below a second: one second, the least there is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.idle_ms) + " ms idle, " + std::to_string(c.timeout_ms) + " ms");
    TcpPair tcp;
    ASSERT_TRUE(tcp.ok());
    tune_accepted(tcp.fd, c.idle_ms, c.timeout_ms);
    EXPECT_EQ(tcp.option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(tcp.option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(tcp.option(IPPROTO_TCP, TCP_KEEPIDLE), c.idle_s);
    EXPECT_EQ(tcp.option(IPPROTO_TCP, TCP_KEEPINTVL), c.interval_s);
    EXPECT_EQ(tcp.option(IPPROTO_TCP, TCP_KEEPCNT), c.count);
    EXPECT_EQ(tcp.option(IPPROTO_TCP, TCP_USER_TIMEOUT), c.timeout_ms);
  }
}

// A socket that is not TCP keeps what it has, without a word.
TEST(Connection, TuningASocketThatIsNotTcpLeavesItAlone) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  testkit::CaptureFd err(2);
  tune_accepted(fds[0], 10'000, 20'000);
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(testkit::send_all(fds[0], "still\n"));
  EXPECT_EQ(testkit::recv_until(fds[1], "\n"), "still\n");
  testkit::close_fd(fds[0]);
  testkit::close_fd(fds[1]);
}

TEST(Connection, AFailedAcceptIsReportedOnTheEndpointsLine) {
  serrno = SERR_OK;
  testkit::CaptureFd err(2);
  report_accept_failure(EMFILE);
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier server_tcp ligne 52, Impossible d'accepter : Too many open "
            "files\n");
  EXPECT_EQ(serrno, SERR_ACCEPT);
}

}  // namespace
}  // namespace qf
