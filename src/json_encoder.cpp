// json_encoder: builds the text of one JSON object from fragments appended in order.
//
// The fragments of an encoder live in chunks: heap blocks that each hold, one after the
// other, nodes appended in a row and their texts, so that a reply of ten members costs
// one allocation for its fragments and one for its text, not one per member. A typed
// add composes its fragment straight into its place, sized exactly. Each node is
// preceded by a small head naming its chunk and its text's length, so that json_encode
// copies texts without measuring them again; the text is still the node's own copy,
// released with its chunk. Nodes of one chunk stand together in the chain, so
// clean_json_encoder releases a chunk once it has walked past its last node.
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
#include "internal/seams.h"

namespace qf {

namespace {

constexpr size_t kNoFit = std::numeric_limits<size_t>::max();
constexpr char kKeyOpen = '"';
constexpr char kKeyClose[] = "\": ";  // closing quote of the key, colon, space
constexpr size_t kKeyCloseLen = sizeof kKeyClose - 1;

// ---------------------------------------------------------------------------
// Chunks and nodes

struct Chunk {
  char* next;        // where the next node goes
  char* end;         // the end of the block
  size_t capacity;   // bytes of the block, this record included
};

struct NodeHead {
  Chunk* chunk;   // the chunk the node lives in
  size_t length;  // the length of the node's own text
};

constexpr size_t kFirstChunk = 1024;  // a typical reply's fragments in one block
constexpr size_t kLargestChunk = 16384;

constexpr size_t aligned(size_t bytes) {
  return (bytes + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
         alignof(std::max_align_t);
}

NodeHead* head_of(const JsonEncoderNode* node) {
  return reinterpret_cast<NodeHead*>(
      const_cast<char*>(reinterpret_cast<const char*>(node)) - aligned(sizeof(NodeHead)));
}

// The node's own text, which follows it in its chunk.
const char* own_text(const JsonEncoderNode* node) {
  return reinterpret_cast<const char*>(node) + sizeof(JsonEncoderNode);
}

// The fragment's text: its own, or none after delete_node.
std::string_view fragment(const JsonEncoderNode* node) {
  if (node->text == nullptr) return "";
  if (node->text == own_text(node)) return {node->text, head_of(node)->length};
  return node->text;
}

// A new, unlinked node of e with room for a text of `length` characters and a
// terminator right after it; node->text points there. It goes in the chunk of e's last
// node when there is room, else in a new chunk, larger than the one before. Null when
// memory runs out.
JsonEncoderNode* new_node(JsonEncoder* e, size_t length) {
  size_t need = aligned(aligned(sizeof(NodeHead)) + sizeof(JsonEncoderNode) + length + 1);
  Chunk* chunk = e->last != nullptr ? head_of(e->last)->chunk : nullptr;
  if (chunk == nullptr || static_cast<size_t>(chunk->end - chunk->next) < need) {
    size_t capacity = chunk == nullptr ? kFirstChunk : chunk->capacity * 2;
    if (capacity > kLargestChunk) capacity = kLargestChunk;
    if (capacity < aligned(sizeof(Chunk)) + need) capacity = aligned(sizeof(Chunk)) + need;
    void* block = seams::alloc(capacity);
    if (block == nullptr) return nullptr;
    chunk = static_cast<Chunk*>(block);
    chunk->next = static_cast<char*>(block) + aligned(sizeof(Chunk));
    chunk->end = static_cast<char*>(block) + capacity;
    chunk->capacity = capacity;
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

// Writes the object text and its terminator into dest, which has room for `room`
// characters and a terminator. Gives the text's length, or kNoFit (dest then holds
// garbage) when it is longer than room.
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
    std::memcpy(out, text.data(), len);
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

// Writes "\"key\": " at dest; gives the position after it.
char* write_key(char* dest, const char* key, size_t key_len) {
  *dest++ = kKeyOpen;
  std::memcpy(dest, key, key_len);
  dest += key_len;
  std::memcpy(dest, kKeyClose, kKeyCloseLen);
  return dest + kKeyCloseLen;
}

// Appends the fragment "\"key\": value", or "\"key\": \"value\"" when quoted.
void add_member(JsonEncoder* e, const char* key, const char* value, size_t value_len, bool quoted) {
  size_t key_len = std::strlen(key);
  size_t quotes = quoted ? 2 : 0;
  size_t length = 1 + key_len + kKeyCloseLen + quotes + value_len;
  JsonEncoderNode* node = new_node(e, length);
  if (node == nullptr) return;
  char* out = write_key(node->text, key, key_len);
  if (quoted) *out++ = '"';
  std::memcpy(out, value, value_len);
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
  ftoa(narrow_to_float(value), digits_text, digits);
  add_member(e, key, digits_text, std::strlen(digits_text), false);
}

void add_integer(JsonEncoder* e, const char* key, int value) {
  char digits_text[16];
  auto [end, ec] = std::to_chars(digits_text, digits_text + sizeof digits_text, value);
  (void)ec;  // an int always fits 16 characters
  add_member(e, key, digits_text, static_cast<size_t>(end - digits_text), false);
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
  size_t key_len = std::strlen(key);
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
    block = static_cast<char*>(seams::alloc(bytes));
    return block;
  });
}

// A chunk is released once the walk has left its nodes behind.
void clean_json_encoder(JsonEncoder* e) {
  Chunk* walked = nullptr;
  for (JsonEncoderNode* node = e->first; node != nullptr;) {
    JsonEncoderNode* next = node->next;
    Chunk* chunk = head_of(node)->chunk;
    if (chunk != walked) {
      std::free(walked);
      walked = chunk;
    }
    node = next;
  }
  std::free(walked);
  ini_encoder(e);
}

}  // namespace qf
