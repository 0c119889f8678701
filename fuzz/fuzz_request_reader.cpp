// Arbitrary byte streams through the request cutter, cut into arbitrary pieces: the
// requests it gives must be those it gives for the same stream in one piece, each a
// part of the stream in order, never empty, never over the limit. Any violated rule
// aborts.
//
// Input: byte 0 sets the limit (16 to 271 bytes, so that oversized requests are
// common), byte 1 the number of pieces, the next bytes their lengths, the rest is the
// stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "request_reader.h"

namespace {

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

struct Event {
  qf::CutKind kind;
  std::string text;
  bool flushed;
  bool operator==(const Event&) const = default;
};

void take(qf::RequestCutter& cutter, std::vector<Event>* out) {
  for (qf::Cut cut = cutter.next(); cut.kind != qf::CutKind::kNothing; cut = cutter.next())
    out->push_back({cut.kind, std::string(cut.text), false});
}

std::vector<Event> cut(std::string_view stream, const std::vector<std::size_t>& pieces,
                       std::size_t limit) {
  qf::RequestCutter cutter;
  cutter.set_limit(limit);
  std::vector<Event> out;
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    if (at == stream.size()) break;
    std::size_t n = std::min(piece, stream.size() - at);
    CHECK(cutter.feed(stream.data() + at, n));
    at += n;
    take(cutter, &out);
  }
  CHECK(cutter.feed(stream.data() + at, stream.size() - at));
  take(cutter, &out);
  qf::Cut rest = cutter.flush();
  CHECK(rest.kind != qf::CutKind::kOversize);
  if (rest.kind == qf::CutKind::kRequest) out.push_back({rest.kind, std::string(rest.text), true});
  CHECK(!cutter.pending());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t limit = 16 + data[0];
  std::size_t count = data[1] % 64;
  if (size < 2 + count) return 0;
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < count; ++i) pieces.push_back(1 + data[2 + i] % 64);
  std::string_view stream(reinterpret_cast<const char*>(data) + 2 + count, size - 2 - count);

  std::vector<Event> whole = cut(stream, {}, limit);
  CHECK(cut(stream, pieces, limit) == whole);

  std::size_t from = 0;
  for (const Event& e : whole) {
    if (e.kind == qf::CutKind::kOversize) continue;
    CHECK(!e.text.empty());
    CHECK(e.text.size() <= limit);  // also as it stands: a longer one is oversized
    char first = e.text[0];
    CHECK(first != '\n' && first != '\r' && first != ' ');
    std::size_t found = stream.find(e.text, from);
    CHECK(found != std::string_view::npos);
    from = found + e.text.size();
  }
  return 0;
}
