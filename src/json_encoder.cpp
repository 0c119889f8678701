// json_encoder: builds the text of one JSON object from fragments appended in order.
//
// The fragments of an encoder live in chunks: heap blocks that each hold, one after the
// other, nodes appended in a row and their texts, so that a reply of ten members costs
// one allocation for its fragments and one for its text, not one per member. Released
// chunks are kept per thread for the next encoders (nested ones included), so a steady
// reply path allocates only the texts json_encode gives. A typed
// add composes its fragment straight into its place, sized exactly. Each node is
// preceded by a small head naming its chunk and its text's length, so that json_encode
// copies texts without measuring them again; the text is still the node's own copy,
// released with its chunk. The chunks of an encoder are chained from its last one back,
// so clean_json_encoder releases them without walking the nodes.
// The running `length` sizes json_encode's result; when some fragments were not counted
// (add_node) or lost their text (delete_node), the writer notices that the text does not
// fit and sizes it from the fragments instead, so it never writes past its block.
// When memory runs out an add appends nothing and json_encode gives null.
#include "json_encoder.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "str.h"
#include "internal/json_fragment.h"
#include "internal/seams.h"

namespace qf {

namespace {

constexpr size_t kNoFit = std::numeric_limits<size_t>::max();
constexpr char kKeyOpen = '"';
constexpr char kKeyClose[] = "\": ";  // closing quote of the key, colon, space
constexpr size_t kKeyCloseLen = sizeof kKeyClose - 1;

using json_fragment::copy_bytes;

// ---------------------------------------------------------------------------
// Chunks and nodes

struct Chunk {
  char* next;        // where the next node goes
  char* end;         // the end of the room for nodes
  size_t capacity;   // bytes of the block, this record included
  Chunk* previous;   // the encoder's chunk before this one, or null
};

using NodeHead = json_fragment::Head;  // its chunk is a Chunk

// Every chunk and every object text ends with this many bytes that no node and no text
// uses, so that the object text is copied 16 bytes at a time, reading and writing past
// a fragment's end but never past its block.
constexpr size_t kSpill = 32;

constexpr size_t kFirstChunk = 1024;  // a typical reply's fragments in one block
constexpr size_t kLargestChunk = 16384;

// Released chunks wait here for the next encoders of the thread, so that a reply and
// the nested objects written for it draw on the same blocks: once a thread has written
// a reply, the next one like it allocates only its text, however deep it is. A few
// chunks of the usual sizes are kept (kCachedBytes in all), and go back to the heap
// when the thread ends; larger chunks go back at once.
constexpr size_t kCachedChunks = 8;
constexpr size_t kCachedBytes = 16384;
thread_local Chunk* t_chunks[kCachedChunks] = {};
thread_local size_t t_chunk_count = 0;
thread_local size_t t_chunk_bytes = 0;
thread_local bool t_chunks_closed = false;  // the thread is ending: keep nothing more
// Beside them, one chunk of the first size, the one a usual reply takes and gives back:
// taken and given without a search.
thread_local Chunk* t_spare = nullptr;

struct ChunkRelease {
  bool armed = false;
  ~ChunkRelease() {
    std::free(t_spare);
    t_spare = nullptr;
    for (size_t i = 0; i < t_chunk_count; ++i) std::free(t_chunks[i]);
    t_chunk_count = 0;
    t_chunk_bytes = 0;
    t_chunks_closed = true;
  }
};
thread_local ChunkRelease t_chunk_release;

// A kept chunk of at least `need` bytes: the spare when it is large enough, else the
// largest there is, or null.
Chunk* take_cached(size_t need) {
  if (Chunk* spare = t_spare; spare != nullptr && spare->capacity >= need) {
    t_spare = nullptr;
    return spare;
  }
  size_t best = kCachedChunks;
  for (size_t i = 0; i < t_chunk_count; ++i)
    if (t_chunks[i]->capacity >= need &&
        (best == kCachedChunks || t_chunks[i]->capacity > t_chunks[best]->capacity))
      best = i;
  if (best == kCachedChunks) return nullptr;
  Chunk* chunk = t_chunks[best];
  t_chunks[best] = t_chunks[--t_chunk_count];
  t_chunk_bytes -= chunk->capacity;
  return chunk;
}

// A chunk no node uses any more: kept for the thread's next encoders, or freed.
void give_chunk(Chunk* chunk) {
  if (chunk == nullptr) return;
  if (t_spare == nullptr && chunk->capacity == kFirstChunk && !t_chunks_closed) {
    t_chunk_release.armed = true;  // registers the release at thread end, once
    t_spare = chunk;
    return;
  }
  if (!t_chunks_closed && t_chunk_count < kCachedChunks &&
      t_chunk_bytes + chunk->capacity <= kCachedBytes) {
    t_chunk_release.armed = true;  // registers the release at thread end, once
    t_chunks[t_chunk_count++] = chunk;
    t_chunk_bytes += chunk->capacity;
    return;
  }
  std::free(chunk);
}

using json_fragment::aligned;
using json_fragment::head_of;
using json_fragment::own_text;

// The fragment's text, at the length kept for its own.
std::string_view fragment(const JsonEncoderNode* node) {
  return json_fragment::text_of(node);
}

// The chunk for a node of `need` bytes when the last one is full (or e has none yet): a
// kept chunk, or a new one larger than the one before. Null when memory runs out.
[[gnu::noinline]] Chunk* next_chunk(Chunk* last, size_t need) {
  // A kept chunk is handed out as an allocation: the failure seams see the same
  // requests for memory whether the thread had one or not.
  if (seams::refuse_allocation()) return nullptr;
  size_t least = aligned(sizeof(Chunk)) + need + kSpill;
  Chunk* chunk = take_cached(least);
  if (chunk == nullptr) {
    size_t capacity = last == nullptr ? kFirstChunk : last->capacity * 2;
    if (capacity > kLargestChunk) capacity = kLargestChunk;
    if (capacity < least) capacity = least;
    void* block = std::malloc(capacity);
    if (block == nullptr) return nullptr;
    chunk = static_cast<Chunk*>(block);
    chunk->end = static_cast<char*>(block) + capacity - kSpill;
    chunk->capacity = capacity;
  }
  chunk->next = reinterpret_cast<char*>(chunk) + aligned(sizeof(Chunk));
  chunk->previous = last;
  return chunk;
}

// A new, unlinked node of e with room for a text of `length` characters and a
// terminator right after it; node->text points there. It goes in the chunk of e's last
// node when there is room, else in a new chunk. Null when memory runs out.
[[gnu::always_inline]] inline JsonEncoderNode* new_node(JsonEncoder* e, size_t length) {
  size_t need = aligned(aligned(sizeof(NodeHead)) + sizeof(JsonEncoderNode) + length + 1);
  Chunk* chunk = e->last != nullptr ? static_cast<Chunk*>(head_of(e->last)->chunk) : nullptr;
  if (chunk == nullptr || static_cast<size_t>(chunk->end - chunk->next) < need) {
    chunk = next_chunk(chunk, need);
    if (chunk == nullptr) return nullptr;
  }
  auto* head = reinterpret_cast<NodeHead*>(chunk->next);
  chunk->next += need;
  head->chunk = chunk;
  head->length = length;
  auto* node = reinterpret_cast<JsonEncoderNode*>(reinterpret_cast<char*>(head) +
                                                  aligned(sizeof(NodeHead)));
  node->text = reinterpret_cast<char*>(node) + sizeof(JsonEncoderNode);
  return node;
}

// ---------------------------------------------------------------------------
// The object text

// The object text of e is "{}" when empty; otherwise `length` when every fragment
// was counted. A wrong guess is caught by write_object.
size_t counted_size(const JsonEncoder& e) {
  if (e.first == nullptr) return 2;
  return e.length > 0 ? static_cast<size_t>(e.length) : 0;
}

// The object text's exact size, from the fragments themselves.
size_t object_size(const JsonEncoder& e) {
  size_t size = 2;
  for (const JsonEncoderNode* n = e.first; n != nullptr; n = n->next)
    size += fragment(n).size() + (n == e.first ? 0 : 2);
  return size;
}

// Copies a node's own text of len characters 16 bytes at a time: up to 15 bytes past
// its end are read (still in its chunk, whose last kSpill bytes no node takes) and
// written (dest has kSpill bytes to spare past the text).
[[gnu::always_inline]] inline void copy_spilling(char* dest, const char* src, size_t len) {
  for (size_t i = 0; i < len; i += 16) {
    char bytes[16];
    std::memcpy(bytes, src + i, 16);
    std::memcpy(dest + i, bytes, 16);
  }
}

// Writes the object text and its terminator into dest, which has room for `room`
// characters, a terminator and kSpill bytes more. Gives the text's length, or kNoFit
// (dest then holds garbage) when it is longer than room.
size_t write_object(const JsonEncoder& e, char* dest, size_t room) {
  if (room < 2) return kNoFit;
  char* out = dest;
  char* const last = dest + room - 1;  // the closing brace's place at the latest
  *out++ = '{';
  for (const JsonEncoderNode* n = e.first; n != nullptr; n = n->next) {
    std::string_view text = fragment(n);
    size_t len = text.size();
    size_t sep = n == e.first ? 0 : 2;
    if (len + sep > static_cast<size_t>(last - out)) return kNoFit;
    if (sep != 0) {
      out[0] = ',';
      out[1] = ' ';
      out += 2;
    }
    if (text.data() == own_text(n))
      copy_spilling(out, text.data(), len);
    else
      copy_bytes(out, text.data(), len);  // a text of the caller's: no byte past it is read
    out += len;
  }
  *out++ = '}';
  *out = '\0';
  return static_cast<size_t>(out - dest);
}

// Writes e's object text at offset prefix of a text area that make(bytes) provides
// (make drops any area it gave before), sized from `length` and, when some fragment was
// not counted, again from the fragments. Gives the area, or null when memory runs out;
// *total gets prefix + the object text's length.
template <typename Make>
char* object_text(const JsonEncoder& e, size_t prefix, size_t* total, Make make) {
  size_t room = counted_size(e);
  for (int attempt = 0; attempt < 2; ++attempt) {
    char* area = make(prefix + room + 1);
    if (area == nullptr) return nullptr;
    size_t written = write_object(e, area + prefix, room);
    if (written != kNoFit) {
      *total = prefix + written;
      return area;
    }
    room = object_size(e);  // some fragment was not counted: size from the fragments
  }
  return nullptr;  // not reached: object_size always fits
}

// Adds a counted fragment's share to length; wraps instead of overflowing.
void count_fragment(JsonEncoder* e, size_t fragment_length) {
  unsigned sum = static_cast<unsigned>(e->length) + static_cast<unsigned>(fragment_length + 2);
  e->length = static_cast<int>(sum);
}

void append(JsonEncoder* e, JsonEncoderNode* node) {
  node->previous = e->last;
  node->next = nullptr;
  if (e->first == nullptr)
    e->first = node;
  else
    e->last->next = node;
  e->last = node;
}

void append_counted(JsonEncoder* e, JsonEncoderNode* node, size_t length) {
  append(e, node);
  count_fragment(e, length);
}

// A node holding a copy of text; null when memory runs out.
JsonEncoderNode* copy_node(JsonEncoder* e, const char* text, size_t length) {
  JsonEncoderNode* node = new_node(e, length);
  if (node != nullptr) std::memcpy(node->text, text, length + 1);
  return node;
}

// The length of a key: most are a few characters, counted here for less than a call.
[[gnu::always_inline]] inline size_t key_length(const char* key) {
  constexpr size_t kCounted = 16;
  size_t n = 0;
  while (n < kCounted && key[n] != '\0') ++n;
  return n < kCounted ? n : kCounted + std::strlen(key + kCounted);
}

// Writes "\"key\": " at dest; gives the position after it. Inline: a call costs as much
// as the few bytes of a usual key.
[[gnu::always_inline]] inline char* write_key(char* dest, const char* key, size_t key_len) {
  *dest++ = kKeyOpen;
  copy_bytes(dest, key, key_len);
  dest += key_len;
  std::memcpy(dest, kKeyClose, kKeyCloseLen);
  return dest + kKeyCloseLen;
}

// Appends the fragment "\"key\": value", or "\"key\": \"value\"" when quoted.
[[gnu::always_inline]] inline void add_member(JsonEncoder* e, const char* key, const char* value,
                                              size_t value_len, bool quoted) {
  size_t key_len = key_length(key);
  size_t quotes = quoted ? 2 : 0;
  size_t length = 1 + key_len + kKeyCloseLen + quotes + value_len;
  JsonEncoderNode* node = new_node(e, length);
  if (node == nullptr) return;
  char* out = write_key(node->text, key, key_len);
  if (quoted) *out++ = '"';
  copy_bytes(out, value, value_len);
  out += value_len;
  if (quoted) *out++ = '"';
  *out = '\0';
  append_counted(e, node, length);
}

// Nearest single-precision value, without the undefined behaviour of a cast out of
// range: beyond the largest float, IEEE rounding gives it or an infinity.
float narrow_to_float(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();  // 0x1.fffffep127
  constexpr double kRoundsToInf = 0x1.ffffffp127;  // halfway to 2^128, ties go to infinity
  constexpr float kInf = std::numeric_limits<float>::infinity();
  double magnitude = std::fabs(value);
  if (std::isnan(value) || magnitude <= kMax) return static_cast<float>(value);
  float narrowed = magnitude >= kRoundsToInf ? kInf : std::numeric_limits<float>::max();
  return value < 0 ? -narrowed : narrowed;
}

// How many decimal digits value has: from its bit width, ceil(bits * log10 2) or one
// less, told apart by the power of ten where the count changes.
int digit_count(unsigned value) {
  static constexpr unsigned kPowersOfTen[] = {1,      10,      100,      1000,      10000,
                                              100000, 1000000, 10000000, 100000000, 1000000000};
  value |= 1;  // the same count, and zero counts one digit
  int bits = 32 - __builtin_clz(value);
  int guess = (bits * 1233) >> 12;  // 1233 / 4096 just over log10 2
  return guess + (value >= kPowersOfTen[guess] ? 1 : 0);
}

// The decimal digits of value written at out as `count` characters, without a
// terminator; count is at least digit_count(value), and zeros fill the front when it is
// more. Two digits a step from a table, last first.
void write_counted_digits(unsigned value, size_t count, char* out) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* at = out + count;
  while (value >= 100) {
    unsigned pair = value % 100 * 2;
    value /= 100;
    at -= 2;
    at[0] = kPairs[pair];
    at[1] = kPairs[pair + 1];
  }
  if (value >= 10) {
    at -= 2;
    at[0] = kPairs[value * 2];
    at[1] = kPairs[value * 2 + 1];
  } else {
    *--at = static_cast<char>('0' + value);
  }
  while (at > out) *--at = '0';
}

// The decimal digits of value, at least `width` of them (zeros in front), written at
// out without a terminator; gives their count.
size_t write_digits(unsigned value, int width, char* out) {
  int count = digit_count(value);
  if (count < width) count = width;
  write_counted_digits(value, static_cast<size_t>(count), out);
  return static_cast<size_t>(count);
}

// ftoa's text for value with `digits` digits after the point, step by step as ftoa
// takes them (str.cpp), with the faster digit writer: the sign, the integer part, and
// the fraction scaled in double, brought back to float and cut. Gives the length, or 0
// for the forms ftoa writes otherwise (not a number, infinities, magnitudes of 2^31 and
// more), which are left to it.
size_t fixed_point(float value, int digits, char* dest) {
  constexpr float kIntLimit = 2147483648.0f;
  constexpr int kMaxDigits = 9;
  static constexpr double kPowersOfTen[kMaxDigits + 1] = {1e0, 1e1, 1e2, 1e3, 1e4,
                                                          1e5, 1e6, 1e7, 1e8, 1e9};
  if (std::isnan(value) || std::isinf(value)) return 0;
  float magnitude = std::fabs(value);
  if (magnitude >= kIntLimit) return 0;
  digits = digits < 0 ? 0 : (digits > kMaxDigits ? kMaxDigits : digits);
  char* out = dest;
  if (value < 0) *out++ = '-';
  int integer = static_cast<int>(magnitude);
  out += write_digits(static_cast<unsigned>(integer), 1, out);
  if (digits > 0) {
    *out++ = '.';
    float fraction = magnitude - static_cast<float>(integer);
    float scaled = static_cast<float>(kPowersOfTen[digits] * static_cast<double>(fraction));
    int cut = static_cast<int>(scaled);
    int limit = static_cast<int>(kPowersOfTen[digits]) - 1;
    out += write_digits(static_cast<unsigned>(cut < limit ? cut : limit), digits, out);
  }
  *out = '\0';
  return static_cast<size_t>(out - dest);
}

}  // namespace

void ini_encoder(JsonEncoder* e) {
  e->first = nullptr;
  e->last = nullptr;
  e->length = 0;
}

void add_node(JsonEncoder* e, const char* text) {
  JsonEncoderNode* node = copy_node(e, text, std::strlen(text));
  if (node != nullptr) append(e, node);
}

// The text shares the node's chunk, so it goes back to the heap with the chunk; from
// now on the fragment has no text.
void delete_node(JsonEncoderNode* node) {
  node->text = nullptr;
}

void add_value(JsonEncoder* e, const char* fragment) {
  size_t len = std::strlen(fragment);
  JsonEncoderNode* node = copy_node(e, fragment, len);
  if (node != nullptr) append_counted(e, node, len);
}

void add_string(JsonEncoder* e, const char* key, const char* value) {
  add_member(e, key, value, std::strlen(value), true);
}

void add_number(JsonEncoder* e, const char* key, int digits, double value) {
  char digits_text[32];  // ftoa writes at most 22 bytes
  size_t length = fixed_point(narrow_to_float(value), digits, digits_text);
  if (length == 0) {  // not a fixed-point form: ftoa's own
    ftoa(narrow_to_float(value), digits_text, digits);
    length = std::strlen(digits_text);
  }
  add_member(e, key, digits_text, length, false);
}

// The digits are counted first, so they are written straight into the fragment.
void add_integer(JsonEncoder* e, const char* key, int value) {
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  size_t key_len = key_length(key);
  auto digits = static_cast<size_t>(digit_count(magnitude));
  size_t length = 1 + key_len + kKeyCloseLen + (value < 0 ? 1 : 0) + digits;
  JsonEncoderNode* node = new_node(e, length);
  if (node == nullptr) return;
  char* out = write_key(node->text, key, key_len);
  if (value < 0) *out++ = '-';
  write_counted_digits(magnitude, digits, out);
  out[digits] = '\0';
  append_counted(e, node, length);
}

void add_boolean(JsonEncoder* e, const char* key, int flag) {
  if (flag != 0)
    add_member(e, key, "true", 4, false);
  else
    add_member(e, key, "false", 5, false);
}

// Written without quotes, as add_object writes its nested text, so that a reader sees
// an array and not a string.
void add_array(JsonEncoder* e, const char* key, const char* array_text) {
  add_member(e, key, array_text, std::strlen(array_text), false);
}

// The nested text goes straight into the fragment's text, after the key; its size is
// taken from the nested fragments, so the node is made once, exactly sized.
void add_object(JsonEncoder* e, const char* key, JsonEncoder nested) {
  size_t key_len = key_length(key);
  size_t prefix = 1 + key_len + kKeyCloseLen;
  size_t size = object_size(nested);
  JsonEncoderNode* node = new_node(e, prefix + size);
  if (node == nullptr) return;
  write_object(nested, write_key(node->text, key, key_len), size);
  append_counted(e, node, prefix + size);
}

char* json_encode(const JsonEncoder* e) {
  size_t length = 0;
  char* block = nullptr;
  return object_text(*e, 0, &length, [&block](size_t bytes) {
    std::free(block);
    block = static_cast<char*>(seams::alloc(bytes + kSpill));
    return block;
  });
}

// The chunks are released from the last back, through their own chain: no node is
// visited.
void clean_json_encoder(JsonEncoder* e) {
  Chunk* chunk = e->last != nullptr ? static_cast<Chunk*>(head_of(e->last)->chunk) : nullptr;
  while (chunk != nullptr) {
    Chunk* previous = chunk->previous;
    give_chunk(chunk);
    chunk = previous;
  }
  ini_encoder(e);
}

}  // namespace qf
