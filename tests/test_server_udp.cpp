// Datagram endpoints on loopback: answering the latest sender, empty datagrams, receives
// through signals, a failed receive or send, copying, serrno and serrlib. What they
// share with stream endpoints (creation, bind, the receive's buffer, closing) is in
// test_endpoints.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server_support.h"
#include "server_tcp.h"
#include "server_udp.h"
#include "testkit.h"

namespace {

using qf::ServerSocket;
using namespace qf::testkit;
using qf::servertest::bound_endpoint;

// Through the slots of the record, as the discovery responder calls them.
TEST(ServerUdp, SendAnswersTheLatestOfTwoSenders) {
  int port = 0;
  ServerSocket* s = bound_endpoint(qf::SERV_UDP, &port);
  ASSERT_NE(s, nullptr);
  int first = udp_socket(), second = udp_socket();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  char buffer[64];

  ASSERT_TRUE(udp_send(first, port, "from first"));
  ASSERT_EQ(s->receive(s, buffer, sizeof buffer), 10);
  EXPECT_EQ(std::string(buffer), "from first");
  EXPECT_EQ(ntohs(s->client_addr.sin_port), local_port(first));

  ASSERT_TRUE(udp_send(second, port, "second"));
  ASSERT_EQ(s->receive(s, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer), "second");
  EXPECT_EQ(s->client_len, 16u);

  EXPECT_EQ(s->send(s, "reply"), 1);
  bool got = false;
  EXPECT_EQ(udp_recv(second, 2000, &got), "reply");
  EXPECT_TRUE(got);
  udp_recv(first, 200, &got);
  EXPECT_FALSE(got) << "the earlier sender must not get the answer";

  close_fd(first);
  close_fd(second);
  qf::server_close(s);
}

TEST(ServerUdp, EmptySendIsAnEmptyDatagram) {
  int port = 0;
  ServerSocket* s = bound_endpoint(qf::SERV_UDP, &port);
  ASSERT_NE(s, nullptr);
  int peer = udp_socket();
  ASSERT_TRUE(udp_send(peer, port, "ping"));
  char buffer[16];
  ASSERT_EQ(s->receive(s, buffer, sizeof buffer), 4);
  EXPECT_EQ(s->send(s, ""), 1);
  bool got = false;
  EXPECT_EQ(udp_recv(peer, 2000, &got), "");
  EXPECT_TRUE(got);
  close_fd(peer);
  qf::server_close(s);
}

// Signals whose handler does not ask for restarted calls land while the endpoint waits;
// the receive goes on waiting and returns the datagram, not a failure.
std::atomic<int> signals_taken{0};
void take_signal(int) {
  signals_taken.fetch_add(1);
}

TEST(ServerUdp, ReceiveWaitsOnThroughSignals) {
  ProcessResult r = run_in_child([] {
    struct sigaction action {};
    action.sa_handler = take_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: an interrupted recvfrom fails with EINTR
    if (::sigaction(SIGUSR1, &action, nullptr) != 0) return 10;
    int port = 0;
    ServerSocket* s = bound_endpoint(qf::SERV_UDP, &port);
    if (s == nullptr) return 11;
    pthread_t receiver = ::pthread_self();
    std::thread sender([receiver, port] {
      for (int i = 0; i < 20; ++i) {
        ::pthread_kill(receiver, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      int peer = udp_socket();
      udp_send(peer, port, "after signals");
      close_fd(peer);
    });
    char buffer[32];
    ssize_t n = s->receive(s, buffer, sizeof buffer);
    sender.join();
    qf::server_close(s);
    if (signals_taken.load() == 0) return 12;
    return n == 13 && std::string(buffer) == "after signals" && qf::serrno == 0 ? 0 : 13;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ServerUdp, SendBeforeAnyReceiveHasNobodyToAnswer) {
  int port = 0;
  ServerSocket* s = bound_endpoint(qf::SERV_UDP, &port);
  ASSERT_NE(s, nullptr);
  qf::serrno = 0;
  CaptureFd err(2);
  EXPECT_EQ(s->send(s, "hello"), 0);
  EXPECT_EQ(qf::serrno, 5);
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier server_udp ligne 63, Impossible d'envoyer les données : "
            "Destination address required\n");
  qf::server_close(s);
}

TEST(ServerUdp, FailedSendCodeSurvivesASuccessfulReceive) {
  int port = 0;
  ServerSocket* s = bound_endpoint(qf::SERV_UDP, &port);
  ASSERT_NE(s, nullptr);
  {
    CaptureFd quiet(2);
    ASSERT_EQ(s->send(s, "nobody"), 0);
  }
  int peer = udp_socket();
  ASSERT_TRUE(udp_send(peer, port, "hi"));
  char buffer[8];
  ASSERT_EQ(s->receive(s, buffer, sizeof buffer), 2);
  EXPECT_EQ(qf::serrno, 5);
  EXPECT_STREQ(qf::serrlib[qf::serrno], "Erreur lors de l'envoi des données");
  close_fd(peer);
  qf::server_close(s);
}

TEST(ServerUdp, CloseClientRefusesADatagramEndpointAndClosesNothing) {
  int port = 0;
  ServerSocket* s = bound_endpoint(qf::SERV_UDP, &port);
  ASSERT_NE(s, nullptr);
  {
    CaptureFd err(2);
    EXPECT_EQ(qf::server_close_client(s), 0);
    EXPECT_EQ(qf::serrno, 7);
    EXPECT_EQ(err.text(),
              "Erreur dans le fichier server_tcp ligne 130, Type de la socket incorrect\n");
  }
  int peer = udp_socket();
  ASSERT_TRUE(udp_send(peer, port, "still open"));
  char buffer[16];
  EXPECT_EQ(s->receive(s, buffer, sizeof buffer), 10);
  close_fd(peer);
  qf::server_close(s);
}

TEST(ServerUdp, FailedReceiveStillClearsTheBuffer) {
  ServerSocket* s = qf::server_create_udp();
  ASSERT_NE(s, nullptr);
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  CaptureFd err(2);  // opened first, so it cannot take the number closed below
  ::close(s->fd);    // the record now names a descriptor that is not open
  EXPECT_EQ(s->receive(s, buffer, sizeof buffer), -1);
  EXPECT_EQ(qf::serrno, 4);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(8, '\0'));
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier server_udp ligne 47, Impossible de récupèrer les données : Bad "
            "file descriptor\n");
  std::free(s);
}

TEST(ServerUdp, CloneCopiesEveryFieldAndSharesTheSocket) {
  int port = 0;
  ServerSocket* s = bound_endpoint(qf::SERV_UDP, &port);
  ASSERT_NE(s, nullptr);
  int peer = udp_socket();
  ASSERT_TRUE(udp_send(peer, port, "x"));
  char buffer[4];
  ASSERT_EQ(s->receive(s, buffer, sizeof buffer), 1);

  ServerSocket* copy = qf::server_clone(s);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy, s);
  EXPECT_EQ(std::memcmp(copy, s, sizeof *s), 0);
  EXPECT_EQ(copy->fd, s->fd);

  EXPECT_EQ(copy->send(copy, "through the copy"), 1);
  EXPECT_EQ(udp_recv(peer, 2000), "through the copy");
  std::free(copy);  // a copy is plain storage; the socket stays with s
  EXPECT_EQ(s->send(s, "original"), 1);
  EXPECT_EQ(udp_recv(peer, 2000), "original");
  close_fd(peer);
  qf::server_close(s);
}

// serrno is per thread: a thread starts with 0, and failures of both kinds of endpoint,
// each repeated on a thread of its own at the same time, leave each thread its own code
// and this one its 0. (The codes' numbers and messages are test_status_constants'.)
TEST(ServerUdp, EachThreadReadsItsOwnCode) {
  int fresh = -1;
  std::thread([&] { fresh = qf::serrno; }).join();
  EXPECT_EQ(fresh, 0) << "a thread starts with code 0";
  int port = 0;
  ServerSocket* tcp = bound_endpoint(qf::SERV_TCP, &port);  // listening, never accepted
  ASSERT_NE(tcp, nullptr);
  ServerSocket* udp = qf::server_create_udp();  // unbound, and no sender yet
  ASSERT_NE(udp, nullptr);
  struct Case {
    const char* what;
    std::function<int()> fail;
    int result;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {"stream receive before any accept",
       [&] {
         char buffer[4];
         return static_cast<int>(tcp->receive(tcp, buffer, sizeof buffer));
       },
       -1, 4,
       "Erreur dans le fichier server_tcp ligne 66, Impossible de récupèrer les données : Bad file "
       "descriptor\n"},
      {"datagram send before any sender", [&] { return udp->send(udp, "nobody"); }, 0, 5,
       "Erreur dans le fichier server_udp ligne 63, Impossible d'envoyer les données : "
       "Destination address required\n"},
      {"closing a datagram endpoint's connection", [&] { return qf::server_close_client(udp); }, 0,
       7, "Erreur dans le fichier server_tcp ligne 130, Type de la socket incorrect\n"},
  };
  constexpr int kCases = sizeof cases / sizeof cases[0];
  constexpr int kRounds = 200;
  std::atomic<int> ready{0};
  int wrong[kCases] = {};
  qf::serrno = 0;
  CaptureFd err(2);
  std::vector<std::thread> threads;
  for (int k = 0; k < kCases; ++k) {
    threads.emplace_back([&, k] {
      ready.fetch_add(1);
      while (ready.load() < kCases) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i)
        if (cases[k].fail() != cases[k].result || qf::serrno != cases[k].code) ++wrong[k];
    });
  }
  for (auto& t : threads) t.join();
  std::string text = err.text();
  EXPECT_EQ(qf::serrno, 0) << "the failures of other threads leaked into this one";
  // Lines arrive whole: count each kind.
  int lines[kCases] = {};
  for (size_t at = 0; at < text.size();) {
    int k = 0;
    while (k < kCases && text.compare(at, cases[k].line.size(), cases[k].line) != 0) ++k;
    if (k == kCases) {
      ADD_FAILURE() << "unexpected text at " << at << ": " << text.substr(at, 80);
      break;
    }
    ++lines[k];
    at += cases[k].line.size();
  }
  for (int k = 0; k < kCases; ++k) {
    SCOPED_TRACE(cases[k].what);
    EXPECT_EQ(wrong[k], 0);
    EXPECT_EQ(lines[k], kRounds);
  }
  qf::server_close(udp);
  qf::server_close(tcp);
}

}  // namespace
