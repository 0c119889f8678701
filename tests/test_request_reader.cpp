// The request cutter alone: where requests end, whole or fed in pieces, the limit, the
// flush of what has not ended, and what it tells the reader about its timing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request_reader.h"

namespace qf {
namespace {

const std::string kOversize = "<oversize>";

// Every cut as text; an oversize cut as kOversize, what the final flush gives as "~"
// and the text.
void take(RequestCutter& cutter, std::vector<std::string>* out) {
  for (Cut cut = cutter.next(); cut.kind != CutKind::kNothing; cut = cutter.next())
    out->push_back(cut.kind == CutKind::kOversize ? kOversize : std::string(cut.text));
}

std::vector<std::string> cut_stream(const std::string& stream, std::size_t piece,
                                    std::size_t limit = 2048) {
  RequestCutter cutter;
  cutter.set_limit(limit);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    EXPECT_TRUE(cutter.feed(stream.data() + at, std::min(piece, stream.size() - at)));
    take(cutter, &out);
  }
  Cut rest = cutter.flush();
  if (rest.kind == CutKind::kRequest) out.push_back("~" + std::string(rest.text));
  return out;
}

struct Case {
  const char* what;
  std::string stream;
  std::vector<std::string> cuts;
};

const Case kCases[] = {
    {"three GETs", "GET a\nGET b\nGET c\n", {"GET a\n", "GET b\n", "GET c\n"}},
    {"POST ends at its balancing brace",
     "POST e\n{\"n\": 1}POST e\n{\"n\": 2}",
     {"POST e\n{\"n\": 1}", "POST e\n{\"n\": 2}"}},
    {"bodies ending in a number, a boolean, an array and an object",
     "POST e\n{\"n\": 1}POST e\n{\"b\": true}POST e\n{\"a\": [1, 2]}POST e\n{\"o\": {\"x\": 1}}",
     {"POST e\n{\"n\": 1}", "POST e\n{\"b\": true}", "POST e\n{\"a\": [1, 2]}",
      "POST e\n{\"o\": {\"x\": 1}}"}},
    {"braces inside strings do not count",
     "POST e\n{\"s\": \"}{}\"}GET a\n",
     {"POST e\n{\"s\": \"}{}\"}", "GET a\n"}},
    {"blanks before the body are the request's",
     "POST e\n   {\"n\": 1}",
     {"POST e\n   {\"n\": 1}"}},
    {"a body without a brace ends at the next line feed",
     "POST e\nabc\n{\"n\": 1}\n",
     {"POST e\nabc\n", "{\"n\": 1}\n"}},
    {"what follows the balancing brace is the next request",
     "POST e\n{\"a\": 1}, \"b\": 2}\n",
     {"POST e\n{\"a\": 1}", ", \"b\": 2}\n"}},
    {"separators between requests", "\r\n \nGET a\n\n\r POST e\n{}\n", {"GET a\n", "POST e\n{}"}},
    {"an object right after a GET line is skipped",
     "GET a\n{\"k\": \"}\"}GET b\n",
     {"GET a\n", "GET b\n"}},
    {"and after an incorrect method",
     "post e\n{\"k\": {\"x\": 1}}GET b\n",
     {"post e\n", "GET b\n"}},
    {"an object after a separator is a request",
     "GET a\n\n{\"k\": 1}\n",
     {"GET a\n", "{\"k\": 1}\n"}},
    {"an object after a POST is a request",
     "POST e\n{}{\"k\": 1}\n",
     {"POST e\n{}", "{\"k\": 1}\n"}},
    {"NUL is an ordinary byte",
     std::string("POST e\0\n{\"s\": \"\0}\"}GET\0a\n", 25),
     {std::string("POST e\0\n{\"s\": \"\0}\"}", 19), std::string("GET\0a\n", 6)}},
    {"an unfinished header stands as it is", "GET a\nPOST e", {"GET a\n", "~POST e"}},
    {"an unbalanced body stands as it is",
     "POST e\n{\"n\": {\"x\": 1}",
     {"~POST e\n{\"n\": {\"x\": 1}"}},
    {"an unclosed string stands as it is", "POST e\n{\"s\": \"}", {"~POST e\n{\"s\": \"}"}},
    {"a POST header waiting for its body", "POST e\n  ", {"~POST e\n  "}},
    {"an unfinished skipped object is dropped", "GET a\n{\"k\": ", {"GET a\n"}},
    {"separators alone are nothing", "\n\r \n", {}},
};

TEST(RequestCutter, CutsWholeAndByteByByteAlike) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cut_stream(c.stream, c.stream.size() + 1), c.cuts);
    EXPECT_EQ(cut_stream(c.stream, 1), c.cuts);
    EXPECT_EQ(cut_stream(c.stream, 3), c.cuts);
  }
}

TEST(RequestCutter, ARequestAtTheLimitIsCutAndOneByteOverIsReportedOnce) {
  const std::string at_limit = "POST e\n{\"s\": \"" + std::string(6, 'x') + "\"}";
  const std::string over = "POST e\n{\"s\": \"" + std::string(7, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 22u);
  ASSERT_EQ(over.size(), 23u);
  const std::string next = "GET a\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(cut_stream(at_limit + over + next, piece, 22),
              (std::vector<std::string>{at_limit, kOversize, next}));
    // The rest of an oversized request is followed to its end by the same rules.
    EXPECT_EQ(cut_stream(over + "POST e\n{\"s\": \"}{\"}" + next, piece, 22),
              (std::vector<std::string>{kOversize, "POST e\n{\"s\": \"}{\"}", next}));
    EXPECT_EQ(cut_stream("GET " + std::string(30, 'a') + "\n{\"k\": 1}" + next, piece, 22),
              (std::vector<std::string>{kOversize, next}));
    // An oversized request that never ends is dropped when flushed.
    EXPECT_EQ(cut_stream(over.substr(0, 22) + "{{{{", piece, 22),
              (std::vector<std::string>{kOversize}));
  }
}

TEST(RequestCutter, ALimitSetDuringARequestAppliesFromTheNextOne) {
  RequestCutter cutter;
  cutter.set_limit(16);
  ASSERT_TRUE(cutter.feed("POST e\n{\"s\": ", 13));
  EXPECT_EQ(cutter.next().kind, CutKind::kNothing);
  cutter.set_limit(1000);
  const std::string rest = "\"long enough\"}POST e\n{\"s\": \"long enough\"}";
  ASSERT_TRUE(cutter.feed(rest.data(), rest.size()));
  EXPECT_EQ(cutter.next().kind, CutKind::kOversize);
  Cut second = cutter.next();
  EXPECT_EQ(second.kind, CutKind::kRequest);
  EXPECT_EQ(second.text, "POST e\n{\"s\": \"long enough\"}");
}

TEST(RequestCutter, PendingTellsWhatTheClockTimes) {
  RequestCutter cutter;
  EXPECT_FALSE(cutter.pending());
  ASSERT_TRUE(cutter.feed("\n\nGET", 5));
  EXPECT_EQ(cutter.next().kind, CutKind::kNothing);
  EXPECT_TRUE(cutter.pending());
  EXPECT_EQ(cutter.pending_start(), 2u);  // the request's first byte, in the stream
  ASSERT_TRUE(cutter.feed(" a\n", 3));
  EXPECT_EQ(cutter.next().text, "GET a\n");
  EXPECT_FALSE(cutter.pending());  // a GET line has ended: nothing is under way
  ASSERT_TRUE(cutter.feed("{", 1));
  EXPECT_EQ(cutter.next().kind, CutKind::kNothing);
  EXPECT_TRUE(cutter.pending());  // an object being skipped is timed too
  EXPECT_EQ(cutter.pending_start(), 8u);
  EXPECT_EQ(cutter.flush().kind, CutKind::kNothing);
  EXPECT_FALSE(cutter.pending());
  // After a flush the next bytes begin a new request.
  ASSERT_TRUE(cutter.feed("}\n", 2));
  EXPECT_EQ(cutter.next().text, "}\n");
}

TEST(RequestCutter, TheBufferHoldsOnlyWhatIsUnderWay) {
  RequestCutter cutter;
  const std::string request = "POST e\n{\"n\": 1}";
  std::size_t room = 0;
  for (int round = 0; round < 10000; ++round) {
    ASSERT_NE(cutter.space(64, &room), nullptr);
    ASSERT_TRUE(cutter.feed(request.data(), request.size()));
    ASSERT_EQ(cutter.next().text, request);
  }
  ASSERT_NE(cutter.space(64, &room), nullptr);
  EXPECT_LT(room, 1024u);  // served requests were dropped, not kept
}

}  // namespace
}  // namespace qf
