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
// Positions are offsets into the copy compared with its length, so that a span that
// stops at the end of the text never moves the scan past the terminator. Nested objects
// are skipped with a depth counter, so no nesting depth can exhaust the stack. Texts of
// INT_MAX bytes or more are refused, since lengths and offsets are ints.
// When memory runs out, a parse is refused and a lookup gives its not-found value.
#include "json_parser.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qf {

namespace {

constexpr size_t kMaxText = INT_MAX - 2;  // keeps every offset and result an int
constexpr size_t kScratch = 64;           // spans converted from the stack when they fit

// Offsets past the end of the text are reported as the largest int; a text whose
// offsets reach that far is refused by json_parse anyway.
int clamp_offset(size_t offset) {
  return offset > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(offset);
}

// The closing '}' of the object opened at open[0], or the terminator: braces are
// balanced and nothing else counts.
const char* object_end(const char* open) {
  size_t depth = 0;
  const char* at = open + 1;
  for (;;) {
    at = std::strpbrk(at, "{}");
    if (at == nullptr) return open + std::strlen(open);
    if (*at == '}') {
      if (depth == 0) return at;
      --depth;
    } else {
      ++depth;
    }
    ++at;
  }
}

// The first ']' after open[0], or the terminator.
const char* array_end(const char* open) {
  return strchrnul(open + 1, ']');
}

// Up to `wanted` characters of text, fewer when the terminator comes sooner.
size_t bounded_length(const char* text, size_t wanted) {
  return strnlen(text, wanted);
}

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

bool store_value(JsonParser* p, int index, const char* start, size_t length, int type) {
  if (length > kMaxText) return false;
  p->values[index] = start;
  p->value_lengths[index] = static_cast<int>(length);
  p->types[index] = type;
  return true;
}

// The scan of json_parse over the copy `json` of `len` characters. Gives the number of
// members stored, or -1 when the text is refused.
int scan(JsonParser* p, size_t len) {
  const char* json = p->json;
  size_t at = 0;
  int index = 0;
  bool want_key = true;
  for (;;) {
    char c = json[at];
    if (c == '"') {
      if (index == p->key_count && !grow_tables(p)) return -1;
      int r = parse_key(p, index, json + at);
      if (r < 0) return -1;
      want_key = false;
      at += static_cast<size_t>(r);
    } else if (c == ':') {
      if (want_key) return -1;
      do ++at;
      while (json[at] == ' ');
      int r = parse_val(p, index, json + at);
      if (r < 0) return -1;
      ++index;
      want_key = true;
      at += static_cast<size_t>(r);
    }
    ++at;
    if (at >= len || json[at] == '}') return want_key ? index : -1;
  }
}

// json_parse on the first `len` characters of text, which need not be terminated.
int parse_copy(JsonParser* p, const char* text, size_t len) {
  if (len > kMaxText) return -1;
  char* json = static_cast<char*>(std::malloc(len + 1));
  if (json == nullptr) return -1;
  std::memcpy(json, text, len);
  json[len] = '\0';
  int count = key_counter(json);
  if (!alloc_tables(p, static_cast<size_t>(count))) {
    std::free(json);
    return -1;
  }
  p->json = json;
  p->key_count = count;
  if (len == 0 || json[0] == '}') return 0;
  int stored = scan(p, len);
  if (stored < 0) return parse_error(p);
  p->key_count = stored;
  return 0;
}

// The member that a key query finds: the first whose key begins with the query.
int find_key(const JsonParser* p, const char* key) {
  size_t n = std::strlen(key);
  for (int i = 0; i < p->key_count; ++i)
    if (std::strncmp(p->keys[i], key, n) == 0) return i;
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
  if (text[0] == '}' || text[0] == '\0') return 0;
  int count = 0;
  bool want_key = true;
  const char* at = text;
  for (;;) {
    char c = *at;
    if (c == '"' && want_key) {
      if (count < INT_MAX) ++count;
      want_key = false;
    } else if (c == ',') {
      want_key = true;
    } else if (c == '{' && !want_key) {
      at = object_end(at);
      if (*at == '\0') break;
    } else if (c == '[' && !want_key) {
      at = array_end(at);
      if (*at == '\0') break;
    }
    ++at;
    if (*at == '}' || *at == '\0') break;
  }
  return count;
}

int skip_object(const char* text) {
  return clamp_offset(static_cast<size_t>(object_end(text) - text));
}

int skip_array(const char* text) {
  return clamp_offset(static_cast<size_t>(array_end(text) - text));
}

int parse_key(JsonParser* p, int index, const char* text) {
  if (!in_table(p, index)) return -1;
  const char* close = strchrnul(text + 1, '"');
  if (*close == '\0') return -1;
  size_t n = static_cast<size_t>(close - (text + 1));
  if (n > kMaxText) return -1;
  p->keys[index] = text + 1;
  p->key_lengths[index] = static_cast<int>(n);
  return static_cast<int>(n) + 1;
}

int parse_val(JsonParser* p, int index, const char* text) {
  if (!in_table(p, index)) return -1;
  const char* start = text;
  size_t length = 0;
  int type = 0;
  switch (text[0]) {
    case '"': {
      const char* close = strchrnul(text + 1, '"');
      if (*close == '\0') return -1;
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
      length = std::strcspn(text, " ,}");
      if (text[length] == '\0') return -1;
      type = JSON_NUMBER;
      break;
    }
    case 't':
      length = bounded_length(text, 4);
      type = JSON_BOOLEAN;
      break;
    case 'f':
      length = bounded_length(text, 5);
      type = JSON_BOOLEAN;
      break;
    case '[': {
      const char* close = array_end(text);
      length = static_cast<size_t>(close - text) + (*close == '\0' ? 0 : 1);
      type = JSON_ARRAY;
      break;
    }
    case '{': {
      const char* close = object_end(text);
      length = static_cast<size_t>(close - text) + (*close == '\0' ? 0 : 1);
      type = JSON_OBJECT;
      break;
    }
    default:
      return -1;
  }
  if (!store_value(p, index, start, length, type)) return -1;
  return static_cast<int>(length) + 1;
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
