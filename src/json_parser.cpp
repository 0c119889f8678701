// json_parser: reads flat JSON object text into spans of a private copy, and the typed
// lookups on them.
//
// A parse classifies its text 64 characters at a time into one events mask per block
// (internal/json_classify.h), which also counts the ':' that bound the number of
// members, takes one heap block for the five member tables and the copy, and scans the
// copy once, walking the set bits of the events masks from one meaningful character to
// the next. A short text laid out as the writer lays one out, as most requests are, is
// read in one pass over its copy instead, with the same result. Nothing is converted
// while parsing; the lookups copy, convert or parse a span again on demand. Records of
// many members also get a table of key prefixes, which the key search compares before
// reading any key.
//
// The counting pre-pass (key_counter) is a step of its own and json_parse does not run
// it: it knows nothing of quoted text and can miscount, while the ':' bound always holds.
// When the scan is done, key_count is the number of members it stored, so every entry
// below key_count is set and nothing is stored at or beyond the tables' room.
//
// Every step is bounded by the end of its text: a span that stops at the end never
// moves the scan past the terminator. Nested objects are skipped with a depth counter,
// so no nesting depth can exhaust the stack. Texts longer than INT_MAX - 2 bytes are refused,
// since lengths and offsets are ints. When memory runs out, a parse is refused and a
// lookup gives its not-found value.
#include "json_parser.h"

#include <langinfo.h>

#include <cfenv>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "internal/json_classify.h"
#include "internal/seams.h"

namespace qf {

namespace {

constexpr size_t kMaxText = INT_MAX - 2;  // keeps every offset and result an int
constexpr size_t kScratch = 64;           // spans converted from the stack when they fit

// Offsets past the end of the text are reported as the largest int; a text whose
// offsets reach that far is refused by json_parse anyway.
int clamp_offset(size_t offset) {
  return offset > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(offset);
}

// ---------------------------------------------------------------------------
// Finding the characters that mean something

using namespace json_classify;  // the sets of characters and their masks

// A text of `length` characters seen 64 characters at a time as one bit mask per set,
// so that finding the next character of a set is a shift and a count of trailing zeros
// instead of a walk: the steps called on their own and the pre-pass. Positions are
// offsets from the text's start; a search that finds nothing gives length(). A block is
// classified when a search first reaches it. Nothing at or past the end is read: the
// last, short block is classified from a zero-padded copy, so no bit stands for a
// position at or past the end.
class Scanner {
 public:
  Scanner(const char* text, size_t length)
      : text_(text), length_(length), path_(json_classify::path()) {}
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  const char* text() const { return text_; }
  size_t length() const { return length_; }

  // The first position at or after pos whose character belongs to set S, or length().
  template <Set S>
  size_t find(size_t pos) {
    while (pos < length_) {
      size_t block = pos / kBlock;
      std::uint64_t hits = masks(block)[S] >> (pos % kBlock);
      if (hits != 0) return pos + static_cast<size_t>(__builtin_ctzll(hits));
      pos = (block + 1) * kBlock;
    }
    return length_;
  }

 private:
  const std::uint64_t* masks(size_t block) {
    if (block != block_) {
      const char* chunk = text_ + block * kBlock;
      size_t left = length_ - block * kBlock;
      if (left >= kBlock) {
        json_classify::set_masks<kSets>(path_, chunk, masks_, 1);
      } else {
        alignas(32) char padded[kBlock] = {};
        std::memcpy(padded, chunk, left);
        json_classify::set_masks<kSets>(path_, padded, masks_, 1);
      }
      block_ = block;
    }
    return masks_;
  }

  const char* text_;
  size_t length_;
  json_classify::Path path_;
  size_t block_ = SIZE_MAX;  // the block masks_ holds
  std::uint64_t masks_[kSets] = {};
};

// json_parse's view of its text: one events mask per block (every character the scan
// may stop at), walked one set bit at a time. Each step of the walk waits only on
// clearing the bit before, not on the position the last search found. The masks of the
// first kKeptBlocks blocks are made once, when the ':' are counted, and followed by a
// zero mask; later blocks are classified again when the walk reaches them. No bit
// stands at or past the end, which the walk gives when its bits run out.
class Events {
 public:
  static constexpr size_t kKeptBlocks = 256;  // masks kept on the stack: 16 KB of text

  Events(const char* text, size_t length)
      : text_(text), length_(length), blocks_((length + kBlock - 1) / kBlock),
        path_(json_classify::path()) {}
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  size_t length() const { return length_; }

  // Classifies every block, keeping the masks of the first kKeptBlocks; gives the count
  // of ':'. The last, short block as tail_masks makes it.
  size_t classify() {
    size_t whole = length_ / kBlock;
    kept_ = blocks_ < kKeptBlocks ? blocks_ : kKeptBlocks;
    size_t colons = json_classify::events(path_, text_, whole, kept_masks_, kept_);
    kept_masks_[kept_] = 0;
    if (whole < blocks_) {
      std::uint64_t last[kScanSets];
      tail_masks(last);
      if (whole < kept_) kept_masks_[whole] = last[kEvents];
      colons += bit_count(last[kColon]);
    }
    return colons;
  }

  // classify for a text followed by zeros up to the end of its last block (a short
  // text's own copy): every block is read in place.
  void classify_padded() {
    kept_ = blocks_ < kKeptBlocks ? blocks_ : kKeptBlocks;
    if (blocks_ == 1)  // a short text: the events alone, without counting the ':'
      json_classify::set_masks<1>(path_, text_, kept_masks_, 1);
    else
      json_classify::events(path_, text_, blocks_, kept_masks_, kept_);
    kept_masks_[kept_] = 0;
  }

  // The same text, now at `text` (the record's copy of it).
  void rebase(const char* text) { text_ = text; }

  const char* text() const { return text_; }

  // The kept masks, then a zero one: kept_count() + 1 of them.
  const std::uint64_t* kept() const { return kept_masks_; }
  size_t kept_count() const { return kept_; }
  bool all_kept() const { return kept_ == blocks_; }

  // The events mask of a block.
  [[gnu::always_inline]] std::uint64_t load(size_t block) const {
    return block < kept_ ? kept_masks_[block] : late(block);
  }

 private:
  // A block past the kept ones, classified again.
  [[gnu::noinline]] std::uint64_t late(size_t block) const {
    std::uint64_t m[kScanSets];
    if (block + 1 < blocks_ || length_ % kBlock == 0)
      json_classify::set_masks<kScanSets>(path_, text_ + block * kBlock, m, 1);
    else
      tail_masks(m);
    return m[kEvents];
  }

  // The masks of the last, short block. A text of at least one block classifies the
  // last 64 characters in place and shifts their bits down to the block's: nothing is
  // copied, since reading a block just stored in pieces waits for the stores to reach
  // the cache. A shorter text is classified from a zero-padded copy.
  void tail_masks(std::uint64_t* m) const {
    size_t whole = length_ / kBlock;
    size_t left = length_ - whole * kBlock;
    if (length_ >= kBlock) {
      json_classify::set_masks<kScanSets>(path_, text_ + length_ - kBlock, m, 1);
      for (int set = 0; set < kScanSets; ++set) m[set] >>= kBlock - left;
      return;
    }
    alignas(32) char padded[kBlock] = {};
    std::memcpy(padded, text_ + whole * kBlock, left);
    json_classify::set_masks<kScanSets>(path_, padded, m, 1);
  }

  const char* text_;
  size_t length_;
  size_t blocks_;
  json_classify::Path path_;
  size_t kept_ = 0;  // blocks whose masks kept_masks_ holds, all written by classify
  std::uint64_t kept_masks_[kKeptBlocks + 1];
};

// A walk through the events of a classified text, from its first. A local of the scan,
// so that its words stay in registers: each step waits only on clearing one bit.
// Positions are 32-bit (a parsed text is shorter than INT_MAX), so that a count of
// trailing zeros plus the block's base needs no widening before it indexes the text.
//
// When every block's mask is kept (kAllKept: texts of up to kKeptBlocks blocks), the
// step that takes a block's last event also moves the walk to the next block, with
// selects rather than a branch: where a block's events run out depends on the text, so
// a branch there would often be guessed wrong. The zero mask after the kept ones stands
// for the end. Only a block without events takes the loop at the top of next(). A text
// of one block (kOneBlock: short texts) has no block to move to: its events running
// out is its end.
enum class Reach { kSome, kAllKept, kOneBlock };

template <Reach kReach>
class Walk {
 public:
  // text is the events' text, or the same text copied.
  Walk(const Events& ev, const char* text, size_t length)
      : ev_(ev), masks_(ev.kept()), text_(text), length_(static_cast<std::uint32_t>(length)),
        bits_(length > 0 ? ev.load(0) : 0) {}

  // The next event's position, or the text's length when none is left.
  [[gnu::always_inline]] std::uint32_t next() {
    if constexpr (kReach == Reach::kOneBlock) {
      if (bits_ == 0) return length_;
      std::uint32_t at = static_cast<std::uint32_t>(__builtin_ctzll(bits_));
      bits_ &= bits_ - 1;
      return at;
    }
    while (__builtin_expect(bits_ == 0, 0)) {
      base_ += kBlock;
      if (base_ >= length_) {
        base_ = length_;
        return length_;
      }
      bits_ = ev_.load(base_ / kBlock);
    }
    std::uint32_t at = base_ + static_cast<std::uint32_t>(__builtin_ctzll(bits_));
    bits_ &= bits_ - 1;
    if constexpr (kReach == Reach::kAllKept) {
      // base_ is the block of an event, so the one after it is kept or the zero mask.
      std::uint64_t ahead = masks_[base_ / kBlock + 1];
      bool move = bits_ == 0;
      bits_ = move ? ahead : bits_;
      base_ += move ? static_cast<std::uint32_t>(kBlock) : 0;
    }
    return at;
  }

  // The next event whose character is c, or the length: the events between are dropped.
  // The text's terminator stands at the length, so the end is tested only on a miss.
  [[gnu::always_inline]] std::uint32_t next(char c) {
    for (;;) {
      std::uint32_t at = next();
      if (__builtin_expect(text_[at] == c, 1) || at == length_) return at;
    }
  }

 private:
  const Events& ev_;
  const std::uint64_t* masks_;  // the kept masks and the zero one after them
  const char* text_;
  std::uint32_t length_;
  std::uint32_t base_ = 0;  // the first position of the block the walk is in
  std::uint64_t bits_;      // the events of that block not given yet
};

// The closing '}' of the object opened at `open`, or the end: braces are balanced and
// nothing else counts. A depth counter instead of recursion bounds the stack.
[[gnu::always_inline]] inline size_t object_end(Scanner& s, size_t open) {
  size_t depth = 0;
  for (size_t at = open + 1;; ++at) {
    at = s.find<kBraces>(at);
    if (at == s.length()) return at;
    if (s.text()[at] == '{')
      ++depth;
    else if (depth-- == 0)
      return at;
  }
}

// The first ']' after `open`, or the end.
[[gnu::always_inline]] inline size_t array_end(Scanner& s, size_t open) {
  return s.find<kCloseBracket>(open + 1);
}

size_t text_length(const char* text) {
  return std::strlen(text);
}

// Up to `wanted` characters of text, fewer when the terminator comes sooner.
size_t bounded_length(const char* text, size_t wanted) {
  if (wanted > 16) return strnlen(text, wanted);
  size_t n = 0;  // a short span: cheaper here than a call
  while (n < wanted && text[n] != '\0') ++n;
  return n;
}

// ---------------------------------------------------------------------------
// The record's block

bool in_table(const JsonParser* p, int index) {
  return index >= 0 && index < p->key_count;
}

// A parse holds one heap block: this head, the five tables (keys, values, key_lengths,
// value_lengths, types, in that order, so each stays aligned), then the copy. A record
// of many members also has a table of key prefixes, between values and key_lengths.
struct BlockHead {
  size_t capacity;  // bytes of the whole block, head included
  size_t unused;    // keeps the tables 16-byte aligned
};
constexpr size_t kEntryBytes = 2 * sizeof(const char*) + 3 * sizeof(int);
constexpr size_t kPrefixBytes = sizeof(std::uint64_t);
constexpr size_t kSlack = 8;  // zeros after the copy's terminator, read by number_stop
constexpr size_t kShortText = 256;  // copied before it is classified

// Past this many entries a key search through the prefixes pays for making them; below
// it, comparing first characters is as fast and the block stays small.
constexpr size_t kPrefixEntries = 16;

// Whether a record of `entries` members over a text of len characters gets prefixes: past
// kPrefixEntries, and only where the block stays within 8 bytes per character and 300
// (texts of short members do without).
bool with_prefixes(size_t entries, size_t len) {
  return entries >= kPrefixEntries &&
         sizeof(BlockHead) + entries * (kEntryBytes + kPrefixBytes) + len + 1 + kSlack <=
             8 * len + 300;
}

size_t block_size(size_t entries, size_t len, bool prefixes) {
  return sizeof(BlockHead) + entries * (kEntryBytes + (prefixes ? kPrefixBytes : 0)) + len + 1 +
         kSlack;
}

BlockHead* head_of(const JsonParser* p) {
  return reinterpret_cast<BlockHead*>(reinterpret_cast<char*>(p->keys) - sizeof(BlockHead));
}

// One released block is kept per thread for the next parse, so that a steady request
// path does not allocate. Only small blocks are kept (a server has a thread per
// client), and the kept block goes back to the heap when its thread ends.
constexpr size_t kCachedMax = 4096;
constexpr size_t kCacheGrain = 256;  // small blocks are rounded up, so that they fit again
thread_local BlockHead* t_cached = nullptr;
thread_local bool t_cache_closed = false;  // the thread is ending: keep nothing more

struct CacheRelease {
  bool armed = false;
  ~CacheRelease() {
    std::free(t_cached);
    t_cached = nullptr;
    t_cache_closed = true;
  }
};
thread_local CacheRelease t_cache_release;

BlockHead* take_block(size_t size) {
  BlockHead* cached = t_cached;
  if (cached != nullptr && cached->capacity >= size) {
    t_cached = nullptr;
    return cached;
  }
  size_t capacity = size;
  if (size <= kCachedMax) capacity = (size + kCacheGrain - 1) / kCacheGrain * kCacheGrain;
  auto* block = static_cast<BlockHead*>(seams::alloc(capacity));
  if (block != nullptr) block->capacity = capacity;
  return block;
}

void give_block(BlockHead* block) {
  if (block->capacity <= kCachedMax && !t_cache_closed) {
    t_cache_release.armed = true;  // registers the release at thread end, once
    BlockHead* cached = t_cached;
    if (cached == nullptr || cached->capacity < block->capacity) {
      t_cached = block;
      block = cached;
    }
  }
  if (block != nullptr) std::free(block);  // the usual case keeps it: no call
}

// Lays out a block for `entries` members (and their prefixes when asked) and a copy of
// the len characters of text.
void lay_out(JsonParser* p, BlockHead* block, size_t entries, bool prefixes, const char* text,
             size_t len) {
  char* at = reinterpret_cast<char*>(block) + sizeof(BlockHead);
  p->keys = reinterpret_cast<const char**>(at);
  at += entries * sizeof(const char*);
  p->values = reinterpret_cast<const char**>(at);
  at += entries * sizeof(const char*);
  if (prefixes) at += entries * kPrefixBytes;
  p->key_lengths = reinterpret_cast<int*>(at);
  at += entries * sizeof(int);
  p->value_lengths = reinterpret_cast<int*>(at);
  at += entries * sizeof(int);
  p->types = reinterpret_cast<int*>(at);
  at += entries * sizeof(int);
  std::memcpy(at, text, len);
  std::memset(at + len, 0, 1 + kSlack);
  p->json = at;
  p->key_count = static_cast<int>(entries);
}

// The prefix table of a record that json_parse laid out with one, or null. The record
// itself tells: only a parse leaves a gap of 8 bytes per entry between values and
// key_lengths, with the other tables and the copy right after one another, and a
// record put together by hand (the steps and the lookups take those too) has no such
// gap, so nothing outside its own tables is ever read.
std::uint64_t* prefixes_of(const JsonParser* p) {
  auto address = [](const void* at) { return reinterpret_cast<std::uintptr_t>(at); };
  std::uintptr_t keys = address(p->keys), values = address(p->values);
  if (values <= keys || (values - keys) % sizeof(const char*) != 0) return nullptr;
  size_t entries = (values - keys) / sizeof(const char*);
  if (entries < kPrefixEntries || static_cast<size_t>(p->key_count) > entries) return nullptr;
  std::uintptr_t prefixes = values + entries * sizeof(const char*);
  std::uintptr_t ints = entries * sizeof(int);
  if (address(p->key_lengths) != prefixes + entries * kPrefixBytes ||
      address(p->value_lengths) != address(p->key_lengths) + ints ||
      address(p->types) != address(p->value_lengths) + ints ||
      address(p->json) != address(p->types) + ints)
    return nullptr;
  return reinterpret_cast<std::uint64_t*>(prefixes);
}

// The first 8 bytes at key, where `left` bytes come before the terminator; the bytes
// from the terminator on are zero, as strncmp sees them (it stops there).
[[gnu::noinline]] std::uint64_t short_prefix(const char* key, size_t left) {
  std::uint64_t prefix = 0;
  std::memcpy(&prefix, key, left);
  return prefix;
}

[[gnu::always_inline]] inline std::uint64_t prefix_at(const char* key, size_t left) {
  if (left < kPrefixBytes) return short_prefix(key, left);
  std::uint64_t prefix;
  std::memcpy(&prefix, key, kPrefixBytes);
  return prefix;
}

// ---------------------------------------------------------------------------
// The steps, on a scanner over their text

// The pre-pass: at the start and after each ',' it meets, it counts the first double
// quote that follows; after a key it jumps over nested objects and arrays. It ends at
// a top-level '}' or at the end of the text.
int count_members(Scanner& s) {
  const char* text = s.text();
  size_t end = s.length();
  if (end == 0 || text[0] == '}') return 0;
  int count = 0;
  bool want_key = true;
  size_t at = 0;
  for (;;) {
    at = want_key ? s.find<kKeyOrComma>(at) : s.find<kAfterKey>(at);
    if (at == end || text[at] == '}') return count;
    if (text[at] == '"') {
      if (count < INT_MAX) ++count;
      want_key = false;
    } else if (text[at] == ',') {
      want_key = true;
    } else if (text[at] == '{') {
      at = object_end(s, at);
    } else {
      at = array_end(s, at);
    }
    if (at == end) return count;
    ++at;
  }
}

// The closing double quote of the key or string opened at `open`, or the end.
[[gnu::always_inline]] inline size_t quote_end(Scanner& s, size_t open) {
  return s.find<kQuote>(open + 1);
}

// A value's span: where it starts, how long it is, its type.
struct Span {
  size_t start;
  size_t length;
  int type;
};

// Where a closing ']' or '}' is missing, the span runs to the end and stops there.
size_t closed_span(const Scanner& s, size_t open, size_t close) {
  return close - open + (close == s.length() ? 0 : 1);
}

// The span of the value whose first character is at v; false when no value form
// begins there (the end of the text included) or a string or number is not closed.
[[gnu::always_inline]] inline bool value_span(Scanner& s, size_t v, Span* out) {
  if (v >= s.length()) return false;
  char first = s.text()[v];
  switch (first) {
    case '"': {
      size_t close = quote_end(s, v);
      if (close == s.length()) return false;
      *out = {v + 1, close - (v + 1), JSON_STRING};
      return true;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      size_t stop = s.find<kNumberEnd>(v + 1);
      if (stop == s.length()) return false;
      *out = {v, stop - v, JSON_NUMBER};
      return true;
    }
    case 't':
    case 'f': {
      size_t wanted = first == 't' ? 4 : 5;
      size_t left = s.length() - v;
      *out = {v, left < wanted ? left : wanted, JSON_BOOLEAN};
      return true;
    }
    case '[':
      *out = {v, closed_span(s, v, array_end(s, v)), JSON_ARRAY};
      return true;
    case '{':
      *out = {v, closed_span(s, v, object_end(s, v)), JSON_OBJECT};
      return true;
    default:
      return false;
  }
}

// parse_key on a text of its own.
int key_step(JsonParser* p, int index, const char* text) {
  if (!in_table(p, index)) return -1;
  Scanner s(text, text_length(text));
  size_t close = quote_end(s, 0);
  if (close == s.length() || close > kMaxText) return -1;
  p->keys[index] = text + 1;
  p->key_lengths[index] = static_cast<int>(close - 1);
  if (p->key_count >= static_cast<int>(kPrefixEntries)) {  // a key search must find the new key
    std::uint64_t* prefixes = prefixes_of(p);
    if (prefixes != nullptr) prefixes[index] = prefix_at(text + 1, s.length() - 1);
  }
  return static_cast<int>(close);
}

// parse_val on a text of its own.
int value_step(JsonParser* p, int index, const char* text) {
  if (!in_table(p, index)) return -1;
  Scanner s(text, text_length(text));
  Span span;
  if (!value_span(s, 0, &span) || span.length > kMaxText) return -1;
  p->values[index] = text + span.start;
  p->value_lengths[index] = static_cast<int>(span.length);
  p->types[index] = span.type;
  return static_cast<int>(span.length) + 1;
}

// Where a number's span stops: the first space, ',' or '}' from `from`, or the end of
// the copy (its terminator). Eight bytes at a time: a byte the test picks leaves its
// high bit in `hits`; a false hit can only stand above a true one, so the lowest is
// exact. The copy is followed by kSlack zeros, so no read leaves the block.
[[gnu::always_inline]] inline size_t number_stop(const char* json, size_t from) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Space, ',' and the terminator are all below '-', the least character of a plain
  // number: one test finds the bytes below it (or '}'), and a byte found that is none
  // of the four ('+', '"', a tab...) is passed over.
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  for (;;) {
    std::uint64_t x;
    std::memcpy(&x, json + from, sizeof x);
    std::uint64_t below = (x - kOnes * '-') & ~x & kHighs;
    std::uint64_t y = x ^ (kOnes * '}');
    std::uint64_t hits = below | ((y - kOnes) & ~y & kHighs);
    if (hits == 0) {
      from += 8;
      continue;
    }
    size_t at = from + static_cast<size_t>(__builtin_ctzll(hits)) / 8;
    char c = json[at];
    if (c == ' ' || c == ',' || c == '}' || c == '\0') return at;
    from = at + 1;
  }
#else
  for (;; ++from) {
    char c = json[from];
    if (c == ' ' || c == ',' || c == '}' || c == '\0') return from;
  }
#endif
}

// The scan of json_parse over the record's copy, which has room for `room` members,
// walking its events. At the top level it stops at a double quote, ':' or '}' and
// passes over ']' and '{' (',' and '[' are no events: the scan never acts on them); a
// key ends at the next double quote; a value is spanned from its first character: a
// string to the next double quote, a number to the next space, ',' or '}', an array to
// the first ']', an object to the '}' that balances its braces. After a string the
// scan goes on right after its closing double quote; after any other value, two
// characters after its span, dropping the events before. Gives the number of members
// stored, or -1 when the text is refused. Spans end within the copy, whose length is at
// most kMaxText, so they fit an int.
//
// The tables are reached through two cursors at the current member, one over the
// pointer tables and one over the int tables: lay_out puts each table of a kind `room`
// entries after the one before, so one distance reaches them all, and the scan keeps
// few enough values to hold them in registers.
template <bool kPrefixes, Reach kReach>
int scan_walk(JsonParser* p, const Events& events, size_t room) {
  using u32 = std::uint32_t;
  const char* const json = p->json;
  char* entry = reinterpret_cast<char*>(p->keys);       // keys[index]
  char* number = reinterpret_cast<char*>(p->key_lengths);  // key_lengths[index]
  char* const entries_end = entry + room * sizeof(const char*);
  const size_t apart = room * sizeof(int);  // int tables apart; pointer tables twice that
  auto key_at = [&] { return reinterpret_cast<const char**>(entry); };
  auto value_at = [&] { return reinterpret_cast<const char**>(entry + 2 * apart); };
  auto prefix_slot = [&] { return reinterpret_cast<std::uint64_t*>(entry + 4 * apart); };
  auto key_length_at = [&] { return reinterpret_cast<int*>(number); };
  auto value_length_at = [&] { return reinterpret_cast<int*>(number + apart); };
  auto type_at = [&] { return reinterpret_cast<int*>(number + 2 * apart); };
  auto next_entry = [&] {
    entry += sizeof(const char*);
    number += sizeof(int);
  };
  const u32 len = static_cast<u32>(events.length());
  Walk<kReach> ev(events, json, len);
  // An opening brace first, as every object has, is an event the loop would only pass
  // over: taken here, for less than a turn.
  if (json[0] == '{') ev.next();
  bool want_key = true;
  // Events before `floor` are dropped: those inside the last value's span and the two
  // characters after it. They are dropped as the walk meets them rather than by moving
  // the walk there, so that the walk never waits on where a value ends: a member's
  // events are found while its value is still being read, and the test is a branch
  // that is all but always not taken.
  u32 floor = 0;
  for (;;) {
    u32 at = ev.next();
    while (__builtin_expect(at < floor, 0)) at = ev.next();
    char c = json[at];  // the terminator at the end
    if (c == '"') {
      u32 close = ev.next('"');
      if (close == len || entry == entries_end) return -1;
      *key_at() = json + at + 1;
      *key_length_at() = static_cast<int>(close - (at + 1));
      // The copy is followed by its terminator and kSlack zeros, so 8 bytes from any key
      // are the bytes prefix_at gives: the text's, then zeros from the terminator on.
      if constexpr (kPrefixes) std::memcpy(prefix_slot(), json + at + 1, kPrefixBytes);
      if (json[close + 1] != ':') {
        want_key = false;
        continue;
      }
      at = close + 1;  // the ':' right after the key, as the writer lays it out,
      ev.next();       // is the next event
    } else {
      if (c == '}' || c == '\0') break;
      if (c != ':') continue;  // ']' or '{' at the top level
      if (want_key) return -1;
    }
    u32 v = at + 1;
    v += json[v] == ' ';          // the writer's one space
    while (json[v] == ' ') ++v;  // the copy's terminator stops it
    u32 span = 0;                // the value's length, its double quotes left out
    int type;
    // Conditional branches rather than a jump table: the kinds of a record's members
    // follow a pattern that the branch history predicts.
    char first = json[v];
    if (first == '"') {
      ev.next();  // the opening double quote, the next event since only spaces come between
      u32 close = ev.next('"');
      if (close == len) return -1;
      *value_at() = json + v + 1;
      *value_length_at() = static_cast<int>(close - (v + 1));
      *type_at() = JSON_STRING;
      next_entry();
      want_key = true;
      continue;  // on right after the closing double quote: the walk is there
    }
    if (static_cast<unsigned char>(first - '0') < 10 || first == '-') {
      u32 stop = static_cast<u32>(number_stop(json, v + 1));
      if (stop == len) return -1;
      span = stop - v;
      type = JSON_NUMBER;
    } else if (first == 't' || first == 'f') {
      u32 wanted = first == 't' ? 4 : 5;
      u32 left = len - v;
      span = left < wanted ? left : wanted;
      type = JSON_BOOLEAN;
    } else if (first == '[') {
      u32 close = ev.next(']');
      span = close - v + (close == len ? 0 : 1);
      type = JSON_ARRAY;
    } else if (first == '{') {
      ev.next();  // the '{' itself
      u32 depth = 0;
      u32 close;
      for (;;) {
        close = ev.next();
        char b = json[close];
        if (b == '\0') break;
        if (b == '{') {
          ++depth;
        } else if (b == '}') {
          if (depth == 0) break;
          --depth;
        }
      }
      span = close - v + (close == len ? 0 : 1);
      type = JSON_OBJECT;
    } else {
      return -1;
    }
    *value_at() = json + v;
    *value_length_at() = static_cast<int>(span);
    *type_at() = type;
    next_entry();
    want_key = true;
    floor = v + span + 2 < len ? v + span + 2 : len;  // at the end, the walk gives len
  }
  if (!want_key) return -1;
  return static_cast<int>((entry - reinterpret_cast<char*>(p->keys)) / sizeof(const char*));
}

// scan_plain's answer for a text laid out otherwise.
constexpr int kNotPlain = -2;

// The members of a short text laid out as the writer lays one out, {"key": value, ...}
// with ", " between members and values that are strings, numbers or booleans: most
// requests. Found in one pass over the copy, without classifying it, they are what the
// walk finds in such a text, stored where it stores them. For any other layout, or a
// text the walk would refuse, kNotPlain, and the walk scans the text from its start:
// nothing stored here is relied on. The copy begins with '{' and is followed by zeros.
int scan_plain(JsonParser* p, size_t len, size_t room) {
  const char* const json = p->json;
  size_t at = 1;  // past the opening brace
  if (json[at] == '}') return 0;
  for (int count = 0;; ++count) {
    // A key: from its double quote to the next, then ':' right after it.
    if (json[at] != '"') return kNotPlain;
    size_t close = at + 1;
    while (json[close] != '"' && json[close] != '\0') ++close;
    if (json[close] != '"' || json[close + 1] != ':' || static_cast<size_t>(count) == room)
      return kNotPlain;
    p->keys[count] = json + at + 1;
    p->key_lengths[count] = static_cast<int>(close - (at + 1));
    size_t v = close + 2;
    v += json[v] == ' ';
    while (json[v] == ' ') ++v;
    char first = json[v];
    size_t end;  // past the value
    if (first == '"') {
      size_t quote = v + 1;
      while (json[quote] != '"' && json[quote] != '\0') ++quote;
      if (json[quote] != '"') return kNotPlain;
      p->values[count] = json + v + 1;
      p->value_lengths[count] = static_cast<int>(quote - (v + 1));
      p->types[count] = JSON_STRING;
      end = quote + 1;
      // The walk goes on right after a string: a '}' there ends the object.
      if (json[end] == '}') return count + 1;
    } else {
      size_t span;
      if (static_cast<unsigned char>(first - '0') < 10 || first == '-') {
        size_t stop = number_stop(json, v + 1);
        if (stop == len) return kNotPlain;
        span = stop - v;
        p->types[count] = JSON_NUMBER;
      } else if (first == 't' || first == 'f') {
        span = first == 't' ? 4 : 5;
        if (len - v < span) return kNotPlain;
        p->types[count] = JSON_BOOLEAN;
      } else {
        return kNotPlain;  // an array, an object, or no value
      }
      p->values[count] = json + v;
      p->value_lengths[count] = static_cast<int>(span);
      end = v + span;
      // The walk drops the two characters after such a value: a '}' there ends the
      // object only when nothing follows it.
      if (json[end] == '}' && end + 1 == len) return count + 1;
    }
    if (json[end] != ',' || json[end + 1] != ' ') return kNotPlain;
    at = end + 2;
  }
}

template <bool kPrefixes>
int scan(JsonParser* p, const Events& events, size_t room) {
  if (events.length() <= kBlock) return scan_walk<kPrefixes, Reach::kOneBlock>(p, events, room);
  return events.all_kept() ? scan_walk<kPrefixes, Reach::kAllKept>(p, events, room)
                           : scan_walk<kPrefixes, Reach::kSome>(p, events, room);
}

// json_parse on the first `len` characters of text, which need not be terminated.
//
// The tables get one entry per ':' of the text and one more, since the scan stores a
// member only at a ':' of its own, and one key may wait for its ':' when the text ends.
// A member takes at least four characters ("":1 at the end of a text), so the count is
// also capped at len / 4 + 1 entries: the block stays within 8 bytes per character.
//
// A short text is copied first, and the block follows its copy with zeros to the end of
// its last 64-character block: its tables are sized by the len / 4 + 1 cap, which for
// these lengths keeps the block small (it is kept per thread all the same). A short
// text under one block is classified in that padded copy; from one block on it is
// classified where it is, as a long text is (tail_masks).
int parse_copy(JsonParser* p, const char* text, size_t len) {
  if (len > kMaxText) return -1;
  if (len <= kShortText) {
    size_t entries = len / 4 + 1;
    BlockHead* block = take_block(block_size(entries, len, false) + kBlock);
    if (block == nullptr) return -1;
    lay_out(p, block, entries, false, text, len);
    std::memset(p->json + len, 0, kBlock);  // the last block's rest, and kSlack more
    if (len == 0 || text[0] == '}') {
      p->key_count = 0;
      return 0;
    }
    if (text[0] == '{') {
      int plain = scan_plain(p, len, entries);
      if (plain != kNotPlain) {
        p->key_count = plain;
        return 0;
      }
    }
    // A text of a block or more is classified where it is, not in its copy just made,
    // for the same reason as the last block; a shorter one in its padded copy.
    Events ev(len >= kBlock ? text : p->json, len);
    if (len >= kBlock) {
      ev.classify();
      ev.rebase(p->json);
    } else {
      ev.classify_padded();
    }
    int stored = scan<false>(p, ev, entries);
    if (stored < 0) return parse_error(p);
    p->key_count = stored;
    return 0;
  }
  Events ev(text, len);
  size_t colons = ev.classify();
  size_t entries = (colons < len / 4 ? colons : len / 4) + 1;
  bool prefixes = with_prefixes(entries, len);
  BlockHead* block = take_block(block_size(entries, len, prefixes));
  if (block == nullptr) return -1;
  lay_out(p, block, entries, prefixes, text, len);
  if (len == 0 || text[0] == '}') {
    p->key_count = 0;
    return 0;
  }
  ev.rebase(p->json);
  int stored = prefixes ? scan<true>(p, ev, entries)
                        : scan<false>(p, ev, entries);
  if (stored < 0) return parse_error(p);
  p->key_count = stored;
  return 0;
}

// ---------------------------------------------------------------------------
// Lookups

// The member that a key query finds: the first whose key begins with the query, as
// strncmp compares with the bound n. A key of at least n characters holds no terminator
// in its first n, so a plain comparison gives the same answer there; a shorter key can
// only match through its closing double quote and what follows, which strncmp checks.
// With an empty query member 0 matches.
//
// The rest of a key past its first `from` characters, which are known to match.
[[gnu::always_inline]] inline bool rest_matches(const JsonParser* p, int i, const char* key,
                                                size_t n, size_t from) {
  const char* k = p->keys[i];
  if (static_cast<size_t>(p->key_lengths[i]) < n) return std::strncmp(k, key, n) == 0;
  size_t j = from;
  while (j < n && k[j] == key[j]) ++j;
  return j == n;
}

// The first entry from `from` on whose prefix, masked, is `want`; count when none is.
int first_prefix_hit(const std::uint64_t* prefixes, int from, int count, std::uint64_t mask,
                     std::uint64_t want) {
  for (int i = from; i < count; ++i)
    if ((prefixes[i] & mask) == want) return i;
  return count;
}

#if defined(QF_JSON_X86)
// The same, eight prefixes a step. The table has `room` entries, at least count: a last
// group that runs past count but not past room is compared whole, its entries from
// count on left out of the hits, so that only a group past the table's end goes one
// entry at a time. Those entries hold whatever the block held before (a record parsed
// earlier, or nothing yet): they are read inside the block and never decide a result.
// Zeroing them at every parse was measured to cost more than it is worth.
__attribute__((target("avx2"))) int first_prefix_hit_avx2(const std::uint64_t* prefixes, int from,
                                                          int count, int room, std::uint64_t mask,
                                                          std::uint64_t want) {
  const __m256i masks = _mm256_set1_epi64x(static_cast<long long>(mask));
  const __m256i wanted = _mm256_set1_epi64x(static_cast<long long>(want));
  int i = from;
  // Sixteen a step while they fit the table; a group with a hit is looked at closely.
  const __m256i ones = _mm256_set1_epi64x(-1);
  for (; i < count && i + 16 <= room; i += 16) {
#define QF_GROUP(at)                                                                  \
  _mm256_cmpeq_epi64(                                                                 \
      _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefixes + (at))), \
                       masks),                                                        \
      wanted)
#define QF_BITS(v) static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(v)))
    __m256i a = QF_GROUP(i), b = QF_GROUP(i + 4), c = QF_GROUP(i + 8), d = QF_GROUP(i + 12);
    if (_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)), ones))
      continue;
    unsigned hits = QF_BITS(a) | QF_BITS(b) << 4 | QF_BITS(c) << 8 | QF_BITS(d) << 12;
#undef QF_BITS
#undef QF_GROUP
    if (count - i < 16) hits &= (1u << (count - i)) - 1;
    return hits != 0 ? i + __builtin_ctz(hits) : count;  // past count, nothing is left
  }
  for (; i < count && i + 8 <= room; i += 8) {
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefixes + i));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefixes + i + 4));
    low = _mm256_cmpeq_epi64(_mm256_and_si256(low, masks), wanted);
    high = _mm256_cmpeq_epi64(_mm256_and_si256(high, masks), wanted);
    unsigned hits = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(low))) |
                    static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(high))) << 4;
    if (count - i < 8) hits &= (1u << (count - i)) - 1;
    if (hits != 0) return i + __builtin_ctz(hits);
  }
  return i < count ? first_prefix_hit(prefixes, i, count, mask, want) : count;
}
#endif

// Through the prefixes: the query's first 8 bytes (fewer when it is shorter) against the
// first 8 bytes at every key, one contiguous table, before any key is read. The bytes
// from a text's terminator on are zero in a prefix, and a query holds no terminator, so
// a key that ends its text early never matches there.
//
// The query's first bytes are gathered in a register, byte by byte, not stored and read
// back whole: a wide read of narrow stores just made waits for them to reach the cache.
[[gnu::noinline]] int find_by_prefix(const JsonParser* p, const std::uint64_t* prefixes,
                                     const char* key) {
  std::uint64_t want = 0, mask = 0;
  size_t head = 0;
  for (; head < kPrefixBytes && key[head] != '\0'; ++head) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    unsigned shift = static_cast<unsigned>(8 * (kPrefixBytes - 1 - head));
#else
    unsigned shift = static_cast<unsigned>(8 * head);
#endif
    want |= std::uint64_t{static_cast<unsigned char>(key[head])} << shift;
    mask |= std::uint64_t{0xff} << shift;
  }
  size_t n = head < kPrefixBytes ? head : kPrefixBytes + std::strlen(key + kPrefixBytes);
  int count = p->key_count;
#if defined(QF_JSON_X86)
  bool wide = json_classify::path() == json_classify::Path::kAvx2;
  int room = static_cast<int>(p->values - p->keys);  // the prefix table's entries (prefixes_of)
#endif
  for (int from = 0;; ++from) {
#if defined(QF_JSON_X86)
    int i = wide ? first_prefix_hit_avx2(prefixes, from, count, room, mask, want)
                 : first_prefix_hit(prefixes, from, count, mask, want);
#else
    int i = first_prefix_hit(prefixes, from, count, mask, want);
#endif
    if (i == count) return -1;
    if (n <= kPrefixBytes || rest_matches(p, i, key, n, head)) return i;
    from = i;
  }
}

// Without prefixes the query's length is not needed: a key matches when it holds the
// query's characters up to the query's terminator. A key's text cannot end first, since
// its own terminator differs from any character of the query, and the comparison stops
// at the first difference, as strncmp does.
int find_key(const JsonParser* p, const char* key) {
  if (key[0] == '\0') return p->key_count > 0 ? 0 : -1;
  if (p->key_count >= static_cast<int>(kPrefixEntries)) {
    const std::uint64_t* prefixes = prefixes_of(p);
    if (prefixes != nullptr) return find_by_prefix(p, prefixes, key);
  }
  for (int i = 0; i < p->key_count; ++i) {
    const char* k = p->keys[i];
    if (k[0] != key[0]) continue;
    size_t j = 1;
    while (key[j] != '\0' && k[j] == key[j]) ++j;
    if (key[j] == '\0') return i;
  }
  return -1;
}

int find_typed(const JsonParser* p, const char* key, int type) {
  int i = find_key(p, key);
  return i >= 0 && p->types[i] == type ? i : -1;
}

// A new zero-filled text of length + 1 bytes holding the span, cut at the text's end.
char* copy_span(const char* start, int length) {
  size_t size = static_cast<size_t>(length);
  size_t n = bounded_length(start, size);
  char* copy = static_cast<char*>(seams::alloc(size + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, start, n);
  if (n < size) std::memset(copy + n, 0, size - n);
  copy[size] = '\0';
  return copy;
}

// Calls convert on a terminated copy of member i's span: on the stack when it is
// short, on the heap otherwise. Gives fallback when memory runs out.
template <typename T, typename Convert>
T convert_span(const JsonParser* p, int i, T fallback, Convert convert) {
  size_t size = bounded_length(p->values[i], static_cast<size_t>(p->value_lengths[i]));
  if (size < kScratch) {
    char scratch[kScratch];
    std::memcpy(scratch, p->values[i], size);
    scratch[size] = '\0';
    return convert(scratch);
  }
  char* copy = copy_span(p->values[i], p->value_lengths[i]);
  if (copy == nullptr) return fallback;
  T result = convert(copy);
  std::free(copy);
  return result;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The plain decimal forms of a number span, converted in place by std::from_chars to
// exactly what strtol (base 10) and strtod give; false for every form where they could
// differ, which then goes to the C library on a terminated copy. n is the span's stored
// length, which a record put together by hand may run past the text's end: the digit
// loops stop at the terminator, and from_chars gets the length cut there.

// strtol's result for a span beginning with '-' or a digit: from_chars reads the same
// digits, strtol gives LONG_MIN or LONG_MAX where they overflow, and 0 for a '-' with no
// digit after it.
bool plain_integer(const char* s, size_t n, long* out) {
  if (n == 0 || (s[0] != '-' && !is_digit(s[0]))) return false;  // white space, '+'
  // Up to 18 digits cannot overflow: read here; longer runs go to from_chars.
  size_t first = s[0] == '-' ? 1 : 0;
  size_t at = first;
  size_t stop = n < first + 18 ? n : first + 18;
  unsigned long digits = 0;
  for (; at < stop; ++at) {
    unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(s[at])) - '0';
    if (digit > 9) break;  // one compare for both ends of the digits
    digits = digits * 10 + digit;
  }
  if (at == n || at - first < 18 || !is_digit(s[at])) {
    long magnitude = static_cast<long>(digits);
    *out = first == 1 ? -magnitude : magnitude;
    return true;
  }
  n = bounded_length(s, n);
  long value = 0;
  auto [end, ec] = std::from_chars(s, s + n, value);
  (void)end;
  if (ec == std::errc::result_out_of_range)
    value = s[0] == '-' ? LONG_MIN : LONG_MAX;
  else if (ec != std::errc())
    value = 0;
  *out = value;
  return true;
}

// The fast conversions hold only where strtod reads '.' as the decimal point and rounds
// to nearest, and a program may change either at any time (setlocale, uselocale,
// fesetround; the toolkit itself never does), so both are tested at every call, with
// tests cheaper than the calls they replace: the decimal point is the current locale's
// own string, as nl_langinfo gives it without copying, and the rounding mode is read
// where the C library's fegetround reads it, the x87 control word on x86-64 (not the
// call itself, which costs as much as a short conversion).
bool point_is_dot() {
  const char* point = nl_langinfo(RADIXCHAR);
  return point[0] == '.' && point[1] == '\0';
}

bool rounds_to_nearest() {
#if defined(__x86_64__) && defined(__GLIBC__)
  unsigned short control;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  return (control & 0xc00) == 0;  // the rounding field: 0 is to nearest
#else
  return std::fegetround() == FE_TONEAREST;
#endif
}

// 10^k for k up to 22, all exact in a double.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A span of at most 15 digits around an optional point and no exponent: the digits as
// an integer below 2^53 and a power of ten up to 10^22 are both exact, so one division
// rounds once, to the correctly rounded value strtod gives. False for other spans.
bool short_decimal(const char* s, const char* end, bool negative, double* out) {
  // The whole digits, then those after one point: two plain loops. A run too long for
  // 64 bits wraps, but is then over 15 digits and refused all the same.
  const char* at = s;
  std::uint64_t digits = 0;
  while (at < end && is_digit(*at)) digits = digits * 10 + static_cast<std::uint64_t>(*at++ - '0');
  std::ptrdiff_t count = at - s;
  std::ptrdiff_t after_point = 0;
  if (at < end && *at == '.') {
    const char* fraction = ++at;
    while (at < end && is_digit(*at))
      digits = digits * 10 + static_cast<std::uint64_t>(*at++ - '0');
    after_point = at - fraction;
  }
  if (count + after_point > 15) return false;
  if (at < end && (*at == 'e' || *at == 'E' || *at == 'x' || *at == 'X')) return false;
  double value = static_cast<double>(digits);
  if (after_point > 0) value /= kExactPowers[after_point];
  *out = negative ? -value : value;
  return true;
}

// strtod's result for a decimal span: '-' or a digit first (so no '+', infinity or NaN),
// nothing hexadecimal, no overflow or underflow, the C decimal point and rounding to
// nearest, where both conversions give the one correctly rounded value.
bool plain_number(const char* s, size_t n, double* out) {
  size_t first = n > 0 && s[0] == '-' ? 1 : 0;
  if (first >= n || !is_digit(s[first])) return false;
  if (!rounds_to_nearest() || !point_is_dot()) return false;
  if (short_decimal(s + first, s + n, first == 1, out)) return true;
  n = bounded_length(s, n);
  double value = 0;
  auto [end, ec] = std::from_chars(s, s + n, value);
  if (ec != std::errc()) return false;
  if (end < s + n && (*end == 'x' || *end == 'X')) return false;  // strtod reads hex on
  *out = value;
  return true;
}

// Number member i as get_integer gives it: the low 32 bits of the 64-bit conversion;
// through uint32_t the narrowing is modular.
int integer_at(const JsonParser* p, int i) {
  long wide = 0;
  const char* span = p->values[i];
  if (!plain_integer(span, static_cast<size_t>(p->value_lengths[i]), &wide))
    wide = convert_span(p, i, 0L, [](const char* s) { return std::strtol(s, nullptr, 10); });
  return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::int64_t>(wide)));
}

}  // namespace

int json_parse(JsonParser* p, const char* text) {
  return parse_copy(p, text, std::strlen(text));
}

void clean_json_parser(JsonParser* p) {
  give_block(head_of(p));
}

int key_counter(const char* text) {
  Scanner s(text, text_length(text));
  return count_members(s);
}

int skip_object(const char* text) {
  Scanner s(text, text_length(text));
  return clamp_offset(object_end(s, 0));
}

int skip_array(const char* text) {
  Scanner s(text, text_length(text));
  return clamp_offset(array_end(s, 0));
}

int parse_key(JsonParser* p, int index, const char* text) {
  return key_step(p, index, text);
}

int parse_val(JsonParser* p, int index, const char* text) {
  return value_step(p, index, text);
}

int parse_error(JsonParser* p) {
  give_block(head_of(p));
  return -1;
}

char* key_index(const JsonParser* p, int index) {
  if (!in_table(p, index)) return nullptr;
  return copy_span(p->keys[index], p->key_lengths[index]);
}

char* get_index(const JsonParser* p, int index) {
  if (!in_table(p, index)) return nullptr;
  return copy_span(p->values[index], p->value_lengths[index]);
}

int get_pos(const JsonParser* p, const char* key) {
  return find_key(p, key);
}

int search_index(const JsonParser* p, const char* key) {
  return find_key(p, key);
}

int get_type(const JsonParser* p, const char* key) {
  int i = find_key(p, key);
  return i < 0 ? -1 : p->types[i];
}

char* get_value(const JsonParser* p, const char* key) {
  return get_index(p, find_key(p, key));
}

double get_number(const JsonParser* p, const char* key) {
  int i = find_typed(p, key, JSON_NUMBER);
  if (i < 0) return -1.0;
  double value = 0;
  const char* span = p->values[i];
  if (plain_number(span, static_cast<size_t>(p->value_lengths[i]), &value))
    return value;
  return convert_span(p, i, -1.0, [](const char* s) { return std::strtod(s, nullptr); });
}

int get_integer(const JsonParser* p, const char* key) {
  int i = find_typed(p, key, JSON_NUMBER);
  return i < 0 ? -1 : integer_at(p, i);
}

int find_integer(const JsonParser* p, const char* key, int* value) {
  int i = find_typed(p, key, JSON_NUMBER);
  if (i < 0) return 0;
  *value = integer_at(p, i);
  return 1;
}

int get_boolean(const JsonParser* p, const char* key) {
  int i = find_typed(p, key, JSON_BOOLEAN);
  return i >= 0 && p->values[i][0] == 't' ? 1 : 0;
}

char* get_array(const JsonParser* p, const char* key) {
  return get_index(p, find_typed(p, key, JSON_ARRAY));
}

// The span is parsed straight from the record's copy into the new record's own copy,
// which is what parsing a terminated copy of it would give.
JsonParser* get_object(const JsonParser* p, const char* key) {
  int i = find_typed(p, key, JSON_OBJECT);
  if (i < 0) return nullptr;
  auto* nested = static_cast<JsonParser*>(seams::alloc(sizeof(JsonParser)));
  if (nested == nullptr) return nullptr;
  size_t len = bounded_length(p->values[i], static_cast<size_t>(p->value_lengths[i]));
  if (parse_copy(nested, p->values[i], len) != 0) {
    std::free(nested);
    return nullptr;
  }
  return nested;
}

}  // namespace qf
