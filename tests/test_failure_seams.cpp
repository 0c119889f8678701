// The failure seams themselves, and the server front's paths behind a thread that cannot
// be started or an endpoint operation that fails on a server thread: lines 96, 102,
// 136 (with and without a parked client thread), 172 and 196, what each launch gives
// and what it leaves behind.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/client_threads.h"
#include "internal/seams.h"
#include "protocol.h"
#include "quillfeathers_server.h"
#include "internal/registry.h"
#include "internal/server_front.h"
#include "server_support.h"
#include "testkit.h"

namespace {

using namespace qf::testkit;
using qf::servertest::line;
using qf::servertest::reply_integer;
using qf::servertest::status_line;
namespace seams = qf::seams;

// Every test leaves the seams off, the registry and tables empty and no server running,
// whatever it asserted.
class Seams : public ::testing::Test {
 protected:
  void SetUp() override {
    seams::restore();
    qf::clean_clientlist();
    qf::ini_server();
  }
  void TearDown() override {
    seams::restore();
    qf::stop_servers();
    qf::clean_clientlist();
    qf::ini_server();
  }
};

// ---- The switches ----

TEST_F(Seams, OffTheyAllocateAndStartThreads) {
  void* block = seams::alloc(16);
  EXPECT_NE(block, nullptr);
  block = seams::resize(block, 64);
  EXPECT_NE(block, nullptr);
  std::free(block);
  void* zeroed = seams::alloc_zeroed(4, 4);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(zeroed)[15], 0);
  std::free(zeroed);
  pthread_t thread;
  ASSERT_EQ(seams::start_thread(&thread, [](void* arg) -> void* { return arg; }, &thread), 0);
  void* result = nullptr;
  pthread_join(thread, &result);
  EXPECT_EQ(result, &thread);
  EXPECT_EQ(seams::refused_allocations(), 0);
  EXPECT_EQ(seams::refused_thread_starts(), 0);
}

TEST_F(Seams, AllocationsAreRefusedAfterTheSkippedOnesForTheCountGiven) {
  seams::fail_allocations(2, 1);
  // The pattern of one allocation after another: through, refused, refused, through.
  const bool expected[] = {true, false, false, true};
  for (bool through : expected) {
    void* block = seams::alloc(8);
    EXPECT_EQ(block != nullptr, through);
    std::free(block);
  }
  EXPECT_EQ(seams::refused_allocations(), 2);
}

TEST_F(Seams, ARefusedResizeLeavesTheBlockAsItWas) {
  char* block = static_cast<char*>(seams::alloc(4));
  ASSERT_NE(block, nullptr);
  block[0] = 'q';
  seams::fail_allocations(1);
  EXPECT_EQ(seams::resize(block, 4096), nullptr);
  EXPECT_EQ(block[0], 'q');  // still ours, still readable
  std::free(block);
}

TEST_F(Seams, ANegativeCountRefusesUntilRestored) {
  seams::fail_allocations(-1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seams::alloc(1), nullptr) << i;
  EXPECT_EQ(seams::make<int>(7), nullptr);
  seams::restore();
  int* n = seams::make<int>(7);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(*n, 7);
  delete n;
}

TEST_F(Seams, ThisThreadScopeLeavesOtherThreadsAlone) {
  seams::fail_allocations(1);
  void* elsewhere = nullptr;
  std::thread([&] { elsewhere = seams::alloc(8); }).join();
  EXPECT_NE(elsewhere, nullptr);
  std::free(elsewhere);
  EXPECT_EQ(seams::alloc(8), nullptr);  // the refusal waited for this thread
}

TEST_F(Seams, AnyThreadScopeRefusesOnOtherThreads) {
  seams::fail_allocations(1, 0, seams::Scope::kAnyThread);
  void* elsewhere = reinterpret_cast<void*>(1);
  std::thread([&] { elsewhere = seams::alloc(8); }).join();
  EXPECT_EQ(elsewhere, nullptr);
  void* here = seams::alloc(8);
  EXPECT_NE(here, nullptr);
  std::free(here);
}

std::atomic<int> routine_runs{0};
void* count_run(void*) {
  routine_runs.fetch_add(1);
  return nullptr;
}

void* (*watched_routine)(void*) = nullptr;
void* watched_arg = nullptr;
void remember_start(void* (*routine)(void*), void* arg) {
  watched_routine = routine;
  watched_arg = arg;
}

TEST_F(Seams, ARefusedThreadStartGivesEagainAndRunsNothing) {
  routine_runs = 0;
  seams::fail_thread_starts(1, 1);
  seams::watch_thread_starts(remember_start);
  int tag = 0;
  pthread_t first, second;
  ASSERT_EQ(seams::start_thread(&first, count_run, &tag), 0);
  pthread_join(first, nullptr);
  EXPECT_EQ(seams::start_thread(&second, count_run, &tag), EAGAIN);
  EXPECT_EQ(routine_runs.load(), 1);
  EXPECT_EQ(seams::refused_thread_starts(), 1);
  // The watcher saw the refused start too.
  EXPECT_EQ(watched_routine, &count_run);
  EXPECT_EQ(watched_arg, &tag);
}

// ---- Thread starts of the launches and the acceptor ----

TEST_F(Seams, UdpLaunchWhoseThreadCannotStartWritesLine172AndClosesItsEndpoint) {
  int port = free_udp_port();
  ASSERT_GT(port, 0);
  seams::fail_thread_starts(1);
  CaptureFd err(2);
  EXPECT_EQ(qf::launch_udp_server(port), 0);
  EXPECT_EQ(err.text(), line(172, "Impossible de créer le thread UDP"));
  EXPECT_EQ(seams::refused_thread_starts(), 1);
  EXPECT_TRUE(can_bind(SOCK_DGRAM, port)) << "the endpoint was left open";
  EXPECT_EQ(qf::stop_udp_server(port), 0) << "a responder was left registered";
}

TEST_F(Seams, TcpLaunchWhoseThreadCannotStartWritesLine196AndClosesBothEndpoints) {
  int port = free_tcp_port_pair();
  ASSERT_GT(port, 0);
  seams::fail_thread_starts(1);
  CaptureFd err(2);
  EXPECT_EQ(qf::launch_tcp_server(port), 0);
  EXPECT_EQ(err.text(), line(196, "Impossible de créer le thread TCP"));
  EXPECT_EQ(seams::refused_thread_starts(), 1);
  EXPECT_TRUE(can_bind(SOCK_STREAM, port)) << "the request endpoint was left open";
  EXPECT_TRUE(can_bind(SOCK_STREAM, port + 1)) << "the notification endpoint was left open";
  EXPECT_EQ(qf::stop_tcp_server(port), 0) << "an acceptor was left registered";
}

// The clients below send their pairing line (RawClient), so that the acceptor pairs
// them at once.
std::atomic<int> served{0};
int count_and_reply(int client_id, qf::JsonParser*) {
  served.fetch_add(1);
  return reply_integer(client_id, "served", 1) ? 1 : -1;
}

TEST_F(Seams, ClientThreadThatCannotStartWritesLine136AndTheClientGoes) {
  qf::add_handler("POST", "count", count_and_reply);
  int port = free_tcp_port_pair();
  ASSERT_GT(port, 0);
  ASSERT_EQ(qf::launch_tcp_server(port), 1);
  std::string text;
  {
    CaptureFd err(2);
    seams::fail_thread_starts(1);  // the acceptor's next start: the client's thread
    RawClient lost(port, 5000);
    ASSERT_TRUE(lost.connected());
    // Nobody would read its requests: it is removed, and its connections closed.
    EXPECT_TRUE(wait_closed(lost.peer().request, 5000));
    EXPECT_TRUE(wait_closed(lost.peer().notification, 5000));
    EXPECT_TRUE(wait_until([] { return qf::registry_live_count() == 0; }, 5000));
    EXPECT_EQ(qf::get_number_client(), 1) << "it was registered before its thread failed";
    EXPECT_EQ(qf::get_client(0), nullptr);
    EXPECT_EQ(seams::refused_thread_starts(), 1);
    text = err.text();
  }
  EXPECT_EQ(text, line(136, "Impossible de créer le thread CLient"));

  // The acceptor goes on with the next client, which gets its thread.
  seams::restore();
  served = 0;
  RawClient next(port, 5000);
  ASSERT_TRUE(next.connected());
  EXPECT_EQ(next.ask("POST count\n{}"), "{\"served\": 1}\n");
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(qf::stop_tcp_server(port), 1);
}

// A crowd at once, with only the first thread start let through: whichever thread tries
// a client's start (the acceptor, or a thread started for the crowd), each client
// whose start fails gets the line and goes; the one started is served.
TEST_F(Seams, ACrowdWhoseClientThreadsCannotStartLosesEachOfThemWithItsLine) {
  qf::add_handler("POST", "count", count_and_reply);
  int port = free_tcp_port_pair();
  ASSERT_GT(port, 0);
  ASSERT_EQ(qf::launch_tcp_server(port), 1);
  constexpr int kCrowd = 12;
  std::string text;
  int served_clients = 0, lost = 0;
  {
    CaptureFd err(2);
    seams::fail_thread_starts(-1, 1);
    std::vector<std::unique_ptr<RawClient>> crowd(kCrowd);
    std::vector<std::thread> connecting;
    for (auto& client : crowd)
      connecting.emplace_back([&client, port] { client = std::make_unique<RawClient>(port, 5000); });
    for (auto& t : connecting) t.join();
    EXPECT_TRUE(wait_until([] { return seams::refused_thread_starts() == kCrowd - 1; }, 5000));
    EXPECT_TRUE(wait_until([] { return qf::registry_live_count() == 1; }, 5000));
    for (auto& client : crowd) {
      ASSERT_TRUE(client->connected());
      if (client->ask("POST count\n{}") == "{\"served\": 1}\n") {
        ++served_clients;
      } else {
        ++lost;
        EXPECT_TRUE(wait_closed(client->peer().request, 5000));
        EXPECT_TRUE(wait_closed(client->peer().notification, 5000));
      }
    }
    text = err.text();
  }
  EXPECT_EQ(lost, kCrowd - 1);
  EXPECT_EQ(served_clients, 1);
  std::string expected;
  for (int k = 0; k < kCrowd - 1; ++k) expected += line(136, "Impossible de créer le thread CLient");
  EXPECT_EQ(text, expected);
  EXPECT_EQ(qf::stop_tcp_server(port), 1);
}

// With a parked thread, a client is served though no thread can start; once it is busy,
// the next client needs a start, and goes as above.
TEST_F(Seams, ClientThreadStartsFailWithAParkedThreadTheNextClientOnlyGoes) {
  qf::add_handler("POST", "count", count_and_reply);
  int port = free_tcp_port_pair();
  ASSERT_GT(port, 0);
  ASSERT_EQ(qf::launch_tcp_server(port), 1);
  {
    RawClient first(port, 5000);
    ASSERT_EQ(first.ask("POST count\n{}"), "{\"served\": 1}\n");
  }
  ASSERT_TRUE(wait_until([] { return qf::client_threads_parked() == 1; }, 5000));
  seams::fail_thread_starts(-1);
  RawClient served_client(port, 5000);
  ASSERT_TRUE(served_client.connected());
  EXPECT_EQ(served_client.ask("POST count\n{}"), "{\"served\": 1}\n");
  EXPECT_EQ(seams::refused_thread_starts(), 0);
  std::string text;
  {
    CaptureFd err(2);
    RawClient lost(port, 5000);
    ASSERT_TRUE(lost.connected());
    EXPECT_TRUE(wait_closed(lost.peer().request, 5000));
    EXPECT_TRUE(wait_closed(lost.peer().notification, 5000));
    EXPECT_TRUE(wait_until([] { return qf::registry_live_count() == 1; }, 5000));
    EXPECT_EQ(seams::refused_thread_starts(), 1);
    text = err.text();
  }
  EXPECT_EQ(text, line(136, "Impossible de créer le thread CLient"));
  EXPECT_EQ(served_client.ask("POST count\n{}"), "{\"served\": 1}\n") << "the served client stays";
  EXPECT_EQ(qf::stop_tcp_server(port), 1);
}

// A departure handler that stops the server runs on the acceptor's own thread when the
// client's thread cannot start: the stop may not wait for that thread, which finishes it
// once the handler has returned. In a child, so that a stop that waits for itself ends
// the child, not the suite.
std::atomic<int> stop_port{0};
std::atomic<int> stop_result{-1};
void stop_on_departure(int) {
  if (stop_result.load() == -1) stop_result = qf::stop_tcp_server(stop_port.load());
}

TEST_F(Seams, ADepartureHandlerOnTheAcceptorsThreadCanStopItsServer) {
  ProcessResult r = run_in_child(
      [] {
        int port = free_tcp_port_pair();
        if (port <= 0 || qf::launch_tcp_server(port) != 1) return 10;
        stop_port = port;
        qf::set_departure_handler(stop_on_departure);
        seams::fail_thread_starts(1);  // the client's thread
        RawClient lost(port, 5000);
        if (!lost.connected()) return 11;
        if (!wait_until([] { return stop_result.load() != -1; }, 5000)) return 1;
        if (stop_result.load() != 1) return 2;
        // The stop is carried out: both ports can be listened on again (with address
        // reuse, as the closed connections sit in TIME_WAIT), the clients are gone.
        auto listenable = [](int p) {
          qf::ServerSocket* again = qf::server_create_tcp();
          if (again == nullptr) return false;
          if (again->bind(again, p) != 1) return false;  // a failed bind released it
          qf::server_close(again);
          return true;
        };
        CaptureFd quiet(2);  // the binds that fail while the stop is under way
        if (!wait_until([&] { return listenable(port) && listenable(port + 1); }, 5000)) return 3;
        if (!wait_closed(lost.peer().notification, 5000)) return 4;
        if (qf::registry_live_count() != 0) return 5;
        if (qf::stop_tcp_server(port) != 0) return 6;
        return 0;
      },
      20000);
  ASSERT_LT(r.status, 10) << "could not set the scene (step " << r.status << ")";
  EXPECT_EQ(r.status, 0) << r.err;
}

// A stop may take a server between its launch's adopting it and its thread failing to
// start: the launch then gives that stop its thread's end, and the stop releases the
// server. In a child, so that a stop that waits for ever ends the child, not the suite.
std::atomic<int> racing_port{0};
std::atomic<int> racing_stop{-1};
std::thread racing_stopper;
void stop_while_launching(void* (*routine)(void*), void* arg) {
  bool tcp = routine == qf::tcp_thread;
  racing_stopper = std::thread([tcp] {
    racing_stop = tcp ? qf::stop_tcp_server(racing_port) : qf::stop_udp_server(racing_port);
  });
  // The thread start fails only once the stop has the server.
  wait_until([arg] { return qf::front_stopping(arg); }, 5000);
}

TEST_F(Seams, AStopThatTakesAServerWhoseThreadFailsToStartReleasesIt) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_STREAM ? "tcp" : "udp");
    ProcessResult r = run_in_child(
        [type] {
          int port = type == SOCK_STREAM ? free_tcp_port_pair() : free_udp_port();
          if (port <= 0) return 10;
          racing_port = port;
          seams::watch_thread_starts(stop_while_launching);
          seams::fail_thread_starts(1);
          int launched = type == SOCK_STREAM ? qf::launch_tcp_server(port) : qf::launch_udp_server(port);
          if (!racing_stopper.joinable()) return 11;
          racing_stopper.join();
          seams::restore();
          if (launched != 0) return 1;
          if (racing_stop != 1) return 2;  // it had the server, and stopped it
          for (int p : type == SOCK_STREAM ? std::vector<int>{port, port + 1} : std::vector<int>{port})
            if (!can_bind(type, p)) return 3;
          int again = type == SOCK_STREAM ? qf::stop_tcp_server(port) : qf::stop_udp_server(port);
          return again == 0 ? 0 : 4;
        },
        20000);
    ASSERT_LT(r.status, 10) << "could not set the scene (step " << r.status << ")";
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST_F(Seams, AClientThatCannotBeRecordedIsClosedAndTheAcceptorGoesOn) {
  qf::add_handler("POST", "count", count_and_reply);
  int port = free_tcp_port_pair();
  ASSERT_GT(port, 0);
  ASSERT_EQ(qf::launch_tcp_server(port), 1);
  std::string text;
  {
    CaptureFd err(2);
    // The acceptor's next allocation, on its own thread: the new client's record.
    seams::fail_allocations(1, 0, seams::Scope::kAnyThread);
    RawClient lost(port, 5000);
    ASSERT_TRUE(lost.connected());
    EXPECT_TRUE(wait_closed(lost.peer().request, 5000));
    EXPECT_TRUE(wait_closed(lost.peer().notification, 5000));
    EXPECT_EQ(seams::refused_allocations(), 1);
    EXPECT_EQ(qf::get_number_client(), 0) << "a client without its record was registered";
    text = err.text();
  }
  EXPECT_EQ(text, "") << "the pair is closed without a line";

  seams::restore();
  served = 0;
  RawClient next(port, 5000);
  ASSERT_TRUE(next.connected());
  EXPECT_EQ(next.ask("POST count\n{}"), "{\"served\": 1}\n");
  EXPECT_EQ(qf::get_number_client(), 1);
  EXPECT_EQ(qf::stop_tcp_server(port), 1);
}

// ---- Failures on the responder's own thread ----

// The responder's endpoint, reached through the thread-start watcher, gets slots that
// fail for real (on a copy whose socket is -1) as many times as asked, then work.
std::atomic<int> receives_to_fail{0};
std::atomic<int> sends_to_fail{0};

ssize_t receive_failing(qf::ServerSocket* s, char* buffer, size_t length) {
  if (receives_to_fail.load() > 0) {
    receives_to_fail.fetch_sub(1);
    qf::ServerSocket broken = *s;
    broken.fd = -1;
    return qf::server_receive_udp(&broken, buffer, length);
  }
  return qf::server_receive_udp(s, buffer, length);
}

int send_failing(qf::ServerSocket* s, const char* text) {
  if (sends_to_fail.load() > 0) {
    sends_to_fail.fetch_sub(1);
    qf::ServerSocket broken = *s;
    broken.fd = -1;
    return qf::server_send_udp(&broken, text);
  }
  return qf::server_send_udp(s, text);
}

void break_responder_slots(void* (*routine)(void*), void* arg) {
  if (routine != &qf::udp_thread) return;
  auto* endpoint = static_cast<qf::ServerSocket*>(arg);
  endpoint->receive = receive_failing;
  endpoint->send = send_failing;
}

TEST_F(Seams, ResponderReportsAFailedReceiveAndAFailedReplyAndGoesOn) {
  receives_to_fail = 1;
  sends_to_fail = 1;
  seams::watch_thread_starts(break_responder_slots);
  int port = free_udp_port();
  ASSERT_GT(port, 0);
  int peer = udp_socket();
  ASSERT_GE(peer, 0);
  std::string text;
  {
    CaptureFd err(2);
    ASSERT_EQ(qf::launch_udp_server(port), 1);
    // Its first receive fails at once; the first probe's reply fails; the second probe
    // is answered, so neither failure ended the responder.
    ASSERT_TRUE(udp_send(peer, port, qf::QF_PROBE_PHRASE));
    ASSERT_TRUE(udp_send(peer, port, qf::QF_PROBE_PHRASE));
    bool got = false;
    EXPECT_EQ(udp_recv(peer, 5000, &got), qf::QF_REPLY_PHRASE);
    EXPECT_TRUE(got);
    EXPECT_EQ(qf::stop_udp_server(port), 1);
    text = err.text();
  }
  close_fd(peer);
  EXPECT_EQ(receives_to_fail.load(), 0);
  EXPECT_EQ(sends_to_fail.load(), 0);
  EXPECT_EQ(text,
            "Erreur dans le fichier server_udp ligne 47, Impossible de récupèrer les données : "
            "Bad file descriptor\n" +
                status_line(96, "Impossible de recevoir le demande de recherche",
                                  "Erreur lors de la reception des données") +
                "Erreur dans le fichier server_udp ligne 63, Impossible d'envoyer les données : "
                "Bad file descriptor\n" +
                status_line(102, "Impossible de repondre à la recherche",
                                  "Erreur lors de l'envoi des données"));
}

}  // namespace
