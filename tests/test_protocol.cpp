// The protocol's constants, pinned to the bytes on the wire: every other suite and
// program takes them from protocol.h, so this is where a changed value shows.
#include <gtest/gtest.h>

#include <string_view>

#include "protocol.h"

namespace {

TEST(Protocol, DiscoveryPhrasesAreTheWireTexts) {
  EXPECT_EQ(std::string_view(qf::QF_PROBE_PHRASE), "looking for quillfeathers servers");
  EXPECT_EQ(std::string_view(qf::QF_REPLY_PHRASE), "i'm a quillfeathers server");
  // Sent without their terminator: the sizes on the wire.
  EXPECT_EQ(sizeof qf::QF_PROBE_PHRASE - 1, 33u);
  EXPECT_EQ(sizeof qf::QF_REPLY_PHRASE - 1, 26u);
}

TEST(Protocol, RequestSizePairingKeywordAndLobbyPorts) {
  EXPECT_EQ(qf::QF_REQUEST_SIZE, 2048);
  EXPECT_EQ(std::string_view(qf::QF_PAIR_KEYWORD), "PAIR");
  EXPECT_EQ(qf::QF_DEFAULT_DISCOVERY_PORT, 18624);
  EXPECT_EQ(qf::QF_DEFAULT_REQUEST_PORT, 18642);
}

}  // namespace
