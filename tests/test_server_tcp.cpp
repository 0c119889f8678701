// Stream endpoints on loopback: accept, receive, whole sends, closing a connection, a
// failed listen, copies that keep a connection, and the failure lines. What they share
// with datagram endpoints (creation, bind, the receive's buffer, closing) is in
// test_endpoints.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "server_support.h"
#include "server_tcp.h"
#include "server_udp.h"
#include "testkit.h"

namespace {

using qf::ServerSocket;
using namespace qf::testkit;
using qf::servertest::bound_endpoint;

// A listening endpoint with one accepted connection; peer is the client's side.
struct Connected {
  ServerSocket* s = nullptr;
  int port = 0;
  int peer = -1;

  // Connecting before accepting works on one thread because the kernel completes the handshake for
  // a listening socket. When accept fails, peer is closed and set back to -1, so ok() needs no
  // look at client_fd.
  Connected() {
    s = bound_endpoint(qf::SERV_TCP, &port);
    if (s == nullptr) return;
    peer = tcp_connect(port);
    if (peer >= 0 && s->accept(s) != 1) close_fd(std::exchange(peer, -1));
  }
  // The accepted descriptor is closed here straight from the record. server_close_client leaves
  // client_fd as it was, so a test that calls it on this endpoint would have the same number
  // closed twice.
  ~Connected() {
    close_fd(peer);
    if (s == nullptr) return;
    if (s->client_fd >= 0) ::close(s->client_fd);
    qf::server_close(s);
  }
  bool ok() const { return s != nullptr && peer >= 0; }
};

// Through the slots of the record, as the server front calls them.
TEST(ServerTcp, AcceptReceiveSendCloseCycle) {
  int port = 0;
  ServerSocket* s = bound_endpoint(qf::SERV_TCP, &port);
  ASSERT_NE(s, nullptr);
  CaptureFd err(2);
  for (int round = 0; round < 2; ++round) {  // the listener serves the next one after a close
    int peer = tcp_connect(port);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(s->accept(s), 1);
    EXPECT_GE(s->client_fd, 0);
    ASSERT_TRUE(send_all(peer, "hello"));
    char buffer[32];
    // The count is the text's 5 bytes without a terminator, yet the next check reads the buffer as
    // a C string, so receive has to put a zero after them.
    EXPECT_EQ(s->receive(s, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "hello");
    EXPECT_EQ(s->send(s, "world\n"), 1);
    EXPECT_EQ(recv_until(peer, "\n"), "world\n");
    int fd = s->client_fd;
    EXPECT_EQ(qf::server_close_client(s), 1);
    EXPECT_EQ(s->client_fd, fd) << "the record is left unchanged";
    EXPECT_TRUE(wait_closed(peer));
    close_fd(peer);
  }
  EXPECT_EQ(err.text(), "");
  qf::server_close(s);
}

TEST(ServerTcp, ReceiveAfterThePeerClosedGivesZeroAndKeepsTheCode) {
  Connected c;
  ASSERT_TRUE(c.ok());
  close_fd(std::exchange(c.peer, -1));
  qf::serrno = 3;  // left by some earlier failure
  CaptureFd err(2);
  char buffer[8];
  // An orderly close is an end, not a failure: the result is 0 rather than -1, with no line
  // printed and the planted 3 left alone.
  EXPECT_EQ(c.s->receive(c.s, buffer, sizeof buffer), 0);
  EXPECT_EQ(qf::serrno, 3);
  EXPECT_EQ(err.text(), "");
}

TEST(ServerTcp, SendToAGonePeerFailsWithoutSigpipe) {
  struct sigaction previous {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &previous), 0);  // SIGPIPE would end this process

  Connected c;
  ASSERT_TRUE(c.ok());
  close_fd(std::exchange(c.peer, -1));
  CaptureFd err(2);
  // Starting result at 1 lets the loop begin; it stops at the first failure or after 50 tries,
  // about half a second of sleeping.
  int result = 1, tries = 0;
  // The first send after the close may still be taken; the reset comes after it.
  for (; tries < 50 && result == 1; ++tries) {
    result = c.s->send(c.s, "are you there?");
    if (result == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text = err.text();
  sigaction(SIGPIPE, &previous, nullptr);

  EXPECT_EQ(result, 0) << "no send failed in " << tries << " tries";
  EXPECT_EQ(qf::serrno, 5);
  const std::string prefix =
      "Erreur dans le fichier server_tcp ligne 78, Impossible d'envoyer les données : ";
  // Which error shows depends on timing: ECONNRESET if the send meets the reset still pending on
  // the socket, EPIPE if it comes after.
  EXPECT_TRUE(text == prefix + "Broken pipe\n" || text == prefix + "Connection reset by peer\n")
      << text;
}

TEST(ServerTcp, FailedListenReleasesTheEndpoint) {
  ServerSocket* s = qf::server_create_tcp();
  ASSERT_NE(s, nullptr);
  // A datagram socket binds but cannot listen.
  ::close(s->fd);
  s->fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s->fd, 0);
  int next_fd = lowest_free_fd();
  // New descriptors take the lowest free number. If the socket got 5 and next_fd is 6, the capture
  // opened below uses numbers from 6 up, so 5 becomes free only when the failing bind closes the
  // socket.
  ASSERT_LT(s->fd, next_fd);
  CaptureFd err(2);
  // For a stream endpoint bind also listens, so the code and line are those of the listen step. No
  // server_close follows, since the failure itself gives the endpoint up.
  EXPECT_EQ(s->bind(s, 0), 0);
  EXPECT_EQ(qf::serrno, 2);
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier server_tcp ligne 40, Impossible d'ecouter : Operation not "
            "supported\n");
  EXPECT_EQ(lowest_free_fd(), next_fd - 1) << "the endpoint's socket stayed open";
}

TEST(ServerTcp, AcceptOnAnUnboundEndpointFails) {
  ServerSocket* s = qf::server_create_tcp();
  ASSERT_NE(s, nullptr);
  CaptureFd err(2);
  // The socket exists but was never made to listen, so the kernel answers EINVAL and client_fd
  // keeps its starting -1.
  EXPECT_EQ(s->accept(s), 0);
  EXPECT_EQ(qf::serrno, 3);
  EXPECT_EQ(s->client_fd, -1);
  EXPECT_EQ(
      err.text(),
      "Erreur dans le fichier server_tcp ligne 52, Impossible d'accepter : Invalid argument\n");
  qf::server_close(s);
}

// Each operation runs with client_fd still -1, which the system calls refuse with EBADF. The empty
// send fails as well: having no text does not let it skip the descriptor. Receive reports failure
// as -1, because 0 there means the peer closed, while the others report 0.
TEST(ServerTcp, OperationsBeforeAnyAcceptFailCleanly) {
  struct Case {
    const char* what;
    int (*run)(ServerSocket*);
    int result;
    int code;
    const char* line;
  } cases[] = {
      {"receive",
       [](ServerSocket* s) {
         char buffer[4];
         return static_cast<int>(s->receive(s, buffer, sizeof buffer));
       },
       -1, 4,
       "Erreur dans le fichier server_tcp ligne 66, Impossible de récupèrer les données : Bad file "
       "descriptor\n"},
      {"send", [](ServerSocket* s) { return s->send(s, "hello"); }, 0, 5,
       "Erreur dans le fichier server_tcp ligne 78, Impossible d'envoyer les données : Bad file "
       "descriptor\n"},
      {"empty send", [](ServerSocket* s) { return s->send(s, ""); }, 0, 5,
       "Erreur dans le fichier server_tcp ligne 78, Impossible d'envoyer les données : Bad file "
       "descriptor\n"},
      {"close client", [](ServerSocket* s) { return qf::server_close_client(s); }, 0, 6,
       "Erreur dans le fichier server_tcp ligne 137, Impossible de fermer la socket : Bad file "
       "descriptor\n"},
  };
  int port = 0;
  ServerSocket* s = bound_endpoint(qf::SERV_TCP, &port);
  ASSERT_NE(s, nullptr);
  for (const Case& c : cases) {
    // Both send cases expect 5, so without this the second could pass on the code left by the
    // first.
    qf::serrno = 0;
    CaptureFd err(2);
    EXPECT_EQ(c.run(s), c.result) << c.what;
    EXPECT_EQ(qf::serrno, c.code) << c.what;
    EXPECT_EQ(err.text(), c.line) << c.what;
  }
  qf::server_close(s);
}

TEST(ServerTcp, ListenerCanBeReboundWhileAConnectionSitsInTimeWait) {
  int port = 0;
  ServerSocket* first = bound_endpoint(qf::SERV_TCP, &port);
  ASSERT_NE(first, nullptr);
  int peer = tcp_connect(port);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(first->accept(first), 1);
  // The server side closes first, so its end of the connection goes to TIME_WAIT.
  ASSERT_EQ(qf::server_close_client(first), 1);
  // Waiting until the peer sees the close fixes the order: the server's end is finished first, and
  // the peer's close then completes the exchange.
  ASSERT_TRUE(wait_closed(peer));
  close_fd(peer);
  qf::server_close(first);

  // Without address reuse the port is still held.
  bool held = !can_bind(SOCK_STREAM, port) && errno == EADDRINUSE;
  ASSERT_TRUE(held) << "no connection left in TIME_WAIT, the case is not shown";

  ServerSocket* second = qf::server_create_tcp();
  ASSERT_NE(second, nullptr);
  CaptureFd err(2);
  ASSERT_EQ(second->bind(second, port), 1) << err.text();
  EXPECT_EQ(err.text(), "");
  qf::server_close(second);
}

TEST(ServerTcp, EmptySendWritesNothingAndSucceeds) {
  Connected c;
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.s->send(c.s, ""), 1);
  EXPECT_EQ(c.s->send(c.s, "z"), 1);
  // Reading z as the first byte shows that the empty send put nothing on the stream.
  EXPECT_EQ(recv_exact(c.peer, 1), "z");
}

TEST(ServerTcp, SendWritesTheWholeText) {
  Connected c;
  ASSERT_TRUE(c.ok());
  std::string text(4 << 20, '\0');  // far beyond what one write takes on loopback
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string got;
  // The reader must run alongside: with nobody draining the connection, a blocking send would fill
  // the socket buffers and wait forever.
  std::thread reader([&] { got = recv_exact(c.peer, text.size(), 20000); });
  EXPECT_EQ(c.s->send(c.s, text.c_str()), 1);
  reader.join();
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

TEST(ServerTcp, CloneKeepsAConnectionThatTheNextAcceptReplaces) {
  int port = 0;
  ServerSocket* s = bound_endpoint(qf::SERV_TCP, &port);
  ASSERT_NE(s, nullptr);
  int first = tcp_connect(port);
  ASSERT_GE(first, 0);
  ASSERT_EQ(s->accept(s), 1);
  // accept overwrites client_fd without closing the old connection, so the copy taken here is what
  // still names the first one.
  ServerSocket* kept = qf::server_clone(s);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(std::memcmp(kept, s, sizeof *s), 0);

  int second = tcp_connect(port);
  ASSERT_GE(second, 0);
  ASSERT_EQ(s->accept(s), 1);
  EXPECT_NE(s->client_fd, kept->client_fd);

  EXPECT_EQ(kept->send(kept, "to first\n"), 1);
  EXPECT_EQ(s->send(s, "to second\n"), 1);
  EXPECT_EQ(recv_until(first, "\n"), "to first\n");
  EXPECT_EQ(recv_until(second, "\n"), "to second\n");

  EXPECT_EQ(qf::server_close_client(kept), 1);
  // The copy names the same listener as s, so only its storage is freed; server_close on it would
  // take the listener away from s.
  std::free(kept);
  EXPECT_TRUE(wait_closed(first));
  EXPECT_EQ(s->send(s, "still here\n"), 1) << "closing the copy's connection left this one";
  EXPECT_EQ(recv_until(second, "\n"), "still here\n");
  EXPECT_EQ(qf::server_close_client(s), 1);
  qf::server_close(s);
  close_fd(first);
  close_fd(second);
}

}  // namespace
