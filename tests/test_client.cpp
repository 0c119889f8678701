// Client registry: identifiers as positions, the records and their endpoint copies,
// removal and tombstones, teardown, attaching a record to the thread that serves it, and
// the receive through a record. What a send does is the connection suite's and, through
// the public calls, test_notify's.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "internal/registry.h"
#include "server_support.h"
#include "testkit.h"

namespace qf {
namespace {

using servertest::ServerFront;
using servertest::stream_endpoint;
using testkit::fd_is_open;

class Registry : public ServerFront {};

TEST_F(Registry, EmptyRegistryHasNoClient) {
  EXPECT_EQ(get_number_client(), 0);
  EXPECT_EQ(get_client(0), nullptr);
  EXPECT_EQ(get_client(-1), nullptr);
}

TEST_F(Registry, IdentifiersArePositionsInOrderOfAddition) {
  int rq, nt;
  for (int expected = 0; expected < 4; ++expected) {
    EXPECT_EQ(add_pair_client(&rq, &nt), expected);
    EXPECT_EQ(get_number_client(), expected + 1);
  }
  for (int k = 0; k < 4; ++k) {
    Client* c = get_client(k);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->id, k);
  }
  EXPECT_EQ(get_client(4), nullptr);
}

TEST_F(Registry, ClientHoldsItsOwnCopiesOfTheEndpoints) {
  int sv[2], sv2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv2), 0);
  own(sv[1]);
  own(sv2[1]);
  ServerSocket request = stream_endpoint(sv[0]);
  ServerSocket notification = stream_endpoint(sv2[0]);
  int id = add_client(&request, &notification);
  // The listening records go on accepting and overwrite their connection.
  request.client_fd = -1;
  notification.client_fd = -1;
  Client* c = get_client(id);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->request, &request);
  EXPECT_NE(c->notification, &notification);
  EXPECT_EQ(c->request->client_fd, sv[0]);
  EXPECT_EQ(c->notification->client_fd, sv2[0]);
  EXPECT_EQ(c->request->type, SERV_TCP);
}

TEST_F(Registry, AddClientWithoutEndpointsFails) {
  ServerSocket s = stream_endpoint(-1);
  EXPECT_EQ(add_client(nullptr, &s), -1);
  EXPECT_EQ(add_client(&s, nullptr), -1);
  EXPECT_EQ(get_number_client(), 0);
}

TEST_F(Registry, RemovedClientIsUnreachableAndStillCounted) {
  int rq[3], nt[3];
  for (int k = 0; k < 3; ++k) ASSERT_EQ(add_pair_client(&rq[k], &nt[k]), k);
  remove_client(1);
  EXPECT_NE(get_client(0), nullptr);
  EXPECT_EQ(get_client(1), nullptr);
  EXPECT_NE(get_client(2), nullptr);
  EXPECT_EQ(get_number_client(), 3);
  // Both connections of 1 are closed, the others stay open.
  EXPECT_TRUE(testkit::wait_closed(rq[1], 1000));
  EXPECT_TRUE(testkit::wait_closed(nt[1], 1000));
  EXPECT_TRUE(fd_is_open(get_client(0)->request->client_fd));
  EXPECT_TRUE(fd_is_open(get_client(2)->notification->client_fd));
}

TEST_F(Registry, RemovingTwiceOrAnUnknownIdentifierDoesNothing) {
  int rq, nt;
  add_pair_client(&rq, &nt);
  add_pair_client(&rq, &nt);
  testkit::CaptureFd err(2);
  remove_client(0);
  remove_client(0);
  remove_client(-1);
  remove_client(2);
  remove_client(1000);
  EXPECT_EQ(err.text(), "");  // nothing closed twice
  EXPECT_EQ(get_client(0), nullptr);
  EXPECT_NE(get_client(1), nullptr);
  EXPECT_EQ(get_number_client(), 2);
}

TEST_F(Registry, RemovalKeepsTheRecordWithClosedDescriptors) {
  int rq, nt;
  int id = add_pair_client(&rq, &nt);
  Client* c = get_client(id);
  ASSERT_NE(c, nullptr);
  int request_fd = c->request->client_fd;
  remove_client(id);
  EXPECT_FALSE(fd_is_open(request_fd));
  // The record stays readable, its endpoints without a connection.
  EXPECT_EQ(c->id, id);
  EXPECT_EQ(c->request->client_fd, -1);
  EXPECT_EQ(c->notification->client_fd, -1);
  EXPECT_TRUE(registry_removed(c));
  // It leads to no connection: a receive through it fails at once, without a line.
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  testkit::CaptureFd err(2);
  serrno = 0;
  EXPECT_EQ(registry_receive_request(c, buffer, sizeof buffer), -1);
  EXPECT_EQ(serrno, 4);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));
  EXPECT_EQ(err.text(), "");
}

TEST_F(Registry, CleanClientlistEmptiesAndRestartsIdentifiers) {
  int rq[2], nt[2];
  add_pair_client(&rq[0], &nt[0]);
  add_pair_client(&rq[1], &nt[1]);
  remove_client(0);
  clean_clientlist();
  EXPECT_EQ(get_number_client(), 0);
  EXPECT_EQ(get_client(0), nullptr);
  EXPECT_EQ(get_client(1), nullptr);
  EXPECT_TRUE(testkit::wait_closed(rq[1], 1000));
  EXPECT_TRUE(testkit::wait_closed(nt[1], 1000));
  int r, n;
  EXPECT_EQ(add_pair_client(&r, &n), 0);  // a position again
  EXPECT_NE(get_client(0), nullptr);
  clean_clientlist();
  clean_clientlist();  // empty: nothing happens
  EXPECT_EQ(get_number_client(), 0);
}

TEST_F(Registry, AttachedRecordOutlivesTheTeardown) {
  int rq, nt;
  int id = add_pair_client(&rq, &nt);
  Client* c = registry_attach(id);
  ASSERT_NE(c, nullptr);
  clean_clientlist();
  EXPECT_TRUE(registry_removed(c));  // still allocated, marked removed
  EXPECT_EQ(c->request->client_fd, -1);
  registry_detach(c);
  EXPECT_EQ(registry_attach(id), nullptr);
}

// A thread started for a client that clean_clientlist removed may attach the newer
// client given the same identifier before that client's own thread does: whichever
// comes second is refused, so one thread reads each client.
TEST_F(Registry, AClientIsAttachedByOneThreadOnly) {
  int rq, nt;
  int id = add_pair_client(&rq, &nt);
  Client* first = nullptr;
  Client* second = nullptr;
  std::thread([&] {
    first = registry_attach(id);
    std::thread([&] { second = registry_attach(id); }).join();
    registry_detach(first);  // on the thread that attached it
  }).join();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
}

// Debug builds assert that a served client's reader stays on the thread that attached it.
TEST_F(Registry, AReaderUsedOffItsClientsThreadIsAssertedInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the thread rules are asserted in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int rq, nt;
  int id = add_pair_client(&rq, &nt);
  EXPECT_DEATH(
      {
        Client* c = registry_attach(id);
        std::thread([c] {
          Connection* connection = nullptr;
          registry_request_reader(c, &connection);
        }).join();
      },
      "off the thread that attached it");
  // The thread that attached it uses it freely.
  Client* c = registry_attach(id);
  ASSERT_NE(c, nullptr);
  Connection* connection = nullptr;
  EXPECT_NE(registry_request_reader(c, &connection), nullptr);
  EXPECT_NE(connection, nullptr);
  registry_detach(c);
#endif
}

TEST_F(Registry, ReceiveReadsTheRequestConnection) {
  int rq, nt;
  int id = add_pair_client(&rq, &nt);
  ASSERT_TRUE(testkit::send_all(rq, "hello"));
  char buffer[16];
  EXPECT_EQ(registry_receive_request(get_client(id), buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(buffer[5], '\0');
}

// The receive slot of a record, noting that the registry has handed the connection to
// the read: from then on a removal must wake the read rather than close under it.
std::atomic<bool> receive_entered{false};
ssize_t receive_noting_entry(ServerSocket* s, char* buffer, size_t length) {
  receive_entered = true;
  return server_receive_tcp(s, buffer, length);
}

// A receive waiting in another thread comes back when its client is removed, and the
// descriptor is closed only after it has.
TEST_F(Registry, RemovalWakesAWaitingReceive) {
  int rq[2], nt[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, rq), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, nt), 0);
  own(rq[1]);
  own(nt[1]);
  ServerSocket request = stream_endpoint(rq[0]);
  request.receive = receive_noting_entry;
  ServerSocket notification = stream_endpoint(nt[0]);
  int id = add_client(&request, &notification);
  Client* c = get_client(id);
  ASSERT_NE(c, nullptr);
  receive_entered = false;
  auto receiving = std::async(std::launch::async, [&] {
    char buffer[64];
    return registry_receive_request(c, buffer, sizeof buffer);
  });
  ASSERT_TRUE(testkit::wait_until([] { return receive_entered.load(); }));
  remove_client(id);
  ASSERT_EQ(receiving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LE(receiving.get(), 0);
  EXPECT_TRUE(testkit::wait_closed(rq[1], 2000));
}

// Additions, lookups, attaching and removals from many threads at once (run under
// TSan): an attached record outlives its removal, marked removed.
TEST_F(Registry, ConcurrentUseIsSafe) {
  constexpr int kThreads = 8, kPerThread = 25;
  std::vector<std::thread> workers;
  std::atomic<int> bad_ids{0};
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        int rq[2], nt[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, rq) != 0) continue;
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, nt) != 0) continue;
        ServerSocket r = stream_endpoint(rq[0]), n = stream_endpoint(nt[0]);
        int id = add_client(&r, &n);
        Client* c = get_client(id);
        if (c == nullptr || c->id != id) ++bad_ids;
        Client* attached = registry_attach(id);
        if (attached != c) ++bad_ids;
        get_client(id / 2);
        remove_client(id);
        if (attached != nullptr) {
          if (!registry_removed(attached) || attached->id != id) ++bad_ids;
          registry_detach(attached);
        }
        ::close(rq[1]);
        ::close(nt[1]);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(bad_ids.load(), 0);
  EXPECT_EQ(get_number_client(), kThreads * kPerThread);
  for (int k = 0; k < kThreads * kPerThread; ++k) EXPECT_EQ(get_client(k), nullptr);
}

}  // namespace
}  // namespace qf
