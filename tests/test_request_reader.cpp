// The request cutter alone: where requests end, whole or fed in pieces, the limit, the
// flush of what has not ended, what it tells the reader about its timing, and the buffer
// it gives back. Then the reader over a socket pair: what it takes before it cuts.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/connection.h"
#include "internal/request_reader.h"
#include "server_settings.h"
#include "server_support.h"
#include "testkit.h"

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
                                    std::size_t limit = qf::QF_REQUEST_SIZE) {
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

// The body is scanned many bytes at a time: a quote or a brace counts the same at every
// position within such a step and across two of them, and the step never reads a
// request's end past the bytes received.
TEST(RequestCutter, BracesAndQuotesCountAtEveryPositionOfTheScan) {
  for (std::size_t shift = 0; shift < 17; ++shift) {
    for (std::size_t run = 0; run < 40; ++run) {
      std::string filler(run, 'x');
      std::string first = std::string(shift, ' ') + "POST e\n{\"s\": \"" + filler + "}{\\\", \"o\": {\"" +
                          filler + "\": {}}, \"t\": \"{\"}";
      std::string second = "POST e\n{\"n\": {\"" + filler + "\": \"}\"}}";
      std::string stream = first + second + "GET a\n";
      SCOPED_TRACE(stream);
      std::vector<std::string> cuts = {first.substr(shift), second, "GET a\n"};
      EXPECT_EQ(cut_stream(stream, stream.size()), cuts);
      EXPECT_EQ(cut_stream(stream, 7), cuts);
      // Cut short of its last brace, the first stands as it is when flushed.
      std::string open = first.substr(0, first.size() - 1);
      EXPECT_EQ(cut_stream(open, open.size()), std::vector<std::string>{"~" + open.substr(shift)});
    }
  }
}

// cut_ahead() before every next(), in every piece size and at every limit case: it
// says whether next() gives a cut without more bytes, and the cuts are the same.
TEST(RequestCutter, ACutTakenAheadIsTheCutNextGives) {
  auto cut_looking_ahead = [](const std::string& stream, std::size_t piece, std::size_t limit) {
    RequestCutter cutter;
    cutter.set_limit(limit);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      EXPECT_TRUE(cutter.feed(stream.data() + at, std::min(piece, stream.size() - at)));
      for (;;) {
        bool ahead = cutter.cut_ahead();
        EXPECT_EQ(cutter.cut_ahead(), ahead) << "asked twice";
        Cut cut = cutter.next();
        EXPECT_EQ(ahead, cut.kind != CutKind::kNothing) << "at byte " << at;
        if (cut.kind == CutKind::kNothing) break;
        out.push_back(cut.kind == CutKind::kOversize ? kOversize : std::string(cut.text));
      }
    }
    Cut rest = cutter.flush();
    if (rest.kind == CutKind::kRequest) out.push_back("~" + std::string(rest.text));
    return out;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    for (std::size_t piece : {c.stream.size() + 1, std::size_t{1}, std::size_t{3}})
      EXPECT_EQ(cut_looking_ahead(c.stream, piece, qf::QF_REQUEST_SIZE), c.cuts);
  }
  const std::string over = "POST e\n{\"s\": \"xxxxxxx\"}GET " + std::string(30, 'a') + "\nGET a\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{1000}})
    EXPECT_EQ(cut_looking_ahead(over, piece, 22), cut_stream(over, piece, 22));
}

// A cut taken ahead under one limit is taken again when the limit changes before next().
TEST(RequestCutter, ALimitSetAfterACutTakenAheadAppliesToIt) {
  RequestCutter cutter;
  cutter.set_limit(16);
  const std::string stream = "GET a\nPOST e\n{\"s\": \"long enough\"}GET b\n";
  ASSERT_TRUE(cutter.feed(stream.data(), stream.size()));
  EXPECT_EQ(cutter.next().text, "GET a\n");
  EXPECT_TRUE(cutter.cut_ahead());  // over 16 bytes
  cutter.set_limit(1000);
  Cut second = cutter.next();
  EXPECT_EQ(second.kind, CutKind::kRequest);
  EXPECT_EQ(second.text, "POST e\n{\"s\": \"long enough\"}");
  EXPECT_TRUE(cutter.cut_ahead());
  cutter.set_limit(4);
  EXPECT_EQ(cutter.next().kind, CutKind::kOversize);
  EXPECT_EQ(cutter.next().kind, CutKind::kNothing);
  // A cut taken ahead and then flushed is given back to the flush as not taken.
  ASSERT_TRUE(cutter.feed("GET c\nGET d\nGET", 15));
  cutter.set_limit(1000);
  EXPECT_EQ(cutter.next().text, "GET c\n");
  EXPECT_TRUE(cutter.cut_ahead());
  Cut flushed = cutter.flush();
  EXPECT_EQ(flushed.kind, CutKind::kNothing) << "GET d was not under way";
  ASSERT_TRUE(cutter.feed("GET e\nGET", 9));
  EXPECT_EQ(cutter.next().text, "GET e\n");
  EXPECT_FALSE(cutter.cut_ahead());
  EXPECT_EQ(cutter.next().kind, CutKind::kNothing);
  Cut rest = cutter.flush();
  EXPECT_EQ(rest.kind, CutKind::kRequest);
  EXPECT_EQ(rest.text, "GET");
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

TEST(RequestCutter, RoomToLimitCountsFromWhatIsUnderWay) {
  RequestCutter cutter;
  cutter.set_limit(16);
  auto feed = [&](const std::string& bytes) { return cutter.feed(bytes.data(), bytes.size()); };
  EXPECT_EQ(cutter.room_to_limit(), 0u);  // nothing under way
  ASSERT_TRUE(feed("\nPOST e\n{"));
  EXPECT_EQ(cutter.next().kind, CutKind::kNothing);
  EXPECT_EQ(cutter.room_to_limit(), 16u + 1 - 8);  // the separator is not the request's
  ASSERT_TRUE(feed("\"s\": \"abcdefgh"));
  EXPECT_EQ(cutter.next().kind, CutKind::kOversize);
  EXPECT_EQ(cutter.room_to_limit(), 0u);  // over already: it is dropped
  ASSERT_TRUE(feed("\"}GET a\n{"));
  EXPECT_EQ(cutter.next().text, "GET a\n");
  EXPECT_EQ(cutter.next().kind, CutKind::kNothing);
  EXPECT_EQ(cutter.room_to_limit(), 16u);  // the object after a GET, from its brace
}

// Fills what space() gives with bytes of `stream` from *at on, `wanted` at a time.
void receive(RequestCutter& cutter, const std::string& stream, std::size_t* at,
             std::size_t wanted) {
  std::size_t room = 0;
  char* to = cutter.space(wanted, &room);
  ASSERT_NE(to, nullptr);
  std::size_t n = std::min({room, wanted, stream.size() - *at});
  std::memcpy(to, stream.data() + *at, n);
  cutter.commit(n);
  *at += n;
}

TEST(RequestCutter, TheBufferGoesBackToItsUsualSizeOnceALargeRequestIsServed) {
  const std::string large = "POST e\n{\"s\": \"" + std::string(300'000, 'x') + "\"}";
  const std::string next = "POST e\n{\"n\": 1}";
  const std::string stream = large + next;
  RequestCutter cutter;
  cutter.set_limit(1 << 20);
  cutter.set_usual_capacity(4096);
  std::size_t at = 0;
  std::size_t grown = 0;
  // While the large request comes in, its buffer only grows.
  while (at < large.size()) {
    receive(cutter, stream, &at, 4096);
    EXPECT_GE(cutter.capacity(), grown);
    grown = cutter.capacity();
  }
  EXPECT_GE(grown, large.size());
  EXPECT_EQ(cutter.next().text, large);
  // What came with it is kept, and the buffer goes back to what that needs.
  receive(cutter, stream, &at, 5);
  EXPECT_EQ(cutter.capacity(), 4096u);
  receive(cutter, stream, &at, 4096);
  EXPECT_EQ(cutter.next().text, next);
  // A large receive is given back once it is no longer wanted.
  receive(cutter, stream, &at, 64 * 1024);
  EXPECT_GE(cutter.capacity(), 64u * 1024);
  receive(cutter, stream, &at, 4096);
  EXPECT_EQ(cutter.capacity(), 4096u);
  EXPECT_EQ(cutter.next().kind, CutKind::kNothing);
}

TEST(RequestCutter, WithoutAUsualSizeTheBufferIsKept) {
  const std::string large = "GET " + std::string(100'000, 'a') + "\n";
  RequestCutter cutter;
  cutter.set_limit(1 << 20);
  ASSERT_TRUE(cutter.feed(large.data(), large.size()));
  EXPECT_EQ(cutter.next().text, large);
  std::size_t room = 0;
  ASSERT_NE(cutter.space(64, &room), nullptr);
  EXPECT_GE(cutter.capacity(), large.size());
}

// A reader over a socket pair, through a connection over an endpoint built by hand; the settings as they were.
class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_server_settings();
    set_request_silence_ms(10'000);  // only the deadline serves as it stands here
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    endpoint_ = servertest::stream_endpoint(fds_[0]);
  }
  void TearDown() override {
    testkit::close_fd(fds_[0]);
    testkit::close_fd(fds_[1]);
    reset_server_settings();
  }
  // The next request the reader gives, "<oversize>" for one over the limit, "" for none.
  std::string next() {
    const char* text = nullptr;
    std::size_t length = 0;
    switch (reader_.next(&connection_, &text, &length)) {
      case ReadOutcome::kRequest:
        return std::string(text, length);
      case ReadOutcome::kOversize:
        return kOversize;
      default:
        return "";
    }
  }
  bool send(const std::string& bytes) { return testkit::send_all(fds_[1], bytes); }
  // Past the deadline of a request whose first byte the reader has received.
  static void pass_deadline() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  int fds_[2] = {-1, -1};
  ServerSocket endpoint_{};
  Connection connection_{Connection::Role::kRequest, &endpoint_};
  RequestReader reader_;
};

// What the reader hands on ends with a NUL, whether the next request follows it in the
// reader's buffer or it fills that buffer to its last byte, and the request after it
// is intact.
TEST_F(Reader, ARequestIsHandedOnWithANulAfterIt) {
  set_request_max_bytes(8192);
  auto next_terminated = [this] {
    const char* text = nullptr;
    std::size_t length = 0;
    if (reader_.next(&connection_, &text, &length) != ReadOutcome::kRequest) return std::string();
    EXPECT_EQ(text[length], '\0');
    return std::string(text, length);
  };
  ASSERT_TRUE(send("GET a\nPOST e\n{\"n\": 1}GET b\n"));
  EXPECT_EQ(next_terminated(), "GET a\n");
  EXPECT_EQ(next_terminated(), "POST e\n{\"n\": 1}");
  EXPECT_EQ(next_terminated(), "GET b\n");
  // The first receive asks for 4 KiB: this request fills the buffer.
  const std::string head = "POST e\n{\"s\": \"";
  std::string large = head + std::string(4096 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(large.size(), 4096u);
  ASSERT_TRUE(send(large + "GET c\n"));
  EXPECT_EQ(next_terminated(), large);
  EXPECT_EQ(next_terminated(), "GET c\n");
}

// The rest of each request lies in the socket when its deadline has passed: it is taken
// and the request served whole.
TEST_F(Reader, BytesWaitingAtTheDeadlineAreTaken) {
  ASSERT_EQ(set_request_deadline_ms(1), 1);
  const struct {
    const char* what;
    std::string first, rest;
    std::vector<std::string> cuts;  // after GET x
  } cases[] = {
      {"a POST body", "POST e\n{", "\"n\": 1}", {"POST e\n{\"n\": 1}"}},
      {"a GET line", "GET ab", "cd\n", {"GET abcd\n"}},
      {"the object after a GET", "GET a\n{\"k\": ", "1}GET b\n", {"GET a\n", "GET b\n"}},
      {"a body larger than a receive",
       "POST e\n{\"s\": \"",
       std::string(1500, 'x') + "\"}",
       {"POST e\n{\"s\": \"" + std::string(1500, 'x') + "\"}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(send("GET x\n" + c.first));
    EXPECT_EQ(next(), "GET x\n");  // the first part is in the reader's buffer now
    ASSERT_TRUE(send(c.rest));
    pass_deadline();
    for (const std::string& cut : c.cuts) EXPECT_EQ(next(), cut);
  }
  ASSERT_TRUE(send("GET z\n"));
  EXPECT_EQ(next(), "GET z\n");
}

// Taken up to the limit, and a byte more: a request whose bytes all came is found over
// its limit, not served cut at it.
TEST_F(Reader, ARequestOverItsLimitIsFoundOverItAtTheDeadline) {
  ASSERT_EQ(set_request_deadline_ms(1), 1);
  ASSERT_EQ(set_request_max_bytes(32), 1);
  ASSERT_TRUE(send("GET x\nPOST e\n{\"s\": \""));
  EXPECT_EQ(next(), "GET x\n");
  ASSERT_TRUE(send(std::string(40, 'x') + "\"}"));
  pass_deadline();
  EXPECT_EQ(next(), kOversize);
}

TEST_F(Reader, ARequestWhoseRestHasNotComeIsServedAsItStandsAtItsDeadline) {
  ASSERT_EQ(set_request_deadline_ms(1), 1);
  ASSERT_TRUE(send("GET x\nPOST e\n{\"n\": "));
  EXPECT_EQ(next(), "GET x\n");
  pass_deadline();
  EXPECT_EQ(next(), "POST e\n{\"n\": ");
  ASSERT_TRUE(send("1}\n"));
  EXPECT_EQ(next(), "1}\n");  // what comes later is a request of its own
}

}  // namespace
}  // namespace qf
