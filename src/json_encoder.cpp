// json_encoder: builds the text of one JSON object from fragments appended in order.
//
// Each fragment is one heap block: the node, with its text stored right after it, so a
// member costs one allocation; a typed add composes its fragment straight into that
// text, sized exactly. The text is still the node's own heap copy, released with it.
// The running `length` sizes json_encode's result; when some fragments were not counted
// (add_node) or lost their text (delete_node), the writer notices that the text does not
// fit and sizes it from the fragments instead, so it never writes past its block.
// When memory runs out an add appends nothing and json_encode gives null.
#include "json_encoder.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "str.h"

namespace qf {

namespace {

constexpr size_t kNoFit = std::numeric_limits<size_t>::max();
constexpr char kKeyOpen = '"';
constexpr char kKeyClose[] = "\": ";  // closing quote of the key, colon, space
constexpr size_t kKeyCloseLen = sizeof kKeyClose - 1;

const char* node_text(const JsonEncoderNode* node) {
  return node->text != nullptr ? node->text : "";  // delete_node leaves no text
}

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
    size += std::strlen(node_text(n)) + (n == e.first ? 0 : 2);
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
    const char* text = node_text(n);
    size_t len = std::strlen(text);
    size_t sep = n == e.first ? 0 : 2;
    if (len + sep > static_cast<size_t>(last - out)) return kNoFit;
    if (sep != 0) {
      out[0] = ',';
      out[1] = ' ';
      out += 2;
    }
    std::memcpy(out, text, len);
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

// A new, unlinked node with room for a text of `length` characters and a terminator
// right after it; node->text points there. Null when memory runs out.
JsonEncoderNode* new_node(size_t length) {
  void* block = std::malloc(sizeof(JsonEncoderNode) + length + 1);
  if (block == nullptr) return nullptr;
  auto* node = static_cast<JsonEncoderNode*>(block);
  node->text = static_cast<char*>(block) + sizeof(JsonEncoderNode);
  return node;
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
JsonEncoderNode* copy_node(const char* text, size_t length) {
  JsonEncoderNode* node = new_node(length);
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
  JsonEncoderNode* node = new_node(length);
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
  JsonEncoderNode* node = copy_node(text, std::strlen(text));
  if (node != nullptr) append(e, node);
}

// The text shares the node's block, so it goes back to the heap with the node; from
// now on the fragment has no text.
void delete_node(JsonEncoderNode* node) {
  node->text = nullptr;
}

void add_value(JsonEncoder* e, const char* fragment) {
  size_t len = std::strlen(fragment);
  JsonEncoderNode* node = copy_node(fragment, len);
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

// The nested text goes straight into the fragment's text, after the key.
void add_object(JsonEncoder* e, const char* key, JsonEncoder nested) {
  size_t key_len = std::strlen(key);
  size_t prefix = 1 + key_len + kKeyCloseLen;
  size_t length = 0;
  JsonEncoderNode* node = nullptr;
  char* text = object_text(nested, prefix, &length, [&node](size_t bytes) {
    std::free(node);
    node = new_node(bytes - 1);
    return node != nullptr ? node->text : nullptr;
  });
  if (text == nullptr) return;
  write_key(text, key, key_len);
  append_counted(e, node, length);
}

char* json_encode(const JsonEncoder* e) {
  size_t length = 0;
  char* block = nullptr;
  return object_text(*e, 0, &length, [&block](size_t bytes) {
    std::free(block);
    block = static_cast<char*>(std::malloc(bytes));
    return block;
  });
}

void clean_json_encoder(JsonEncoder* e) {
  JsonEncoderNode* node = e->first;
  while (node != nullptr) {
    JsonEncoderNode* next = node->next;
    std::free(node);  // its text lives in the same block
    node = next;
  }
  ini_encoder(e);
}

}  // namespace qf
