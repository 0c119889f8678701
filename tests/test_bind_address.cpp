// set_bind_address: the launches bind their endpoints to the address set, so that a
// server kept to 127.0.0.1 cannot be reached on another address of this machine
// (127.0.0.2 is on the loopback device too).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "protocol.h"
#include "quillfeathers_server.h"
#include "server_settings.h"
#include "testkit.h"

namespace tk = qf::testkit;

namespace {

constexpr int kWaitMs = 5000;

std::string bind_address() {
  char text[16];
  qf::get_bind_address(text);
  return text;
}

// A TCP connection to address:port: 0 connected, else the errno of the failure.
int connect_to(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

// The reply phrase to a probe sent to address:port, "" when none comes in the wait.
std::string probe(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  std::string answer;
  if (::sendto(fd, qf::QF_PROBE_PHRASE, std::strlen(qf::QF_PROBE_PHRASE), 0,
               reinterpret_cast<sockaddr*>(&a), sizeof a) >= 0) {
    pollfd p{fd, POLLIN, 0};
    char buffer[64];
    if (::poll(&p, 1, std::strcmp(address, "127.0.0.1") == 0 ? kWaitMs : 300) > 0) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) answer.assign(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

struct Reset {
  ~Reset() { qf::reset_server_settings(); }
};

}  // namespace

TEST(BindAddress, DefaultsToEveryAddressAndTakesOnlyDottedAddresses) {
  Reset reset;
  EXPECT_EQ(bind_address(), "0.0.0.0");
  EXPECT_EQ(qf::set_bind_address("127.0.0.1"), 1);
  EXPECT_EQ(bind_address(), "127.0.0.1");
  for (const char* bad : {"localhost", "", "127.0.0", "1.2.3.4.5", "::1", "256.0.0.1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(qf::set_bind_address(bad), 0);
    EXPECT_EQ(bind_address(), "127.0.0.1");
  }
  EXPECT_EQ(qf::set_bind_address(nullptr), 0);
  EXPECT_EQ(qf::set_bind_address("0.0.0.0"), 1);
  EXPECT_EQ(bind_address(), "0.0.0.0");
  qf::set_bind_address("127.0.0.1");
  qf::reset_server_settings();
  EXPECT_EQ(bind_address(), "0.0.0.0");
}

TEST(BindAddress, BothLaunchesKeepToTheAddressSet) {
  Reset reset;
  // Is 127.0.0.2 there at all? Every address: a server reached on both.
  int port = tk::free_tcp_port_pair();
  ASSERT_GT(port, 0);
  qf::ini_server();
  ASSERT_EQ(qf::launch_tcp_server(port), 1);
  bool second_loopback = connect_to("127.0.0.2", port) == 0;
  EXPECT_EQ(connect_to("127.0.0.1", port), 0);
  qf::stop_tcp_server(port);
  if (!second_loopback) GTEST_SKIP() << "127.0.0.2 is not reachable on this machine's loopback";

  ASSERT_EQ(qf::set_bind_address("127.0.0.1"), 1);
  port = tk::free_tcp_port_pair();
  int discovery = tk::free_udp_port();
  ASSERT_EQ(qf::launch_tcp_server(port), 1);
  ASSERT_EQ(qf::launch_udp_server(discovery), 1);
  EXPECT_EQ(connect_to("127.0.0.1", port), 0);
  EXPECT_EQ(connect_to("127.0.0.1", port + 1), 0);
  EXPECT_EQ(connect_to("127.0.0.2", port), ECONNREFUSED);
  EXPECT_EQ(connect_to("127.0.0.2", port + 1), ECONNREFUSED);
  EXPECT_EQ(probe("127.0.0.1", discovery), qf::QF_REPLY_PHRASE);
  EXPECT_EQ(probe("127.0.0.2", discovery), "");
  qf::stop_tcp_server(port);
  qf::stop_udp_server(discovery);
}
