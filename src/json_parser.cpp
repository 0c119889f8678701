// json_parser: reads flat JSON object text into spans of a private copy, and the typed
// lookups on them.
//
// A parse is a counting pre-pass (key_counter) that sizes the five member tables, then
// one scan of the copy that fills them: the copy and the five tables are the six blocks
// of a parse. Nothing is converted while parsing; the lookups copy, convert or parse a
// span again on demand.
//
// The pre-pass knows nothing of quoted text, so on some texts it counts more members
// than the scan finds (a ',' inside a key or string) or fewer (a brace inside a string,
// members with no ',' between them, arrays holding arrays). The scan never trusts it:
// when it is about to store a member at index key_count it doubles the five tables
// (and key_count with them) before storing, and when it is done key_count is trimmed to
// the members it stored. So nothing is stored at or beyond key_count, every entry below
// it is set, no member is lost, and only a text on which the pre-pass undercounts costs
// more than six allocations. Texts in the writer's layout count exactly.
//
// Every step is bounded by the end of its text: a span that stops at the end never
// moves the scan past the terminator. Nested objects are skipped with a depth counter,
// so no nesting depth can exhaust the stack. Texts longer than INT_MAX - 2 bytes are refused,
// since lengths and offsets are ints. When memory runs out, a parse is refused and a
// lookup gives its not-found value.
#include "json_parser.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The sets of characters that the steps look for; each is one bit mask per block.
enum Set : int {
  kKeyOrComma,    // " , }       the pre-pass while a key is expected
  kAfterKey,      // , { [ }     the pre-pass after a key
  kBraces,        // { }         skipping an object
  kCloseBracket,  // ]           skipping an array
  kScanned,       // " : }       the scan at the top level
  kQuote,         // "           the end of a key or a string
  kNumberEnd,     // space , }   the end of a number
  kSets
};
constexpr size_t kBlock = 64;
constexpr size_t kKeptBlocks = 64;  // masks kept for the scan after the pre-pass: 4 KB of text

struct BlockMasks {
  std::uint64_t of[kSets];
};

// The characters that mean something, in the order of their masks below.
enum Char : int {
  kCharQuote,
  kCharComma,
  kCharColon,
  kCharSpace,
  kCharOpenBrace,
  kCharCloseBrace,
  kCharOpenBracket,
  kCharCloseBracket
};
constexpr int kChars = 8;
constexpr char kCharOf[kChars] = {'"', ',', ':', ' ', '{', '}', '[', ']'};

// One bit mask per character of kCharOf for a 64-character block.
#if defined(__SSE2__)
void char_masks_sse2(const char* chunk, std::uint64_t* m) {
  __m128i lanes[4];
  for (int k = 0; k < 4; ++k)
    lanes[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 16 * k));
  for (int c = 0; c < kChars; ++c) {
    __m128i wanted = _mm_set1_epi8(kCharOf[c]);
    std::uint64_t bits = 0;
    for (int k = 0; k < 4; ++k)
      bits |= static_cast<std::uint64_t>(
                  static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(lanes[k], wanted))))
              << (16 * k);
    m[c] = bits;
  }
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QF_JSON_AVX2 1
__attribute__((target("avx2"))) void char_masks_avx2(const char* chunk, std::uint64_t* m) {
  __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk));
  __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk + 32));
  for (int c = 0; c < kChars; ++c) {
    __m256i wanted = _mm256_set1_epi8(kCharOf[c]);
    auto lo = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
    auto hi = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
    m[c] = static_cast<std::uint64_t>(lo) | (static_cast<std::uint64_t>(hi) << 32);
  }
}

bool have_avx2() {
  __builtin_cpu_init();  // this runs as a static initializer, maybe before libgcc's own
  return __builtin_cpu_supports("avx2");
}
// Zero (no AVX2) until initialized, so a parse from an earlier static initializer is
// still right.
const bool kHaveAvx2 = have_avx2();
#endif

#if !defined(__SSE2__)
void char_masks_bytes(const char* chunk, std::uint64_t* m) {
  for (int c = 0; c < kChars; ++c) m[c] = 0;
  for (unsigned i = 0; i < kBlock; ++i)
    for (int c = 0; c < kChars; ++c)
      if (chunk[i] == kCharOf[c]) m[c] |= std::uint64_t{1} << i;
}
#endif

// The sets' masks of a 64-character block.
void classify(const char* chunk, BlockMasks* out) {
  std::uint64_t m[kChars];
#if defined(QF_JSON_AVX2)
  if (kHaveAvx2)
    char_masks_avx2(chunk, m);
  else
    char_masks_sse2(chunk, m);
#elif defined(__SSE2__)
  char_masks_sse2(chunk, m);
#else
  char_masks_bytes(chunk, m);
#endif
  out->of[kKeyOrComma] = m[kCharQuote] | m[kCharComma] | m[kCharCloseBrace];
  out->of[kAfterKey] = m[kCharComma] | m[kCharOpenBrace] | m[kCharOpenBracket] | m[kCharCloseBrace];
  out->of[kBraces] = m[kCharOpenBrace] | m[kCharCloseBrace];
  out->of[kCloseBracket] = m[kCharCloseBracket];
  out->of[kScanned] = m[kCharQuote] | m[kCharColon] | m[kCharCloseBrace];
  out->of[kQuote] = m[kCharQuote];
  out->of[kNumberEnd] = m[kCharSpace] | m[kCharComma] | m[kCharCloseBrace];
}

// The text [begin, end) seen 64 characters at a time as one bit mask per set, so that
// finding the next character of a set is a shift and a count of trailing zeros instead
// of a walk. A block is classified when a search first reaches it, and the first
// kKeptBlocks blocks are kept, so that the scan after the pre-pass reuses them. Nothing
// at or past end is read: the last, short block is classified from a zero-padded copy.
class Scanner {
 public:
  Scanner(const char* begin, const char* end)
      : begin_(begin), length_(static_cast<size_t>(end - begin)) {}
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  const char* end() const { return begin_ + length_; }

  // The first character at or after `at` that belongs to set S, or end().
  template <Set S>
  const char* find(const char* at) {
    size_t pos = static_cast<size_t>(at - begin_);
    while (pos < length_) {
      size_t block = pos / kBlock;
      if (block != block_) load(block);
      std::uint64_t hits = masks_->of[S] >> (pos % kBlock);
      if (hits != 0) return begin_ + pos + static_cast<size_t>(__builtin_ctzll(hits));
      pos = (block + 1) * kBlock;
    }
    return end();
  }

 private:
  void load(size_t block) {
    block_ = block;
    if (block < kept_) {
      masks_ = &kept_masks_[block];
      return;
    }
    BlockMasks* out = &current_;
    if (block == kept_ && block < kKeptBlocks) out = &kept_masks_[kept_++];
    const char* chunk = begin_ + block * kBlock;
    size_t left = length_ - block * kBlock;
    if (left < kBlock) {
      alignas(32) char padded[kBlock] = {};
      std::memcpy(padded, chunk, left);
      classify(padded, out);
    } else {
      classify(chunk, out);
    }
    masks_ = out;
  }

  const char* begin_;
  size_t length_;
  size_t block_ = SIZE_MAX;
  const BlockMasks* masks_ = nullptr;
  BlockMasks current_;
  size_t kept_ = 0;
  BlockMasks kept_masks_[kKeptBlocks];
};

// The closing '}' of the object opened at open[0], or the end: braces are balanced and
// nothing else counts. A depth counter instead of recursion bounds the stack.
const char* object_end(Scanner& s, const char* open) {
  size_t depth = 0;
  for (const char* at = open + 1;; ++at) {
    at = s.find<kBraces>(at);
    if (at == s.end()) return at;
    if (*at == '{')
      ++depth;
    else if (depth-- == 0)
      return at;
  }
}

// The first ']' after open[0], or the end.
const char* array_end(Scanner& s, const char* open) {
  return s.find<kCloseBracket>(open + 1);
}

const char* text_end(const char* text) {
  return text + std::strlen(text);
}

// Up to `wanted` characters of text, fewer when the terminator comes sooner.
size_t bounded_length(const char* text, size_t wanted) {
  return strnlen(text, wanted);
}

// ---------------------------------------------------------------------------
// The tables

bool in_table(const JsonParser* p, int index) {
  return index >= 0 && index < p->key_count;
}

void release_tables(JsonParser* p) {
  std::free(p->keys);
  std::free(p->key_lengths);
  std::free(p->values);
  std::free(p->value_lengths);
  std::free(p->types);
  std::free(p->json);
}

template <typename T>
bool alloc_table(T** table, size_t entries) {
  *table = static_cast<T*>(std::malloc(entries * sizeof(T)));
  return *table != nullptr;
}

template <typename T>
bool grow_table(T** table, size_t entries) {
  T* grown = static_cast<T*>(std::realloc(*table, entries * sizeof(T)));
  if (grown == nullptr) return false;
  *table = grown;
  return true;
}

// The five tables with `entries` entries each (at least one, so that a null block
// always means memory ran out), allocated in the order keys, key_lengths, values,
// value_lengths, types. On failure the blocks already had are released.
bool alloc_tables(JsonParser* p, size_t entries) {
  p->keys = nullptr;
  p->key_lengths = nullptr;
  p->values = nullptr;
  p->value_lengths = nullptr;
  p->types = nullptr;
  if (entries == 0) entries = 1;
  if (alloc_table(&p->keys, entries) && alloc_table(&p->key_lengths, entries) &&
      alloc_table(&p->values, entries) && alloc_table(&p->value_lengths, entries) &&
      alloc_table(&p->types, entries))
    return true;
  std::free(p->keys);
  std::free(p->key_lengths);
  std::free(p->values);
  std::free(p->value_lengths);
  std::free(p->types);
  return false;
}

// Doubles the tables when the scan finds more members than the pre-pass counted.
bool grow_tables(JsonParser* p) {
  if (p->key_count > INT_MAX / 2) return false;
  int entries = p->key_count < 1 ? 1 : p->key_count * 2;
  size_t n = static_cast<size_t>(entries);
  if (!grow_table(&p->keys, n) || !grow_table(&p->key_lengths, n) || !grow_table(&p->values, n) ||
      !grow_table(&p->value_lengths, n) || !grow_table(&p->types, n))
    return false;
  p->key_count = entries;
  return true;
}

// ---------------------------------------------------------------------------
// The steps, on a scanner over their text

// The pre-pass: at the start and after each ',' it meets, it counts the first double
// quote that follows; after a key it jumps over nested objects and arrays. It ends at
// a top-level '}' or at the end of the text.
int count_members(Scanner& s, const char* text) {
  if (text == s.end() || *text == '}') return 0;
  int count = 0;
  bool want_key = true;
  const char* at = text;
  for (;;) {
    at = want_key ? s.find<kKeyOrComma>(at) : s.find<kAfterKey>(at);
    if (at == s.end() || *at == '}') return count;
    if (*at == '"') {
      if (count < INT_MAX) ++count;
      want_key = false;
    } else if (*at == ',') {
      want_key = true;
    } else if (*at == '{') {
      at = object_end(s, at);
    } else {
      at = array_end(s, at);
    }
    if (at == s.end()) return count;
    ++at;
  }
}

// parse_key, text at the key's opening double quote.
[[gnu::always_inline]] inline int key_at(JsonParser* p, int index, Scanner& s, const char* text) {
  if (!in_table(p, index)) return -1;
  const char* close = s.find<kQuote>(text + 1);
  if (close == s.end()) return -1;
  size_t n = static_cast<size_t>(close - (text + 1));
  if (n > kMaxText) return -1;
  p->keys[index] = text + 1;
  p->key_lengths[index] = static_cast<int>(n);
  return static_cast<int>(n) + 1;
}

// Where a closing ']' or '}' is missing, the span runs to the end and stops there.
size_t closed_span(const Scanner& s, const char* open, const char* close) {
  return static_cast<size_t>(close - open) + (close == s.end() ? 0 : 1);
}

// parse_val, text at the value's first character.
[[gnu::always_inline]] inline int value_at(JsonParser* p, int index, Scanner& s, const char* text) {
  if (!in_table(p, index) || text == s.end()) return -1;
  const char* start = text;
  size_t length = 0;
  int type = JSON_NUMBER;
  switch (*text) {
    case '"': {
      const char* close = s.find<kQuote>(text + 1);
      if (close == s.end()) return -1;
      start = text + 1;
      length = static_cast<size_t>(close - start);
      type = JSON_STRING;
      break;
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
      const char* stop = s.find<kNumberEnd>(text + 1);
      if (stop == s.end()) return -1;
      length = static_cast<size_t>(stop - text);
      break;
    }
    case 't':
    case 'f': {
      size_t wanted = *text == 't' ? 4 : 5;
      size_t left = static_cast<size_t>(s.end() - text);
      length = left < wanted ? left : wanted;
      type = JSON_BOOLEAN;
      break;
    }
    case '[':
      length = closed_span(s, text, array_end(s, text));
      type = JSON_ARRAY;
      break;
    case '{':
      length = closed_span(s, text, object_end(s, text));
      type = JSON_OBJECT;
      break;
    default:
      return -1;
  }
  if (length > kMaxText) return -1;
  p->values[index] = start;
  p->value_lengths[index] = static_cast<int>(length);
  p->types[index] = type;
  return static_cast<int>(length) + 1;
}

// The scan of json_parse over the copy of `len` characters. It jumps to the next
// double quote, ':' or '}', since every other top-level character is ignored. Gives the
// number of members stored, or -1 when the text is refused.
int scan(JsonParser* p, Scanner& s, size_t len) {
  const char* json = p->json;
  size_t at = 0;  // the next position the scan visits
  int index = 0;
  bool want_key = true;
  for (;;) {
    // In the writer's layout the next meaningful character is usually the one the scan
    // resumes at: a key's double quote after a value, the ':' after a key.
    const char* c = json + at;
    if (*c != '"' && *c != ':' && *c != '}') c = s.find<kScanned>(c);
    if (c == s.end() || *c == '}') break;
    if (*c == '"') {
      if (index == p->key_count && !grow_tables(p)) return -1;
      int r = key_at(p, index, s, c);
      if (r < 0) return -1;
      want_key = false;
      at = static_cast<size_t>(c - json) + static_cast<size_t>(r) + 1;
    } else {
      if (want_key) return -1;
      const char* v = c + 1;
      while (*v == ' ') ++v;  // the copy's terminator stops it
      int r = value_at(p, index, s, v);
      if (r < 0) return -1;
      ++index;
      want_key = true;
      at = static_cast<size_t>(v - json) + static_cast<size_t>(r) + 1;
    }
    if (at >= len) break;
  }
  return want_key ? index : -1;
}

// json_parse on the first `len` characters of text, which need not be terminated.
int parse_copy(JsonParser* p, const char* text, size_t len) {
  if (len > kMaxText) return -1;
  char* json = static_cast<char*>(std::malloc(len + 1));
  if (json == nullptr) return -1;
  std::memcpy(json, text, len);
  json[len] = '\0';
  Scanner s(json, json + len);
  int count = count_members(s, json);
  if (!alloc_tables(p, static_cast<size_t>(count))) {
    std::free(json);
    return -1;
  }
  p->json = json;
  p->key_count = count;
  if (len == 0 || json[0] == '}') return 0;
  int stored = scan(p, s, len);
  if (stored < 0) return parse_error(p);
  p->key_count = stored;
  return 0;
}

// ---------------------------------------------------------------------------
// Lookups

// The member that a key query finds: the first whose key begins with the query.
// A key is always followed by its closing double quote, so its first character can be
// read before strncmp is called; with an empty query member 0 matches.
int find_key(const JsonParser* p, const char* key) {
  size_t n = std::strlen(key);
  if (n == 0) return p->key_count > 0 ? 0 : -1;
  for (int i = 0; i < p->key_count; ++i)
    if (p->keys[i][0] == key[0] && std::strncmp(p->keys[i], key, n) == 0) return i;
  return -1;
}

int find_typed(const JsonParser* p, const char* key, int type) {
  int i = find_key(p, key);
  return i >= 0 && p->types[i] == type ? i : -1;
}

// A new zero-filled text of length + 1 bytes holding the span, cut at the text's end.
char* copy_span(const char* start, int length) {
  size_t size = static_cast<size_t>(length);
  char* copy = static_cast<char*>(std::calloc(size + 1, 1));
  if (copy != nullptr) std::memcpy(copy, start, bounded_length(start, size));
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

}  // namespace

int json_parse(JsonParser* p, const char* text) {
  return parse_copy(p, text, std::strlen(text));
}

void clean_json_parser(JsonParser* p) {
  release_tables(p);
}

int key_counter(const char* text) {
  Scanner s(text, text_end(text));
  return count_members(s, text);
}

int skip_object(const char* text) {
  Scanner s(text, text_end(text));
  return clamp_offset(static_cast<size_t>(object_end(s, text) - text));
}

int skip_array(const char* text) {
  Scanner s(text, text_end(text));
  return clamp_offset(static_cast<size_t>(array_end(s, text) - text));
}

int parse_key(JsonParser* p, int index, const char* text) {
  Scanner s(text, text_end(text));
  return key_at(p, index, s, text);
}

int parse_val(JsonParser* p, int index, const char* text) {
  Scanner s(text, text_end(text));
  return value_at(p, index, s, text);
}

int parse_error(JsonParser* p) {
  release_tables(p);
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
  return convert_span(p, i, -1.0, [](const char* s) { return std::strtod(s, nullptr); });
}

// The low 32 bits of the 64-bit conversion; through uint32_t the narrowing is modular.
int get_integer(const JsonParser* p, const char* key) {
  int i = find_typed(p, key, JSON_NUMBER);
  if (i < 0) return -1;
  return convert_span(p, i, -1, [](const char* s) {
    auto wide = static_cast<std::int64_t>(std::strtol(s, nullptr, 10));
    return static_cast<int>(static_cast<std::uint32_t>(wide));
  });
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
  auto* nested = static_cast<JsonParser*>(std::malloc(sizeof(JsonParser)));
  if (nested == nullptr) return nullptr;
  size_t len = bounded_length(p->values[i], static_cast<size_t>(p->value_lengths[i]));
  if (parse_copy(nested, p->values[i], len) != 0) {
    std::free(nested);
    return nullptr;
  }
  return nested;
}

}  // namespace qf
