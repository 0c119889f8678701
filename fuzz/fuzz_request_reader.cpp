// Arbitrary byte streams through the request cutter, cut into arbitrary pieces: the
// requests it gives must be those it gives for the same stream in one piece, and those
// of the delimiting rules written out plainly below; each is a part of the stream in
// order, never empty, never over the limit, whatever the buffer gives back between the
// pieces. Any violated rule aborts.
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

#include "fuzz_check.h"
#include "internal/request_reader.h"

namespace {

struct Event {
  qf::CutKind kind;
  std::string text;
  bool flushed;
  bool operator==(const Event&) const = default;
};

void take(qf::RequestCutter& cutter, std::vector<Event>* out, std::size_t limit) {
  for (qf::Cut cut = cutter.next(); cut.kind != qf::CutKind::kNothing; cut = cutter.next())
    out->push_back({cut.kind, std::string(cut.text), false});
  CHECK(cutter.room_to_limit() <= limit + 1);
  CHECK(cutter.pending() || cutter.room_to_limit() == 0);
}

std::vector<Event> cut(std::string_view stream, const std::vector<std::size_t>& pieces,
                       std::size_t limit) {
  qf::RequestCutter cutter;
  cutter.set_limit(limit);
  // Small, so that the buffer is given back often between the pieces.
  cutter.set_usual_capacity(limit / 4 + 1);
  std::vector<Event> out;
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    if (at == stream.size()) break;
    std::size_t n = std::min(piece, stream.size() - at);
    CHECK(cutter.feed(stream.data() + at, n));
    at += n;
    take(cutter, &out, limit);
  }
  CHECK(cutter.feed(stream.data() + at, stream.size() - at));
  take(cutter, &out, limit);
  qf::Cut rest = cutter.flush();
  CHECK(rest.kind != qf::CutKind::kOversize);
  if (rest.kind == qf::CutKind::kRequest) out.push_back({rest.kind, std::string(rest.text), true});
  CHECK(!cutter.pending());
  return out;
}

bool is_separator(char c) {
  return c == '\n' || c == '\r' || c == ' ';
}

// Past the brace that balances the one at `from`, braces inside strings not counted;
// npos when the stream ends first.
std::size_t balanced_end(std::string_view s, std::size_t from) {
  std::uint64_t depth = 0;
  bool quoted = false;
  for (std::size_t k = from; k < s.size(); ++k) {
    if (s[k] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[k] == '{') {
      ++depth;
    } else if (!quoted && s[k] == '}' && --depth == 0) {
      return k + 1;
    }
  }
  return std::string_view::npos;
}

// Past the last byte of the request that begins at `start`; npos when it has not ended.
std::size_t request_end(std::string_view s, std::size_t start) {
  constexpr auto npos = std::string_view::npos;
  std::size_t lf = s.find('\n', start);
  if (lf == npos) return npos;
  if (s[start] != 'P') return lf + 1;
  std::size_t body = lf + 1;
  while (body < s.size() && s[body] == ' ') ++body;
  if (body == s.size()) return npos;
  if (s[body] == '{') return balanced_end(s, body);
  std::size_t next_lf = s.find('\n', body);
  return next_lf == npos ? npos : next_lf + 1;
}

// The rules, applied to the whole stream at once.
std::vector<Event> reference(std::string_view s, std::size_t limit) {
  constexpr auto npos = std::string_view::npos;
  std::vector<Event> out;
  std::size_t at = 0;
  for (;;) {
    while (at < s.size() && is_separator(s[at])) ++at;
    if (at == s.size()) break;
    std::size_t end = request_end(s, at);
    std::size_t stop = end == npos ? s.size() : end;
    if (stop - at > limit) {
      out.push_back({qf::CutKind::kOversize, "", false});
    } else {
      out.push_back({qf::CutKind::kRequest, std::string(s.substr(at, stop - at)), end == npos});
    }
    if (end == npos) break;
    bool get_like = s[at] != 'P';
    at = end;
    if (get_like && at < s.size() && s[at] == '{') {  // the object belongs to that request
      at = balanced_end(s, at);
      if (at == npos) break;
    }
  }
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
  CHECK(reference(stream, limit) == whole);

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
