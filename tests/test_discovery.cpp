// Discovery responder: which datagrams are answered, with exactly which bytes, and the
// launch failures.
#include <gtest/gtest.h>

#include <string>

#include "protocol.h"
#include "quillfeathers_server.h"
#include "server_support.h"
#include "testkit.h"

namespace qf {
namespace {

using qf::testkit::DescriptorLimit;
using servertest::status_line;

const std::string kProbe = QF_PROBE_PHRASE;
const std::string kReply = QF_REPLY_PHRASE;
constexpr std::size_t kDatagramMax = QF_REQUEST_SIZE;

// One responder for the whole suite: its thread lives as long as the process.
int responder_port() {
  static int port = [] {
    int p = testkit::free_udp_port();
    return launch_udp_server(p) == 1 ? p : -1;
  }();
  return port;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    port = responder_port();
    ASSERT_GT(port, 0);
    sock = testkit::udp_socket();
    ASSERT_GE(sock, 0);
  }
  void TearDown() override { testkit::close_fd(sock); }

  // Whether the responder answers `datagram`. A probe from a second socket follows
  // it; the responder handles datagrams in order, so once the probe is answered, an
  // answer to the datagram has been sent already and only needs a short grace.
  int replies_to(const std::string& datagram) {
    int witness = testkit::udp_socket();
    EXPECT_GE(witness, 0);
    EXPECT_TRUE(testkit::udp_send(sock, port, datagram));
    EXPECT_TRUE(testkit::udp_send(witness, port, kProbe));
    bool got = false;
    EXPECT_EQ(testkit::udp_recv(witness, 3000, &got), kReply);
    testkit::close_fd(witness);
    if (!got) return -1;
    std::string reply = testkit::udp_recv(sock, 200, &got);
    if (!got) return 0;
    EXPECT_EQ(reply, kReply);
    return 1;
  }

  int port = -1;
  int sock = -1;
};

TEST_F(Discovery, WhichDatagramsAreAnswered) {
  struct Case {
    const char* name;
    std::string datagram;
    int answered;
  };
  const Case cases[] = {
      {"the probe", kProbe, 1},  // answered with exactly the reply phrase, as all are
      {"empty", "", 1},
      {"a leading part", "looking for", 1},
      {"one byte of it", "l", 1},
      {"all but the last byte", "looking for quillfeathers server", 1},
      {"probe, NUL, junk", kProbe + std::string(1, '\0') + "junk", 1},
      {"leading part, NUL, junk", std::string("looking\0zzz", 11), 1},
      {"probe and a line end", kProbe + "\n", 0},
      {"probe and a character", kProbe + "s", 0},
      {"capital first letter", "Looking for quillfeathers servers", 0},
      {"differs inside", "looking for quillfeathers serverz", 0},
      {"another text", "hello", 0},
      {"2048 bytes without NUL", std::string(kDatagramMax, 'l'), 0},
      {"probe padded to 2048 bytes", kProbe + std::string(kDatagramMax - kProbe.size(), ' '), 0},
  };
  testkit::CaptureFd err(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replies_to(c.datagram), c.answered);
  }
  EXPECT_EQ(err.text(), "");  // dropping a datagram writes nothing
}

TEST_F(Discovery, ReplyGoesToEachSender) {
  int other = testkit::udp_socket();
  ASSERT_GE(other, 0);
  ASSERT_TRUE(testkit::udp_send(sock, port, kProbe));
  ASSERT_TRUE(testkit::udp_send(other, port, "looking"));
  bool got = false;
  EXPECT_EQ(testkit::udp_recv(sock, 3000, &got), kReply);
  EXPECT_TRUE(got);
  EXPECT_EQ(testkit::udp_recv(other, 3000, &got), kReply);
  EXPECT_TRUE(got);
  testkit::close_fd(other);
}

TEST_F(Discovery, TwoLaunchesRunTwoResponders) {
  int second = testkit::free_udp_port();
  ASSERT_EQ(launch_udp_server(second), 1);
  ASSERT_TRUE(testkit::udp_send(sock, second, kProbe));
  bool got = false;
  EXPECT_EQ(testkit::udp_recv(sock, 3000, &got), kReply);
  EXPECT_TRUE(got);
  ASSERT_TRUE(testkit::udp_send(sock, port, kProbe));
  EXPECT_EQ(testkit::udp_recv(sock, 3000, &got), kReply);
  EXPECT_TRUE(got);
  EXPECT_EQ(stop_udp_server(second), 1);
}

TEST_F(Discovery, AStoppedResponderIsSilentAndItsPortFree) {
  int own_port = testkit::free_udp_port();
  ASSERT_EQ(launch_udp_server(own_port), 1);
  EXPECT_EQ(stop_udp_server(own_port), 1);
  EXPECT_EQ(stop_udp_server(own_port), 0);  // nothing runs there any more
  ASSERT_TRUE(testkit::udp_send(sock, own_port, kProbe));
  bool got = true;
  testkit::udp_recv(sock, 300, &got);
  EXPECT_FALSE(got);
  int rebound = testkit::udp_socket(own_port);  // the endpoint is closed
  EXPECT_GE(rebound, 0);
  testkit::close_fd(rebound);
  // The suite's own responder is untouched.
  EXPECT_EQ(replies_to(kProbe), 1);
}

TEST(DiscoveryLaunch, TakenPortFailsWithLine167) {
  int holder = testkit::udp_socket();
  ASSERT_GE(holder, 0);
  int port = testkit::local_port(holder);
  int before = qf::testkit::lowest_free_fd();
  testkit::CaptureFd err(2);
  EXPECT_EQ(launch_udp_server(port), 0);
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier server_udp ligne 31, Impossible de bind la socket : Address "
            "already in use\n" +
                status_line(167, "Impossible de bind le serveur UDP",
                            "Erreur lors du bind de la socket"));
  EXPECT_EQ(qf::testkit::lowest_free_fd(), before);  // nothing left open
  testkit::close_fd(holder);
}

TEST(DiscoveryLaunch, NoDescriptorLeftFailsWithLine163) {
  int port = testkit::free_udp_port();
  std::string text;
  {
    testkit::CaptureFd err(2);
    int result;
    {
      DescriptorLimit limit;
      result = launch_udp_server(port);
    }
    text = err.text();
    EXPECT_EQ(result, 0);
  }
  EXPECT_EQ(text,
            "Erreur dans le fichier server_udp ligne 81, Impossible de créer la socket : Too many "
            "open files\n" +
                status_line(163, "Impossible de créer le serveur UDP",
                            "Erreur lors de la creation de la socket"));
}

}  // namespace
}  // namespace qf
