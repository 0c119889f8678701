// json_encoder: builds the text of one JSON object from fragments appended in order.
//
// Each fragment is one heap node and one heap text; a typed add composes its fragment
// straight into the node's text, sized exactly, so a member costs two allocations.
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

// A block of prefix + object text + terminator, the object text written at offset
// prefix; *total gets prefix + the object text's length. Null when memory runs out.
char* object_block(const JsonEncoder& e, size_t prefix, size_t* total) {
  size_t room = counted_size(e);
  for (int attempt = 0; attempt < 2; ++attempt) {
    char* block = static_cast<char*>(std::malloc(prefix + room + 1));
    if (block == nullptr) return nullptr;
    size_t written = write_object(e, block + prefix, room);
    if (written != kNoFit) {
      *total = prefix + written;
      return block;
    }
    std::free(block);
    room = object_size(e);  // some fragment was not counted: size from the fragments
  }
  return nullptr;  // not reached: object_size always fits
}

// Adds a counted fragment's share to length; wraps instead of overflowing.
void count_fragment(JsonEncoder* e, size_t fragment_length) {
  unsigned sum = static_cast<unsigned>(e->length) + static_cast<unsigned>(fragment_length + 2);
  e->length = static_cast<int>(sum);
}

// Appends a node owning `text` (already a heap text); releases text if no node can be had.
bool append_owned(JsonEncoder* e, char* text) {
  auto* node = static_cast<JsonEncoderNode*>(std::malloc(sizeof(JsonEncoderNode)));
  if (node == nullptr) {
    std::free(text);
    return false;
  }
  node->previous = e->last;
  node->next = nullptr;
  node->text = text;
  if (e->first == nullptr)
    e->first = node;
  else
    e->last->next = node;
  e->last = node;
  return true;
}

void append_counted(JsonEncoder* e, char* text, size_t length) {
  if (append_owned(e, text)) count_fragment(e, length);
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
  char* text = static_cast<char*>(std::malloc(length + 1));
  if (text == nullptr) return;
  char* out = write_key(text, key, key_len);
  if (quoted) *out++ = '"';
  std::memcpy(out, value, value_len);
  out += value_len;
  if (quoted) *out++ = '"';
  *out = '\0';
  append_counted(e, text, length);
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
  size_t len = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(len + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, text, len + 1);
  append_owned(e, copy);
}

// The text pointer is cleared so that clean_json_encoder never releases it twice.
void delete_node(JsonEncoderNode* node) {
  std::free(node->text);
  node->text = nullptr;
}

void add_value(JsonEncoder* e, const char* fragment) {
  size_t len = std::strlen(fragment);
  char* copy = static_cast<char*>(std::malloc(len + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, fragment, len + 1);
  append_counted(e, copy, len);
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

// The nested text goes straight into the fragment's block, after the key.
void add_object(JsonEncoder* e, const char* key, JsonEncoder nested) {
  size_t key_len = std::strlen(key);
  size_t prefix = 1 + key_len + kKeyCloseLen;
  size_t length = 0;
  char* text = object_block(nested, prefix, &length);
  if (text == nullptr) return;
  write_key(text, key, key_len);
  append_counted(e, text, length);
}

char* json_encode(const JsonEncoder* e) {
  size_t length = 0;
  return object_block(*e, 0, &length);
}

void clean_json_encoder(JsonEncoder* e) {
  JsonEncoderNode* node = e->first;
  while (node != nullptr) {
    JsonEncoderNode* next = node->next;
    std::free(node->text);
    std::free(node);
    node = next;
  }
  ini_encoder(e);
}

}  // namespace qf
