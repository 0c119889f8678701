// Demonstration routines: their standard output, their replies and notifications on
// real loopback connections, and the fixed-port endpoint demos driven by a peer thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "client.h"
#include "json_parser.h"
#include "json_support.h"
#include "protocol.h"
#include "server_support.h"
#include "internal/test.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;
using qf::jsontest::Parsed;
using qf::testkit::CaptureFd;

const std::string kEncoded =
    "{\"name\": \"tarsel\", \"nb\": 25.69, \"int\": 846, \"aze\": \"rty\", \"bool\": false, "
    "\"test\": \"aze\nrty\"}";

TEST(DemoParse, PrintsTheMembersAndLookups) {
  CaptureFd out(1);
  EXPECT_EQ(qf::parse(), 0);
  EXPECT_EQ(out.text(),
            "Parse : 0\n"
            "name : Moss\n"
            "age : 27\n"
            "test : true\n"
            "tab : [1, 2, 3, 4, 5]\n"
            "obj : {\"name\" : \"Moss\", \"age\": 27}\n"
            "nb : 27.8\n"
            "Double : 27.000000 27.80 | Int : 27 27\n"
            "Bool : 1 0\n"
            "JSON : name Moss, age 27\n");
}

TEST(DemoEncode, PrintsBothObjectsAndTheirReading) {
  CaptureFd out(1);
  EXPECT_EQ(qf::encode(), 0);
  EXPECT_EQ(out.text(), "Json\n" + kEncoded +
                            "\n"
                            "\nJson 2\n{\"vie\": 42, \"obj\": " +
                            kEncoded +
                            "}\n"
                            "\nParser\n"
                            "vie : 42\n"
                            "obj : " +
                            kEncoded +
                            "\n"
                            "\nParser 2\n"
                            "name : tarsel\n"
                            "nb : 25.69\n"
                            "int : 846\n"
                            "aze : rty\n"
                            "bool : false\n"
                            "test : aze\nrty\n");
}

// ---------------------------------------------------------------------------
// handler and notify, with one client registered over real loopback connections.

// Client 0, its connections socket pairs: the routines reply and notify through the
// registry as they would through an accepted pair.
class DemoClient : public qf::servertest::ServerFront {
 protected:
  int connect_client() { return add_pair_client(&request_peer, &notification_peer); }

  int request_peer = -1;
  int notification_peer = -1;
};

const std::string kHandlerReply = "{\"code\": 200, \"etat\": \"ok\"}\n";

TEST_F(DemoClient, HandlerPrintsTheKeyAndRepliesOnTheRequestConnection) {
  int id = connect_client();
  ASSERT_EQ(id, 0);
  Parsed body("{\"key\": \"v1\", \"other\": 3}");
  ASSERT_TRUE(body.ok());
  CaptureFd out(1);
  EXPECT_EQ(qf::handler(id, body.get()), 1);
  EXPECT_EQ(out.text(), "Handler : 0 - v1\n");
  EXPECT_EQ(qf::testkit::recv_exact(request_peer, kHandlerReply.size()), kHandlerReply);
  // Nothing goes out on the notification connection.
  EXPECT_EQ(qf::testkit::recv_all(notification_peer, 100), "");
}

TEST_F(DemoClient, HandlerWithoutKeyOrBodyShowsNoneAndStillReplies) {
  int id = connect_client();
  ASSERT_EQ(id, 0);
  Parsed keyless("{\"other\": 3}");
  ASSERT_TRUE(keyless.ok());
  for (qf::JsonParser* body : {keyless.get(), static_cast<qf::JsonParser*>(nullptr)}) {
    CaptureFd out(1);
    EXPECT_EQ(qf::handler(id, body), 1);
    EXPECT_EQ(out.text(), "Handler : 0 - none\n");
    EXPECT_EQ(qf::testkit::recv_exact(request_peer, kHandlerReply.size()), kHandlerReply);
  }
}

TEST_F(DemoClient, HandlerReturnsOneWhenTheClientIsGone) {
  Parsed body("{\"key\": \"k\"}");
  ASSERT_TRUE(body.ok());
  CaptureFd err(2);
  CaptureFd out(1);
  EXPECT_EQ(qf::handler(5, body.get()), 1);
  EXPECT_EQ(out.text(), "Handler : 5 - k\n");
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier quillfeathers_server ligne 280, Le client n'existe pas\n");
}

TEST_F(DemoClient, NotifySendsToClientZerosNotificationConnection) {
  ASSERT_EQ(connect_client(), 0);
  CaptureFd out(1);
  qf::notify();
  const std::string expected = "POST test\n{\"etat\": \"ok\", \"value\": 42}\n";
  EXPECT_EQ(qf::testkit::recv_exact(notification_peer, expected.size()), expected);
  EXPECT_EQ(qf::testkit::recv_all(request_peer, 100), "");
  EXPECT_EQ(out.text(), "");  // notify prints nothing
}

TEST_F(DemoClient, NotifyWithoutClientZeroDoesNothing) {
  CaptureFd err(2);
  CaptureFd out(1);
  qf::notify();  // empty registry
  ASSERT_EQ(connect_client(), 0);
  qf::remove_client(0);
  qf::notify();  // client 0 removed
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(qf::testkit::wait_closed(notification_peer));  // closed by the removal, no bytes
}

// ---------------------------------------------------------------------------
// serv_udp, serv_tcp and serv, on their fixed ports.

// Whether a listener could take the port now, as the endpoints do (address reuse on
// stream sockets).
bool port_available(int type, int port) {
  return qf::testkit::can_bind(type, port, type == SOCK_STREAM);
}

// Runs a routine on its own thread. wait() is bounded: a routine still blocked after
// the timeout is left behind (detached) and reported, so the test always ends.
class Routine {
 public:
  explicit Routine(std::function<int()> fn) {
    std::promise<int> promise;
    result_ = promise.get_future();
    thread_ =
        std::thread([fn = std::move(fn), p = std::move(promise)]() mutable { p.set_value(fn()); });
  }
  ~Routine() { wait(0ms); }
  bool done() const { return result_.wait_for(0ms) == std::future_status::ready; }
  // true with *value set when the routine returned within the timeout.
  bool wait(std::chrono::milliseconds timeout, int* value = nullptr) {
    if (!thread_.joinable()) return finished_;
    if (result_.wait_for(timeout) != std::future_status::ready) {
      thread_.detach();
      return finished_ = false;
    }
    thread_.join();
    int v = result_.get();
    if (value != nullptr) *value = v;
    return finished_ = true;
  }

 private:
  std::future<int> result_;
  std::thread thread_;
  bool finished_ = false;
};

constexpr int kUdpPort = qf::QF_DEFAULT_DISCOVERY_PORT;
constexpr int kTcpPort = qf::QF_DEFAULT_REQUEST_PORT;
constexpr int kServPort = 8080;
constexpr auto kRoutineTimeout = 10s;

const char kBindFailed[] = "Impossible de bind la socket";

// Descriptor 1 becomes a pipe filled to the brim, so the first write to standard output
// blocks until drain() reads. Nothing may touch stdout on this thread while it is held.
class HeldStdout {
 public:
  HeldStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    if (saved_ < 0 || ::pipe(ends_) != 0) return;
    ::fcntl(ends_[1], F_SETFL, O_NONBLOCK);
    char filler[4096];
    std::memset(filler, '#', sizeof filler);
    for (ssize_t n; (n = ::write(ends_[1], filler, sizeof filler)) != 0;) {
      if (n > 0) {
        filled_ += static_cast<size_t>(n);
        continue;
      }
      if (errno != EAGAIN) return;
      if (::write(ends_[1], filler, 1) == 1) {  // a page may still take single bytes
        ++filled_;
        continue;
      }
      break;
    }
    ::fcntl(ends_[1], F_SETFL, 0);
    ::dup2(ends_[1], 1);
    ok_ = true;
  }
  ~HeldStdout() { restore(); }
  bool ok() const { return ok_; }
  // Reads everything written until `done` holds (bounded by the deadline), then puts
  // descriptor 1 back; gives what was written after the filler.
  std::string drain(const std::function<bool()>& done,
                    std::chrono::steady_clock::time_point until) {
    std::string data;
    ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < until) {
      char buffer[4096];
      ssize_t n = ::read(ends_[0], buffer, sizeof buffer);
      if (n > 0) {
        data.append(buffer, static_cast<size_t>(n));
      } else if (done()) {
        break;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    restore();
    return data.size() >= filled_ ? data.substr(filled_) : "";
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
    for (int& fd : ends_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  int saved_ = -1;
  int ends_[2] = {-1, -1};
  size_t filled_ = 0;
  bool ok_ = false;
};

TEST(DemoServUdp, AnswersTheProbeThenPrintsIt) {
  if (!port_available(SOCK_DGRAM, kUdpPort))
    GTEST_SKIP() << "UDP port " << kUdpPort << " is taken on this machine";
  CaptureFd err(2);
  int peer = qf::testkit::udp_socket();
  ASSERT_GE(peer, 0);
  const std::string probe = qf::QF_PROBE_PHRASE;
  std::string reply;
  bool got = false;
  std::string printed;
  int result = -1;
  bool finished = false;
  bool held = false;
  {
    // While standard output is held, a routine that printed before replying would block
    // before its reply: the reply arriving shows the order.
    HeldStdout out;
    held = out.ok();
    if (held) {
      Routine routine(qf::serv_udp);
      auto deadline = std::chrono::steady_clock::now() + kRoutineTimeout;
      while (!got && !routine.done() && std::chrono::steady_clock::now() < deadline) {
        qf::testkit::udp_send(peer, kUdpPort, probe);
        reply = qf::testkit::udp_recv(peer, 50, &got);
      }
      printed = out.drain([&] { return routine.done(); },
                          std::chrono::steady_clock::now() + kRoutineTimeout);
      finished = routine.wait(kRoutineTimeout, &result);
    }
  }
  qf::testkit::close_fd(peer);
  std::string errors = err.text();
  ASSERT_TRUE(held) << "could not hold standard output";
  if (errors.find(kBindFailed) != std::string::npos)
    GTEST_SKIP() << "UDP port " << kUdpPort << " was taken before the endpoint bound it";
  ASSERT_TRUE(finished) << "serv_udp did not return";
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(got) << "no reply while standard output was held";
  EXPECT_EQ(reply, qf::QF_REPLY_PHRASE);
  EXPECT_EQ(printed, probe + "\n");
  EXPECT_EQ(errors, "");
}

TEST(DemoServTcp, PrintsTheRequestAndAnswersHello) {
  if (!port_available(SOCK_STREAM, kTcpPort))
    GTEST_SKIP() << "TCP port " << kTcpPort << " is taken on this machine";
  CaptureFd err(2);
  CaptureFd out(1);
  Routine routine(qf::serv_tcp);
  // Connection attempts go on until the endpoint listens (or the routine has ended).
  int peer = -1;
  auto deadline = std::chrono::steady_clock::now() + kRoutineTimeout;
  while (peer < 0 && !routine.done() && std::chrono::steady_clock::now() < deadline)
    peer = qf::testkit::tcp_connect(kTcpPort, 100);
  std::string answer;
  bool closed = false;
  if (peer >= 0) {
    qf::testkit::send_all(peer, "hello from the peer");
    answer = qf::testkit::recv_exact(peer, 5, 5000);
    closed = qf::testkit::wait_closed(peer, 5000);
  }
  int result = -1;
  bool finished = routine.wait(kRoutineTimeout, &result);
  qf::testkit::close_fd(peer);
  std::string errors = err.text();
  std::string printed = out.text();
  if (errors.find(kBindFailed) != std::string::npos)
    GTEST_SKIP() << "TCP port " << kTcpPort << " was taken before the endpoint bound it";
  ASSERT_GE(peer, 0) << "no connection to port " << kTcpPort;
  ASSERT_TRUE(finished) << "serv_tcp did not return";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(answer, "Hello");
  EXPECT_TRUE(closed);
  EXPECT_EQ(printed, "hello from the peer\n");
  EXPECT_EQ(errors, "");
}

TEST(DemoServ, PrintsAStreamThenADatagramMessage) {
  if (!port_available(SOCK_STREAM, kServPort) || !port_available(SOCK_DGRAM, kServPort))
    GTEST_SKIP() << "port " << kServPort << " is taken on this machine";
  CaptureFd err(2);
  CaptureFd out(1);
  Routine routine(qf::serv);
  int peer = -1;
  auto deadline = std::chrono::steady_clock::now() + kRoutineTimeout;
  while (peer < 0 && !routine.done() && std::chrono::steady_clock::now() < deadline)
    peer = qf::testkit::tcp_connect(kServPort, 100);
  if (peer >= 0) {
    qf::testkit::send_all(peer, "over the stream");
    qf::testkit::wait_closed(peer, 5000);
  }
  // The datagram endpoint is bound once the stream part is over: send until it ends.
  int udp = qf::testkit::udp_socket();
  while (udp >= 0 && !routine.done() && std::chrono::steady_clock::now() < deadline) {
    qf::testkit::udp_send(udp, kServPort, "as a datagram");
    std::this_thread::sleep_for(20ms);
  }
  int result = -1;
  bool finished = routine.wait(kRoutineTimeout, &result);
  qf::testkit::close_fd(peer);
  qf::testkit::close_fd(udp);
  std::string errors = err.text();
  std::string printed = out.text();
  if (errors.find(kBindFailed) != std::string::npos)
    GTEST_SKIP() << "port " << kServPort << " was taken before the endpoint bound it";
  ASSERT_GE(peer, 0) << "no connection to port " << kServPort;
  ASSERT_TRUE(finished) << "serv did not return";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(printed, "over the stream\nas a datagram\n");
  EXPECT_EQ(errors, "");
}

// A port held here makes the routine's bind fail at once: it
// writes its endpoint's line, prints nothing and returns 0 without waiting for a peer.
TEST(DemoServ, EachRoutineStopsAtAFailedBind) {
  struct Case {
    const char* what;
    int (*routine)();
    int type;
    int port;
    const char* module;
  } cases[] = {
      {"serv_udp", qf::serv_udp, SOCK_DGRAM, kUdpPort, "server_udp"},
      {"serv_tcp", qf::serv_tcp, SOCK_STREAM, kTcpPort, "server_tcp"},
      {"serv", qf::serv, SOCK_STREAM, kServPort, "server_tcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A listener keeps out every other bind, reuse or not.
    int holder = qf::testkit::hold_port(c.type, c.port);
    if (holder < 0) GTEST_SKIP() << "port " << c.port << " could not be held for " << c.what;
    CaptureFd err(2);
    CaptureFd out(1);
    Routine routine(c.routine);
    int result = -1;
    bool finished = routine.wait(kRoutineTimeout, &result);
    qf::testkit::close_fd(holder);
    ASSERT_TRUE(finished) << c.what << " did not return";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), std::string("Erreur dans le fichier ") + c.module +
                              " ligne 31, Impossible de bind la socket : Address already in use\n");
  }
}

}  // namespace
