// request_reader: the framing of the request connection, and the reading that feeds it.
//
// A request is cut where the protocol ends it, never where a receive happens to end:
// its header line ends at a line feed; a POST body that opens with '{' ends at the brace
// that balances it (braces inside double-quoted strings do not count, and the protocol
// has no escapes, so a quote always opens or closes a string), any other body at the
// next line feed. A NUL byte is an ordinary byte here; it is the request handling that
// stops at it. An object that follows a GET or incorrect-method line at once is part of
// that request, as a single receive used to hold both, and is skipped.
#include "internal/request_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/connection.h"
#include "server_settings.h"
#include "server_tcp.h"
#include "internal/seams.h"

namespace qf {

namespace {

bool is_separator(char c) {
  return c == '\n' || c == '\r' || c == ' ';
}

// A receive asks for the first chunk, twice as much after each receive it fills, never
// more than the most: a pipelining client fills it.
constexpr std::size_t kFirstChunk = 4096;
constexpr std::size_t kMaxChunk = 64 * 1024;
// What the buffer goes back to: one first receive, which holds usual requests.
constexpr std::size_t kUsualBuffer = kFirstChunk;

}  // namespace

// ---- RequestCutter ----

RequestCutter::~RequestCutter() {
  std::free(data_);
}

// Bytes before the request under way (or, when it is being dropped, before the scan)
// are no longer needed; moving the rest down keeps the buffer at one request and one
// receive.
void RequestCutter::drop_consumed() {
  bool keeps_request = state_ != State::kBetween && state_ != State::kAfterLine &&
                       state_ != State::kTrailer && !oversize_;
  std::size_t keep = keeps_request ? start_ : pos_;
  if (keep == 0) return;
  std::memmove(data_, data_ + keep, size_ - keep);
  size_ -= keep;
  pos_ -= keep;
  start_ = start_ >= keep ? start_ - keep : 0;
  consumed_ += keep;
}

char* RequestCutter::space(std::size_t wanted, std::size_t* room) {
  settle();
  drop_consumed();
  // What a large request or a large receive made the buffer grow is given back once
  // less than half of it is needed; the growth below doubles, so this never undoes it
  // while a request is still coming in. Giving back asks for no memory: a refusal keeps
  // the block.
  std::size_t needed = size_ + wanted;
  if (usual_capacity_ > 0 && capacity_ > usual_capacity_ && capacity_ / 2 > needed) {
    std::size_t capacity = std::max(needed, usual_capacity_);
    if (auto* shrunk = static_cast<char*>(std::realloc(data_, capacity))) {
      data_ = shrunk;
      capacity_ = capacity;
    }
  }
  if (data_ == nullptr || capacity_ - size_ < wanted) {
    std::size_t capacity = std::max({capacity_ * 2, size_ + wanted, std::size_t{64}});
    auto* grown = static_cast<char*>(seams::resize(data_, capacity));
    if (grown == nullptr) return nullptr;
    data_ = grown;
    capacity_ = capacity;
  }
  *room = capacity_ - size_;
  return data_ + size_;
}

void RequestCutter::commit(std::size_t written) {
  settle();
  size_ += std::min(written, capacity_ - size_);
}

bool RequestCutter::feed(const char* data, std::size_t length) {
  std::size_t room = 0;
  char* at = space(length, &room);
  if (at == nullptr) return false;
  if (length > 0) std::memcpy(at, data, length);
  commit(length);
  return true;
}

void RequestCutter::open_object() {
  ++pos_;  // the opening brace
  depth_ = 1;
  quoted_ = false;
}

// In locals, sixteen bytes at a time where a load stays within the buffer, and byte by
// byte for the rest: the objects of requests are short, and a call per string costs
// more than the bytes it skips. A load reads bytes past the bound, which are masked off.
// In a step, whether a byte lies in a string is the parity of the quotes up to it: the
// braces outside strings are then the only bytes visited one by one.
bool RequestCutter::scan_object(std::size_t bound) {
  std::size_t at = pos_;
  bool quoted = quoted_;
  std::uint64_t depth = depth_;
  bool closed = false;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  while (!closed && at < bound && capacity_ - at >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + at));
    std::size_t span = std::min<std::size_t>(bound - at, 16);
    unsigned inside = span == 16 ? 0xffffu : (1u << span) - 1;
    __m128i opened = _mm_cmpeq_epi8(bytes, open);
    unsigned opens = mask(opened);
    unsigned braces = mask(_mm_or_si128(opened, _mm_cmpeq_epi8(bytes, close))) & inside;
    unsigned strings = mask(_mm_cmpeq_epi8(bytes, quote)) & inside;
    strings ^= strings << 1;  // bit i: the parity of the quotes up to byte i
    strings ^= strings << 2;
    strings ^= strings << 4;
    strings ^= strings << 8;
    if (quoted) strings = ~strings;
    for (unsigned counted = braces & ~strings; counted != 0; counted &= counted - 1) {
      unsigned bit = counted & (0u - counted);
      if ((opens & bit) != 0) {
        ++depth;
      } else if (--depth == 0) {
        span = static_cast<std::size_t>(__builtin_ctz(bit)) + 1;
        closed = true;
        break;
      }
    }
    quoted = ((strings >> 15) & 1) != 0;  // after the step's last byte
    at += span;
  }
#endif
  for (; !closed && at < bound; ++at) {
    char c = data_[at];
    if (quoted) {  // nothing counts up to the closing quote
      quoted = c != '"';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      closed = true;
    }
  }
  pos_ = at;
  quoted_ = quoted;
  depth_ = depth;
  return closed;
}

// Scans the request under way up to bound, step by step of its layout. The position
// and the state are kept in locals: a byte read through data_ could be any member.
bool RequestCutter::scan_request(std::size_t bound) {
  const char* const data = data_;
  std::size_t pos = pos_;
  State state = state_;
  auto leave = [&](bool whole) {
    pos_ = pos;
    state_ = state;
    return whole;
  };
  for (;;) {
    switch (state) {
      case State::kHeader: {
        const void* lf = std::memchr(data + pos, '\n', bound - pos);
        if (lf == nullptr) {
          pos = bound;
          return leave(false);
        }
        pos = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
        if (!post_) return leave(true);
        state = State::kBodyStart;
        break;
      }
      case State::kBodyStart:
        while (pos < bound && data[pos] == ' ') ++pos;
        if (pos == bound) return leave(false);
        if (data[pos] != '{') {
          state = State::kBodyLine;
          break;
        }
        leave(false);
        open_object();
        state_ = State::kObject;
        return scan_object(bound);
      case State::kObject:
        leave(false);
        return scan_object(bound);
      case State::kBodyLine: {
        const void* lf = std::memchr(data + pos, '\n', bound - pos);
        if (lf == nullptr) {
          pos = bound;
          return leave(false);
        }
        pos = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
        return leave(true);
      }
      default:
        return leave(false);
    }
  }
}

Cut RequestCutter::end_request() {
  state_ = post_ ? State::kBetween : State::kAfterLine;
  if (oversize_) {  // already answered
    oversize_ = false;
    return {};
  }
  return {CutKind::kRequest, std::string_view(data_ + start_, pos_ - start_)};
}

Cut RequestCutter::next() {
  if (ahead_) {
    if (limit_ == ahead_limit_) {
      ahead_ = false;
      return ahead_cut_;
    }
    settle();  // the next request takes the new limit: cut again
  }
  for (;;) {
    switch (state_) {
      case State::kAfterLine:
        if (pos_ == size_) return {};
        if (data_[pos_] != '{') {
          state_ = State::kBetween;
          break;
        }
        start_ = pos_;
        begun_ = consumed_ + start_;
        open_object();
        state_ = State::kTrailer;
        break;
      case State::kTrailer:
        if (!scan_object(size_)) return {};
        state_ = State::kBetween;
        break;
      case State::kBetween:
        while (pos_ < size_ && is_separator(data_[pos_])) ++pos_;
        if (pos_ == size_) return {};
        start_ = pos_;
        begun_ = consumed_ + start_;
        post_ = request_method(data_[pos_]) == RequestMethod::kPost;
        oversize_ = false;
        request_limit_ = limit_;
        state_ = State::kHeader;
        [[fallthrough]];  // the request that begins is scanned at once
      default: {
        // Within the limit, a request is looked at only up to its limit; an oversized
        // one is followed to its end by the same rules, and dropped.
        std::size_t bound = size_;
        if (!oversize_ && size_ - start_ > request_limit_) bound = start_ + request_limit_;
        if (scan_request(bound)) {
          Cut cut = end_request();
          if (cut.kind != CutKind::kNothing) return cut;
          break;
        }
        if (bound == size_) return {};
        oversize_ = true;
        return {CutKind::kOversize, {}};
      }
    }
  }
}

void RequestCutter::rewind(const Scan& s) {
  state_ = s.state;
  start_ = s.start;
  pos_ = s.pos;
  request_limit_ = s.request_limit;
  post_ = s.post;
  oversize_ = s.oversize;
  quoted_ = s.quoted;
  depth_ = s.depth;
  begun_ = s.begun;
}

void RequestCutter::settle() {
  if (!ahead_) return;
  ahead_ = false;
  rewind(before_ahead_);
}

// next() only moves the scan through bytes already there, so the cut it gives now is
// the one it gives next time under the same limit: it is kept for then, and the scan
// is not made twice.
bool RequestCutter::cut_ahead() {
  if (ahead_) return true;
  if (pos_ == size_) return false;
  Scan before = scan();
  Cut cut = next();
  if (cut.kind == CutKind::kNothing) {
    rewind(before);
    return false;
  }
  ahead_ = true;
  ahead_cut_ = cut;
  ahead_limit_ = limit_;
  before_ahead_ = before;
  return true;
}

Cut RequestCutter::flush() {
  settle();
  Cut cut;
  bool in_request =
      state_ != State::kBetween && state_ != State::kAfterLine && state_ != State::kTrailer;
  if (in_request && !oversize_)
    cut = {CutKind::kRequest, std::string_view(data_ + start_, size_ - start_)};
  state_ = State::kBetween;
  oversize_ = false;
  pos_ = size_;
  return cut;
}

bool RequestCutter::pending() const {
  return state_ != State::kBetween && state_ != State::kAfterLine;
}

std::size_t RequestCutter::room_to_limit() const {
  if (!pending() || oversize_) return 0;
  std::uint64_t taken = consumed_ + size_ - begun_;
  return taken > request_limit_ ? 0 : static_cast<std::size_t>(request_limit_ + 1 - taken);
}

// ---- RequestReader ----

RequestReader::RequestReader() {
  cutter_.set_usual_capacity(kUsualBuffer);
}

RequestReader::~RequestReader() {
  std::free(copy_);
}

// While more requests of a batch wait in the buffer, their replies are held and go out
// together when the batch is done, in one send, so that a pipelining client gets them
// in a few segments instead of one wakeup per reply. Nothing is held across a wait or a
// receive: a reply never waits for a request that has not arrived.
void RequestReader::hold_replies(Connection* connection, bool hold) {
  if (hold == holding_) return;
  holding_ = hold;
  connection->hold_replies(hold);
}

ReadOutcome RequestReader::give(Connection* connection, const Cut& cut, const char** text,
                                std::size_t* length) {
  // Only a request already here whole starts holding the replies; they go once none is.
  if (!holding_ && cutter_.cut_ahead()) hold_replies(connection, true);
  if (cut.kind == CutKind::kOversize) return ReadOutcome::kOversize;
  if (copy_capacity_ < cut.text.size() + 1) {
    auto* grown = static_cast<char*>(seams::resize(copy_, cut.text.size() + 1));
    if (grown == nullptr) {  // no memory to hand the request on: as if it was not received
      serrno = SERR_RECEIVE;
      return ReadOutcome::kFailed;
    }
    copy_ = grown;
    copy_capacity_ = cut.text.size() + 1;
  }
  std::memcpy(copy_, cut.text.data(), cut.text.size());
  copy_[cut.text.size()] = '\0';
  *text = copy_;
  *length = cut.text.size();
  return ReadOutcome::kRequest;
}

// Waits for more of an unfinished request: 1 when bytes (or the end) can be received,
// 0 when the silence or the request's deadline passed first, -1 when the connection
// was closed by a removal. The deadline runs from the receive that brought the
// request's first byte.
int RequestReader::wait_for_bytes(Connection* connection) {
  if (cutter_.pending_start() != timed_start_) {
    timed_start_ = cutter_.pending_start();
    deadline_ = Deadline(last_read_ + std::chrono::milliseconds(get_request_deadline_ms()));
  }
  int left = deadline_.left_ms();
  if (left == 0) return 0;
  return connection->wait_readable(std::min(left, get_request_silence_ms()));
}

// The copy of a request larger than the usual size goes once it has been served, so
// that a client keeps nothing of it.
void RequestReader::give_back_copy() {
  std::size_t usual = std::min(static_cast<std::size_t>(QF_REQUEST_SIZE),
                               static_cast<std::size_t>(get_request_max_bytes()));
  if (copy_capacity_ <= usual + 1) return;
  std::free(copy_);
  copy_ = nullptr;
  copy_capacity_ = 0;
}

ReadOutcome RequestReader::next(Connection* connection, const char** text, std::size_t* length) {
  give_back_copy();  // the text given by the previous call is no longer used
  for (;;) {
    // Read at each step, so that a new limit applies to the next request to begin.
    cutter_.set_limit(static_cast<std::size_t>(get_request_max_bytes()));
    Cut cut = cutter_.next();
    if (cut.kind != CutKind::kNothing) return give(connection, cut, text, length);
    hold_replies(connection, false);  // the batch is done: its replies go out now
    if (ended_) return ReadOutcome::kEnded;
    std::size_t late_room = 0;  // past the silence or deadline: what may still be taken
    bool late = !closed_ && cutter_.pending() && wait_for_bytes(connection) == 0;
    if (late) {
      // What the socket holds already was sent in time (a slow handler before it kept
      // it waiting there): it is taken, without waiting, up to the request's end or its
      // limit, before the request is served as it stands.
      late_room = cutter_.room_to_limit();
      late = late_room == 0 || connection->wait_readable(0) == 0;
    }
    if (closed_ || late) {
      // Nothing more is coming for now: what has begun is served as it stands.
      cut = cutter_.flush();
      if (closed_) ended_ = cut.kind == CutKind::kNothing;
      if (cut.kind != CutKind::kNothing) return give(connection, cut, text, length);
      continue;
    }
    // A client that has stopped sending for now receives in the first chunk again, and
    // space() gives back what a larger one grew.
    if (!cutter_.pending() && chunk_ > kFirstChunk && connection->wait_readable(0) == 0)
      chunk_ = kFirstChunk;
    std::size_t wanted = late_room > 0 ? std::min(late_room, chunk_) : chunk_;
    std::size_t room = 0;
    char* at = cutter_.space(wanted, &room);
    if (at == nullptr) {  // no memory for the bytes: the receive cannot be made
      serrno = SERR_RECEIVE;
      return ReadOutcome::kFailed;
    }
    std::size_t asked = late_room > 0 ? std::min(room, late_room) : room;
    ssize_t got = connection->receive_bytes(at, asked);
    if (got < 0) return ReadOutcome::kFailed;
    last_read_ = Deadline::Clock::now();
    if (got == 0) {
      closed_ = true;
      continue;
    }
    cutter_.commit(static_cast<std::size_t>(got));
    if (late_room == 0 && static_cast<std::size_t>(got) == room && chunk_ < kMaxChunk) chunk_ *= 2;
  }
}

}  // namespace qf
