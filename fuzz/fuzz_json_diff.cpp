// The reader against the plain reference reading of its rules (json_reference.h), on the
// same bytes, once per way of classifying the text that the machine runs: the result,
// key_count, every key and value position, length and type, the copy, every lookup's
// result (number forms the fast conversions leave to the C library included, and under
// another rounding mode), and the records get_object gives, compared again level by
// level. Any difference aborts.
#include <cfenv>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "internal/json_classify.h"
#include "json_parser.h"
#include "json_reference.h"

namespace {

constexpr int kMaxDepth = 3;       // nested records followed through get_object
constexpr size_t kMaxText = 4096;  // the reference recurses as deep as the nesting

// Bit for bit, so that NaNs and signed zeros compare too.
bool same_double(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A text result is a new heap text equal to `want`; it is released here.
void check_text(char* got, const std::string& want) {
  CHECK(got != nullptr);
  CHECK(std::string(got) == want);
  std::free(got);
}

void compare(const char* text, const qf::JsonParser& p, int depth);

// Every lookup by key for one query, against the reference.
void compare_query(const char* text, const qf_reference::Parse& want, const qf::JsonParser& p,
                   const char* key, int depth) {
  int pos = qf_reference::find_key(text, want, key);
  CHECK(qf::get_pos(&p, key) == pos);
  CHECK(qf::search_index(&p, key) == pos);
  const qf_reference::Member* m = pos < 0 ? nullptr : &want.members[static_cast<size_t>(pos)];
  CHECK(qf::get_type(&p, key) == (m == nullptr ? -1 : m->type));
  std::string span = m == nullptr ? "" : qf_reference::span_text(text, m->value, m->value_length);
  char* value = qf::get_value(&p, key);
  if (m == nullptr)
    CHECK(value == nullptr);
  else
    check_text(value, span);
  CHECK(same_double(qf::get_number(&p, key), qf_reference::get_number(text, want, key)));
  CHECK(qf::get_integer(&p, key) == qf_reference::get_integer(text, want, key));
  CHECK(qf::get_boolean(&p, key) == qf_reference::get_boolean(text, want, key));
  char* array = qf::get_array(&p, key);
  if (m == nullptr || m->type != qf::JSON_ARRAY)
    CHECK(array == nullptr);
  else
    check_text(array, span);

  qf::JsonParser* nested = qf::get_object(&p, key);
  if (m == nullptr || m->type != qf::JSON_OBJECT) {
    CHECK(nested == nullptr);
    return;
  }
  qf_reference::Parse inner = qf_reference::json_parse(span.c_str());
  CHECK((nested != nullptr) == (inner.result == 0));
  if (nested == nullptr) return;
  CHECK(std::string(nested->json) == span);
  if (depth < kMaxDepth) compare(span.c_str(), *nested, depth + 1);
  qf::clean_json_parser(nested);
  std::free(nested);
}

// The record of a successful parse of text, field by field and lookup by lookup.
void compare(const char* text, const qf::JsonParser& p, int depth) {
  qf_reference::Parse want = qf_reference::json_parse(text);
  CHECK(want.result == 0);
  CHECK(p.json != text && std::strcmp(p.json, text) == 0);
  CHECK(p.key_count == static_cast<int>(want.members.size()));
  for (int i = 0; i < p.key_count; ++i) {
    const qf_reference::Member& m = want.members[static_cast<size_t>(i)];
    CHECK(static_cast<size_t>(p.keys[i] - p.json) == m.key);
    CHECK(static_cast<size_t>(p.key_lengths[i]) == m.key_length);
    CHECK(static_cast<size_t>(p.values[i] - p.json) == m.value);
    CHECK(static_cast<size_t>(p.value_lengths[i]) == m.value_length);
    CHECK(p.types[i] == m.type);
  }
  for (int i = -1; i <= p.key_count; ++i) {
    char* key = qf::key_index(&p, i);
    char* value = qf::get_index(&p, i);
    if (i < 0 || i == p.key_count) {
      CHECK(key == nullptr && value == nullptr);
      continue;
    }
    const qf_reference::Member& m = want.members[static_cast<size_t>(i)];
    check_text(value, qf_reference::span_text(text, m.value, m.value_length));
    std::string key_text = qf_reference::span_text(text, m.key, m.key_length);
    check_text(key, key_text);
    // The key itself, a query one character short and one running on into the text.
    compare_query(text, want, p, key_text.c_str(), depth);
    if (!key_text.empty())
      compare_query(text, want, p, key_text.substr(0, key_text.size() - 1).c_str(), depth);
    compare_query(text, want, p, (key_text + "\"").c_str(), depth);
  }
  compare_query(text, want, p, "", depth);
  compare_query(text, want, p, "\x01 no such key", depth);
}

void parse_and_compare(const char* text) {
  qf_reference::Parse want = qf_reference::json_parse(text);
  CHECK(qf::key_counter(text) == want.counted);
  qf::JsonParser p;
  int result = qf::json_parse(&p, text);
  CHECK(result == want.result);
  if (result != 0) return;
  compare(text, p, 0);
  qf::clean_json_parser(&p);
}

const qf::json_classify::Path kPaths[] = {qf::json_classify::Path::kPortable,
                                          qf::json_classify::Path::kSse2,
                                          qf::json_classify::Path::kAvx2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes a terminated text: an inner NUL ends it early, as it would a caller's.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const char* text = bytes.c_str();
  if (std::strlen(text) > kMaxText) return 0;
  qf::json_classify::Path chosen = qf::json_classify::path();
  for (qf::json_classify::Path path : kPaths) {
    if (!qf::json_classify::available(path)) continue;
    qf::json_classify::use_path(path);
    parse_and_compare(text);
  }
  qf::json_classify::use_path(chosen);
  // Rounded upward, strtod gives other values than the nearest, and so must the lookups.
  std::fesetround(FE_UPWARD);
  parse_and_compare(text);
  std::fesetround(FE_TONEAREST);
  return 0;
}
