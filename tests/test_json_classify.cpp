// The reader's classification of its text into bit masks: every way of making the masks
// gives the same bits, and the reader gives the same records on every one of them; the
// tables hold every member of the densest texts; the block kept per thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/json_classify.h"
#include "json_parser.h"
#include "json_support.h"

namespace {

namespace jc = qf::json_classify;
using qf::jsontest::agrees_with_reference;

const jc::Path kAllPaths[] = {jc::Path::kPortable, jc::Path::kSse2, jc::Path::kAvx2};

std::vector<jc::Path> available_paths() {
  std::vector<jc::Path> out;
  for (jc::Path p : kAllPaths)
    if (jc::available(p)) out.push_back(p);
  return out;
}

// Puts the chosen path back when a test is done with switching.
class PathGuard {
 public:
  PathGuard() : saved_(jc::path()) {}
  ~PathGuard() { jc::use_path(saved_); }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  jc::Path saved_;
};

// The masks by their definition: bit i of a set's mask is set when byte i is one of the
// set's characters.
void masks_by_definition(const char* block, std::uint64_t* m) {
  for (int set = 0; set < jc::kSets; ++set) {
    m[set] = 0;
    for (unsigned i = 0; i < jc::kBlock; ++i)
      if (block[i] != '\0' && std::strchr(jc::kMembers[set], block[i]) != nullptr)
        m[set] |= std::uint64_t{1} << i;
  }
}

// Every path gives every set's mask as defined, whether it makes all the sets or only
// those a parse needs, and writes nothing else.
::testing::AssertionResult every_path_agrees(const char* block) {
  std::uint64_t want[jc::kSets];
  masks_by_definition(block, want);
  for (jc::Path path : available_paths()) {
    std::uint64_t all[jc::kSets];
    jc::set_masks<jc::kSets>(path, block, all, 1);
    std::uint64_t scan[2 * jc::kSets];
    for (auto& m : scan) m = 0x5a5a5a5a5a5a5a5a;
    jc::set_masks<jc::kScanSets>(path, block, scan, 2);
    for (int set = 0; set < jc::kSets; ++set) {
      if (all[set] != want[set])
        return ::testing::AssertionFailure()
               << "path " << static_cast<int>(path) << ", set " << jc::kMembers[set];
      if (set < jc::kScanSets ? scan[2 * set] != want[set] : scan[2 * set] != 0x5a5a5a5a5a5a5a5a)
        return ::testing::AssertionFailure()
               << "path " << static_cast<int>(path) << ", scan set " << set;
      if (scan[2 * set + 1] != 0x5a5a5a5a5a5a5a5a)
        return ::testing::AssertionFailure() << "path " << static_cast<int>(path) << " wrote between sets";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(JsonClassify, ThePortablePathIsAlwaysThere) {
  EXPECT_TRUE(jc::available(jc::Path::kPortable));
  EXPECT_TRUE(jc::available(jc::path()));
}

TEST(JsonClassify, EveryPathGivesTheMasksOfTheDefinition) {
  // Each meaningful character alone at every position, among bytes of every value.
  alignas(64) char block[jc::kBlock];
  for (char c : std::string("\",: {}[]"))
    for (unsigned i = 0; i < jc::kBlock; ++i) {
      std::memset(block, 'x', sizeof block);
      block[i] = c;
      ASSERT_TRUE(every_path_agrees(block)) << "'" << c << "' at " << i;
    }
  for (int byte = 0; byte < 256; ++byte) {
    std::memset(block, byte, sizeof block);
    ASSERT_TRUE(every_path_agrees(block)) << "byte " << byte;
  }
  std::mt19937 rng(99);
  const std::string alphabet = "\",: {}[]\x80\xff\x00ax\x22\x7b";
  for (int round = 0; round < 20000; ++round) {
    for (char& b : block)
      b = rng() % 2 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    ASSERT_TRUE(every_path_agrees(block));
  }
}

TEST(JsonClassify, TheReaderAgreesWithTheReferenceOnEveryPath) {
  PathGuard guard;
  std::mt19937 rng(20240602);
  const std::string alphabet = "\"\"\"\",,,:::    {}{}[]tf1-9an\n\tx";
  for (jc::Path path : available_paths()) {
    jc::use_path(path);
    for (int round = 0; round < 5000; ++round) {
      // Up to five blocks and more: the masks kept on the stack and those made later.
      size_t length = rng() % (round % 50 == 0 ? 6000 : 330);
      std::string text;
      for (size_t i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
      ASSERT_TRUE(agrees_with_reference(text)) << "path " << static_cast<int>(path) << ": " << text;
    }
  }
}

// The tables have one entry per ':' and one more, capped at a quarter of the text: the
// densest texts, and texts whose ':' mostly stand inside strings, keep every member.
TEST(JsonParseBlock, TablesHoldEveryMemberOfTheDensestTexts) {
  struct Case {
    std::string unit;  // one member
    std::string last;  // ends the text
    int extra;         // members in `last`
  };
  const Case cases[] = {
      {"\"\":\"\"", "", 0},       // five characters a member
      {"\"\":1, ", "\"\":t", 1},  // four at the very end
      {"\"\":[], ", "\"\":{", 1},
      {"\"\":\":::::::::::::::::\"", "", 0},  // ':' inside strings
  };
  for (const auto& c : cases)
    for (int n : {0, 1, 2, 3, 63, 64, 65, 700}) {
      std::string text;
      for (int i = 0; i < n; ++i) text += c.unit;
      text += c.last;
      qf::JsonParser p;
      ASSERT_EQ(qf::json_parse(&p, text.c_str()), 0) << text;
      EXPECT_EQ(p.key_count, n + c.extra) << text;
      EXPECT_TRUE(agrees_with_reference(text)) << text;
      qf::clean_json_parser(&p);
    }
  // A key still waiting for its ':' is stored before the text is refused.
  for (const char* text : {"\"a\"", "\"a\": 1, \"b\"", "\"\"\"\"\"\"", "\"a\": \"::\" \"b\""}) {
    qf::JsonParser p;
    EXPECT_EQ(qf::json_parse(&p, text), -1) << text;
  }
}

// Records parsed and cleaned over and over, on threads that end, and cleaned on another
// thread than the one that parsed them: the leak checker sees any kept block left over.
TEST(JsonParseBlock, RecordsMoveBetweenThreadsAndThreadsEnd) {
  const std::string small = "{\"a\": 1, \"b\": \"x\"}";
  std::string large = "{";
  for (int i = 0; i < 400; ++i) large += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  large += "\"z\": 0}";
  std::vector<qf::JsonParser> parsed(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < parsed.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        qf::JsonParser p;
        const std::string& text = round % 3 == 0 ? large : small;
        ASSERT_EQ(qf::json_parse(&p, text.c_str()), 0);
        EXPECT_EQ(p.key_count, round % 3 == 0 ? 401 : 2);
        qf::clean_json_parser(&p);
      }
      ASSERT_EQ(qf::json_parse(&parsed[t], small.c_str()), 0);
    });
  for (auto& th : threads) th.join();
  for (auto& p : parsed) {
    EXPECT_EQ(qf::get_integer(&p, "a"), 1);
    qf::clean_json_parser(&p);
  }
}

}  // namespace

namespace {

// json_parse classifies the whole blocks of its text in one loop per path: the events
// mask of each block and the count of ':' are those of the masks made block by block.
TEST(JsonClassify, WholeBlocksGiveTheMasksOfEachBlock) {
  std::mt19937 rng(4321);
  const std::string alphabet = "\":,{}[] ax\x80";
  for (jc::Path path : available_paths()) {
    for (size_t blocks : {0u, 1u, 2u, 5u, 9u}) {
      std::string text;
      for (size_t i = 0; i < blocks * jc::kBlock; ++i) text += alphabet[rng() % alphabet.size()];
      std::vector<std::uint64_t> events(blocks + 1, 0x5a5a5a5a5a5a5a5a);
      size_t keep = blocks == 0 ? 0 : blocks - 1;  // the last block's mask not kept
      size_t colons = jc::events(path, text.data(), blocks, events.data(), keep);
      size_t want_colons = 0;
      for (size_t b = 0; b < blocks; ++b) {
        std::uint64_t want[jc::kSets];
        masks_by_definition(text.data() + b * jc::kBlock, want);
        want_colons += static_cast<size_t>(__builtin_popcountll(want[jc::kColon]));
        if (b < keep) {
          EXPECT_EQ(events[b], want[jc::kEvents]) << "path " << static_cast<int>(path);
        }
      }
      for (size_t b = keep; b < events.size(); ++b)
        EXPECT_EQ(events[b], 0x5a5a5a5a5a5a5a5au) << "written past keep";
      EXPECT_EQ(colons, want_colons) << "path " << static_cast<int>(path) << ", " << blocks;
    }
  }
}

// The scan walks one events mask per block and passes over numbers, booleans, arrays
// and objects: every kind of member, after every kind of separator, moved one
// character at a time across the first block boundaries, across the end of the masks
// the parse keeps (later blocks are classified again) and with the text's end in every
// place of its last, short block. On every path, as the reference reads it.
TEST(JsonClassify, EveryMemberAtEveryBlockAndMemberBoundary) {
  PathGuard guard;
  const char* const members[] = {
      "\"k\": \"v\"",          "\"key\": 12345",          "\"k\":1",
      "\"b\": true",           "\"f\": false",            "\"a\": [1, 2, [3]]",
      "\"o\": {\"x\": {\"y\": 1}, \"z\": \"}\"}",          "\"s\": \"a:b,c{d}[e]\"",
      "\"n\": -1.5e3 ",        "\"q\" \"r\": 1",          "\"t\": t",
      "\"e\": {}",             "\"w\":    \"x\"",         "\"g\": 7}"};
  const char* const separators[] = {", ", ",", " , ", "", ",  "};
  for (jc::Path path : available_paths()) {
    jc::use_path(path);
    for (const char* first : members)
      for (const char* second : members)
        for (const char* separator : separators)
          for (size_t pad = 0; pad <= 130; ++pad) {
            std::string text = std::string(pad, ' ') + "{" + first + separator + second + "}";
            ASSERT_TRUE(agrees_with_reference(text))
                << "path " << static_cast<int>(path) << ": " << text;
            text.pop_back();  // unclosed: the end of the text closes it
            ASSERT_TRUE(agrees_with_reference(text))
                << "path " << static_cast<int>(path) << ": " << text;
          }
  }
  // Past the masks kept on the stack (256 blocks): the same members around that edge.
  for (jc::Path path : available_paths()) {
    jc::use_path(path);
    for (const char* member : members)
      for (size_t pad = 256 * jc::kBlock - 40; pad <= 256 * jc::kBlock + 40; ++pad) {
        std::string text = "{" + std::string(pad, ' ') + member + ", " + member + "}";
        ASSERT_TRUE(agrees_with_reference(text)) << "path " << static_cast<int>(path) << ", pad "
                                                 << pad << ": " << member;
      }
  }
}

// Values are skipped by dropping the events before the end of their span as the walk
// meets them: events inside a number's or a boolean's span, and in the two characters
// after it, a '}' right after a number, what follows an array or an object, at the top
// level and nested, before a block boundary and across it, on every path.
TEST(JsonClassify, EventsInsideAndRightAfterAValueAreDropped) {
  PathGuard guard;
  const char* const texts[] = {
      "{\"a\": 1,\"b\": 2}",        "{\"a\": 1\":2, \"b\": 3}",   "{\"a\": 1,\":\"b\": 2}",
      "{\"a\": 1}\"b\": 2}",        "{\"a\": 1 }, \"b\": 2}",      "{\"a\": t\":\"b\": 1}",
      "{\"a\": true\"\"b\": 1}",    "{\"a\": f:{]\"b\": 1}",     "{\"a\": [1]\":\"b\": 1}",
      "{\"a\": [\"]\"], \"b\": 1}", "{\"a\": {\"x\":1}}\":1}",  "{\"a\": {\"x\":1}:\"b\": 2}",
      "{\"a\": 1:2:3, \"b\": 4}",   "{\"a\": -\"}\" , \"b\": 1}", "{\"a\": 12",
      "{\"a\": tr",                "{\"a\": [1, 2",               "{\"a\": {\"b\": {",
      "{\"a\": 1,",                "{\"a\": 1, ",                "{\"a\": 5}}}}"};
  for (jc::Path path : available_paths()) {
    jc::use_path(path);
    for (const char* text : texts)
      for (size_t pad = 0; pad <= 140; ++pad) {
        std::string padded = std::string(pad, ' ') + text;
        ASSERT_TRUE(agrees_with_reference(padded))
            << "path " << static_cast<int>(path) << ": " << padded;
        std::string inside = "{\"k\": 1, " + std::string(pad, ' ') + (text + 1);
        ASSERT_TRUE(agrees_with_reference(inside))
            << "path " << static_cast<int>(path) << ": " << inside;
      }
  }
}

// The walk moves to the next block as it takes a block's last event; blocks without
// any event (long strings, runs of spaces) are passed over one by one. Texts across
// the length where a parse stops copying before it classifies (256) and up to a few
// blocks past it, with runs of 63 to 129 characters free of events in every place, a
// text's end in every place of its last block, and events on a block's last bit.
TEST(JsonClassify, BlocksWithoutEventsAndTheLastBlock) {
  PathGuard guard;
  for (jc::Path path : available_paths()) {
    jc::use_path(path);
    for (size_t run : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u})
      for (size_t pad = 0; pad <= 200; pad += 3) {
        std::string text = "{\"a\": 1, " + std::string(pad, ' ') + "\"s\": \"" +
                           std::string(run, 'x') + "\", \"t\": true, \"sp\":" +
                           std::string(run, ' ') + "7, \"o\": {\"p\": \"" +
                           std::string(run, 'y') + "\"}, \"z\": \"end\"}";
        ASSERT_TRUE(agrees_with_reference(text)) << "path " << static_cast<int>(path) << ": "
                                                 << text;
        for (size_t cut = 1; cut <= 70 && cut < text.size(); cut += 1 + cut / 8)
          ASSERT_TRUE(agrees_with_reference(text.substr(0, text.size() - cut)))
              << "path " << static_cast<int>(path) << ", cut " << cut << ": " << text;
      }
    // A quote, a ':' and braces on bit 63 of a block, then a block without events.
    for (const char* at_edge : {"\"", ":", "{", "}", "]"})
      for (size_t lead = 50; lead <= 70; ++lead) {
        std::string text = "{\"k\": \"" + std::string(lead, 'x') + "\", \"q\"" + at_edge +
                           std::string(70, ' ') + "\"r\": 1}";
        ASSERT_TRUE(agrees_with_reference(text)) << "path " << static_cast<int>(path) << ": "
                                                 << text;
      }
  }
}

}  // namespace
