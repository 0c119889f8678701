// What the stream and datagram endpoints do alike, as one table over both transports:
// creation, bind on every address, the port's low 16 bits, a bind on a port in use, no
// descriptor left, the receive into the caller's buffer, closing and a failed close.
// What each does alone is in test_server_tcp and test_server_udp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>

#include "server_support.h"
#include "server_tcp.h"
#include "server_udp.h"
#include "testkit.h"

namespace {

using qf::ServerSocket;
using namespace qf::testkit;
using qf::servertest::bound_endpoint;

struct Transport {
  const char* name;
  int type;            // SERV_TCP or SERV_UDP
  int socket_type;     // SOCK_STREAM or SOCK_DGRAM
  const char* module;  // the module its lines name
  ServerSocket* (*create)();
  int address_reuse;  // SO_REUSEADDR as created: stream endpoints step over TIME_WAIT
  bool listens;       // bound, it listens for connections
  int create_line;    // the line of a failed creation
  // Holds a port, so that binding it fails; the descriptor, *port the port.
  int (*hold)(int* port);
  // After a receive that left 6 bytes of a 16-byte message: what the next receive of 10
  // gives and finds in the buffer when the peer sends nothing more (stream) or an empty
  // datagram (datagram).
  ssize_t next_result;
  const char* next_buffer;
};

void PrintTo(const Transport& t, std::ostream* out) {
  *out << t.name;
}

std::string line(const Transport& t, int number, const std::string& text) {
  return std::string("Erreur dans le fichier ") + t.module + " ligne " + std::to_string(number) +
         ", " + text + "\n";
}

// A bound endpoint and a peer of its own transport that reaches it: for a stream
// endpoint, a connection it has accepted.
struct Link {
  explicit Link(const Transport& transport) : t(transport) {
    s = bound_endpoint(t.type, &port);
    if (s == nullptr) return;
    if (t.type == qf::SERV_UDP) {
      peer = udp_socket();
    } else {
      peer = tcp_connect(port);
      if (peer >= 0 && s->accept(s) != 1) close_fd(std::exchange(peer, -1));
    }
  }
  ~Link() {
    close_fd(peer);
    if (s == nullptr) return;
    if (s->client_fd >= 0) ::close(s->client_fd);
    qf::server_close(s);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  bool ok() const { return s != nullptr && peer >= 0; }
  // Sends text to the endpoint: a datagram, or bytes on the stream, waited for until
  // they are all queued so that one receive can take them.
  bool send(const std::string& text) const {
    if (t.type == qf::SERV_UDP) return udp_send(peer, port, text);
    if (text.empty()) return true;
    if (!send_all(peer, text)) return false;
    return wait_until([&] {
      char probe[64];
      return ::recv(s->client_fd, probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT) >=
             static_cast<ssize_t>(text.size());
    });
  }

  const Transport& t;
  ServerSocket* s = nullptr;
  int port = 0;
  int peer = -1;
};

class Endpoint : public ::testing::TestWithParam<Transport> {};

TEST_P(Endpoint, CreateGivesAnUnboundRecord) {
  const Transport& t = GetParam();
  ServerSocket* s = t.create();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, t.type);
  EXPECT_GE(s->fd, 0);
  EXPECT_EQ(s->client_fd, -1);
  EXPECT_EQ(s->client_len, 16u);
  const sockaddr_in zero{};
  EXPECT_EQ(std::memcmp(&s->addr, &zero, sizeof zero), 0);
  EXPECT_EQ(std::memcmp(&s->client_addr, &zero, sizeof zero), 0);
  // Nothing to accept on a datagram endpoint.
  EXPECT_EQ(s->accept, t.type == qf::SERV_TCP ? qf::server_accept_tcp : nullptr);
  int type = 0, reuse = -1;
  socklen_t len = sizeof type;
  ASSERT_EQ(getsockopt(s->fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, t.socket_type);
  len = sizeof reuse;
  ASSERT_EQ(getsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, t.address_reuse);
  qf::server_close(s);
}

TEST_P(Endpoint, BindTakesEveryAddressAndThePort) {
  const Transport& t = GetParam();
  int port = 0;
  ServerSocket* s = bound_endpoint(t.type, &port);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr.sin_family, AF_INET);
  EXPECT_EQ(s->addr.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(ntohs(s->addr.sin_port), port);
  EXPECT_EQ(local_port(s->fd), port);
  int listening = -1;
  socklen_t len = sizeof listening;
  ASSERT_EQ(getsockopt(s->fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
  EXPECT_EQ(listening, t.listens ? 1 : 0);
  qf::server_close(s);
}

TEST_P(Endpoint, PortArgumentKeepsItsLow16Bits) {
  const Transport& t = GetParam();
  int (*const wider[])(int) = {
      [](int p) { return p + 65536; }, [](int p) { return p + 7 * 65536; },
      [](int p) { return p + 300 * 65536; },
      [](int p) { return p - 65536; },  // negative: the low 16 bits are still p
  };
  for (auto port_of : wider) {
    int port = 0;
    ServerSocket* s = bound_endpoint(t.type, &port, port_of);
    ASSERT_NE(s, nullptr);
    SCOPED_TRACE("argument " + std::to_string(port_of(port)));
    EXPECT_EQ(local_port(s->fd), port);
    EXPECT_EQ(ntohs(s->addr.sin_port), port);
    qf::server_close(s);
  }
}

TEST_P(Endpoint, BindOnAPortInUseReleasesTheEndpoint) {
  const Transport& t = GetParam();
  int port = 0;
  int holder = t.hold(&port);
  ASSERT_GE(holder, 0);
  int next_fd = lowest_free_fd();
  ServerSocket* s = t.create();
  ASSERT_NE(s, nullptr);
  qf::serrno = 0;
  CaptureFd err(2);
  EXPECT_EQ(s->bind(s, port), 0);  // s is gone; a leak would show under ASan
  EXPECT_EQ(qf::serrno, 2);
  EXPECT_EQ(err.text(), line(t, 31, "Impossible de bind la socket : Address already in use"));
  EXPECT_EQ(lowest_free_fd(), next_fd) << "the endpoint's socket stayed open";
  close_fd(holder);
}

TEST_P(Endpoint, CreateFailsWhenNoDescriptorIsLeft) {
  const Transport& t = GetParam();
  ProcessResult r = run_in_child([&t] {
    DescriptorLimit limit;
    if (!limit.ok()) return 11;
    ServerSocket* s = t.create();
    if (s != nullptr) return 12;
    return qf::serrno == 1 ? 0 : 13;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, line(t, t.create_line, "Impossible de créer la socket : Too many open files"));
}

// A receive clears the whole length it is given, and fills it all when the message is
// longer, leaving no byte for a terminator. What is left of a longer message differs:
// a stream keeps it for the next receive, a datagram's rest is lost.
TEST_P(Endpoint, ReceiveClearsTheWholeLengthAndKeepsNoRoomForATerminator) {
  const Transport& t = GetParam();
  struct Case {
    std::string sent;
    ssize_t result;
    std::string buffer;  // the 10 bytes afterwards
  } cases[] = {
      {"0123456789", 10, "0123456789"},
      {"abc", 3, std::string("abc") + std::string(7, '\0')},
      {"0123456789ABCDEF", 10, "0123456789"},
      {"", t.next_result, std::string(t.next_buffer, 10)},
  };
  Link link(t);
  ASSERT_TRUE(link.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE("sent \"" + c.sent + "\"");
    char buffer[11];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_TRUE(link.send(c.sent));
    EXPECT_EQ(link.s->receive(link.s, buffer, 10), c.result);
    EXPECT_EQ(std::string(buffer, 10), c.buffer);
    EXPECT_EQ(buffer[10], 'x') << "wrote past the given length";
  }
}

TEST_P(Endpoint, CloseReleasesTheSocket) {
  const Transport& t = GetParam();
  int next_fd = lowest_free_fd();
  int port = 0;
  ServerSocket* s = bound_endpoint(t.type, &port);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->fd, next_fd);
  CaptureFd err(2);
  qf::server_close(s);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(lowest_free_fd(), next_fd);
  if (t.listens) {
    int peer = tcp_connect(port, 100);
    EXPECT_LT(peer, 0) << "the port still listens";
    close_fd(peer);
  }
}

// Closing is one function for both kinds, so its line names server_udp for either.
TEST_P(Endpoint, FailedCloseStillReleasesTheRecord) {
  ServerSocket* s = GetParam().create();
  ASSERT_NE(s, nullptr);
  qf::serrno = 0;
  CaptureFd err(2);  // opened first, so it cannot take the number closed below
  ::close(s->fd);
  qf::server_close(s);  // a leak would show under ASan
  EXPECT_EQ(qf::serrno, 6);
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier server_udp ligne 104, Impossible de fermer la socket : Bad "
            "file descriptor\n");
}

const Transport kStream = {
    .name = "Tcp",
    .type = qf::SERV_TCP,
    .socket_type = SOCK_STREAM,
    .module = "server_tcp",
    .create = qf::server_create_tcp,
    .address_reuse = 1,
    .listens = true,
    .create_line = 97,
    .hold =
        [](int* port) {
          *port = free_tcp_port();
          return hold_port(SOCK_STREAM, *port);
        },
    .next_result = 6,  // the rest of the message
    .next_buffer = "ABCDEF\0\0\0\0",
};
const Transport kDatagram = {
    .name = "Udp",
    .type = qf::SERV_UDP,
    .socket_type = SOCK_DGRAM,
    .module = "server_udp",
    .create = qf::server_create_udp,
    .address_reuse = 0,  // no option on datagram endpoints
    .listens = false,
    .create_line = 81,
    .hold =
        [](int* port) {
          int fd = udp_socket();  // on loopback: a bind on every address still collides
          *port = local_port(fd);
          return fd;
        },
    .next_result = 0,  // the empty datagram: the rest of the longer one is lost
    .next_buffer = "\0\0\0\0\0\0\0\0\0\0",
};

INSTANTIATE_TEST_SUITE_P(Transport, Endpoint, ::testing::Values(kStream, kDatagram),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
