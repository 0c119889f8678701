// Arbitrary bytes through the reader: a parsed record is walked through every lookup by
// index and by each of its keys, nested records included, and its spans must lie inside
// its copy; on texts of up to 8 KB it must also agree with the character-at-a-time
// reference. Any violated rule aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "json_parser.h"
#include "json_reference.h"

namespace {

constexpr int kMaxDepth = 8;            // nested records followed through get_object
constexpr size_t kMaxReference = 8192;  // the reference recurses as deep as the nesting

void check_spans(const qf::JsonParser& p) {
  CHECK(p.key_count >= 0);
  const char* begin = p.json;
  const char* end = p.json + std::strlen(p.json);
  for (int i = 0; i < p.key_count; ++i) {
    CHECK(p.key_lengths[i] >= 0 && p.value_lengths[i] >= 0);
    CHECK(p.keys[i] >= begin && p.keys[i] + p.key_lengths[i] <= end);
    CHECK(p.keys[i][p.key_lengths[i]] == '"');
    CHECK(p.values[i] >= begin && p.values[i] + p.value_lengths[i] <= end);
    CHECK(p.types[i] >= qf::JSON_STRING && p.types[i] <= qf::JSON_OBJECT);
  }
}

// A text result equals its span, which holds no terminator.
void check_copy(char* copy, const char* start, int length) {
  CHECK(copy != nullptr);
  CHECK(std::strlen(copy) == static_cast<size_t>(length));
  CHECK(std::memcmp(copy, start, static_cast<size_t>(length)) == 0);
  std::free(copy);
}

void walk(const qf::JsonParser& p, int depth);

void lookups_by_key(const qf::JsonParser& p, const char* key, int depth) {
  int pos = qf::get_pos(&p, key);
  CHECK(pos == qf::search_index(&p, key));
  if (pos < 0) {
    CHECK(qf::get_type(&p, key) == -1);
    CHECK(qf::get_value(&p, key) == nullptr);
    return;
  }
  CHECK(pos < p.key_count);
  CHECK(std::strncmp(p.keys[pos], key, std::strlen(key)) == 0);
  int type = qf::get_type(&p, key);
  CHECK(type == p.types[pos]);
  check_copy(qf::get_value(&p, key), p.values[pos], p.value_lengths[pos]);

  double number = qf::get_number(&p, key);
  int integer = qf::get_integer(&p, key);
  if (type != qf::JSON_NUMBER) CHECK(number == -1.0 && integer == -1);
  int flag = qf::get_boolean(&p, key);
  CHECK(flag == (type == qf::JSON_BOOLEAN && p.values[pos][0] == 't' ? 1 : 0));

  char* array = qf::get_array(&p, key);
  CHECK((array != nullptr) == (type == qf::JSON_ARRAY));
  if (array != nullptr) check_copy(array, p.values[pos], p.value_lengths[pos]);

  qf::JsonParser* nested = qf::get_object(&p, key);
  if (type != qf::JSON_OBJECT) CHECK(nested == nullptr);
  if (nested != nullptr) {
    if (depth < kMaxDepth) walk(*nested, depth + 1);
    qf::clean_json_parser(nested);
    std::free(nested);
  }
}

void walk(const qf::JsonParser& p, int depth) {
  check_spans(p);
  for (int i = -1; i <= p.key_count; ++i) {
    char* key = qf::key_index(&p, i);
    char* value = qf::get_index(&p, i);
    if (i < 0 || i == p.key_count) {
      CHECK(key == nullptr && value == nullptr);
      continue;
    }
    check_copy(value, p.values[i], p.value_lengths[i]);
    CHECK(key != nullptr);
    CHECK(std::strlen(key) == static_cast<size_t>(p.key_lengths[i]));
    CHECK(qf::get_pos(&p, key) <= i);  // this member or an earlier one that begins alike
    lookups_by_key(p, key, depth);
    std::free(key);
  }
  lookups_by_key(p, "", depth);
}

// The reader and the character-at-a-time reference agree on the result, the count of
// the pre-pass and every member.
void agree_with_reference(const char* text, int result, const qf::JsonParser& p) {
  qf_reference::Parse want = qf_reference::json_parse(text);
  CHECK(qf::key_counter(text) == want.counted);
  CHECK(result == want.result);
  if (result != 0) return;
  CHECK(p.key_count == static_cast<int>(want.members.size()));
  for (int i = 0; i < p.key_count; ++i) {
    const qf_reference::Member& m = want.members[static_cast<size_t>(i)];
    CHECK(static_cast<size_t>(p.keys[i] - p.json) == m.key);
    CHECK(static_cast<size_t>(p.key_lengths[i]) == m.key_length);
    CHECK(static_cast<size_t>(p.values[i] - p.json) == m.value);
    CHECK(static_cast<size_t>(p.value_lengths[i]) == m.value_length);
    CHECK(p.types[i] == m.type);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes a terminated text: an inner NUL ends it early, as it would a caller's.
  std::string text(reinterpret_cast<const char*>(data), size);
  qf::JsonParser p;
  int result = qf::json_parse(&p, text.c_str());
  if (std::strlen(text.c_str()) <= kMaxReference) agree_with_reference(text.c_str(), result, p);
  if (result != 0) return 0;
  walk(p, 0);
  qf::clean_json_parser(&p);
  return 0;
}
