// A reference reader for differential checks: the reader's algorithm written out one
// character at a time, as plainly as possible, with its members in a vector. The real
// reader jumps between meaningful characters with bit masks; both must agree on every
// text. Recursion here is as deep as the nesting, so keep its inputs small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qf_reference {

struct Member {
  size_t key, key_length, value, value_length;  // offsets into the text
  int type;
  bool operator==(const Member&) const = default;
};

struct Parse {
  int result;   // 0 or -1
  int counted;  // what the pre-pass counted
  std::vector<Member> members;
};

inline size_t skip_object(const char* t) {
  size_t i = 1;
  while (t[i] != '}' && t[i] != '\0') {
    if (t[i] == '{') {
      i += skip_object(t + i);
      if (t[i] == '\0') break;
    }
    ++i;
  }
  return i;
}

inline size_t skip_array(const char* t) {
  size_t i = 1;
  while (t[i] != ']' && t[i] != '\0') ++i;
  return i;
}

inline int key_counter(const char* t) {
  if (t[0] == '}' || t[0] == '\0') return 0;
  int count = 0;
  bool want_key = true;
  size_t i = 0;
  for (;;) {
    char c = t[i];
    if (c == '"' && want_key) {
      ++count;
      want_key = false;
    } else if (c == ',') {
      want_key = true;
    } else if (c == '{' && !want_key) {
      i += skip_object(t + i);
      if (t[i] == '\0') break;
    } else if (c == '[' && !want_key) {
      i += skip_array(t + i);
      if (t[i] == '\0') break;
    }
    ++i;
    if (t[i] == '}' || t[i] == '\0') break;
  }
  return count;
}

// The span of the value at offset v of t (length len): start, length, type; false when
// no value form begins there.
inline bool parse_val(const char* t, size_t len, size_t v, Member* m) {
  size_t left = len - v;
  auto capped = [left](size_t n) { return n < left ? n : left; };
  char c = t[v];
  if (c == '"') {
    size_t n = 0;
    while (t[v + 1 + n] != '"') {
      if (t[v + 1 + n] == '\0') return false;
      ++n;
    }
    *m = {m->key, m->key_length, v + 1, n, 1};
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    size_t n = 0;
    while (t[v + n] != ' ' && t[v + n] != ',' && t[v + n] != '}') {
      if (t[v + n] == '\0') return false;
      ++n;
    }
    *m = {m->key, m->key_length, v, n, 2};
  } else if (c == 't' || c == 'f') {
    *m = {m->key, m->key_length, v, capped(c == 't' ? 4 : 5), 3};
  } else if (c == '[') {
    *m = {m->key, m->key_length, v, capped(skip_array(t + v) + 1), 4};
  } else if (c == '{') {
    *m = {m->key, m->key_length, v, capped(skip_object(t + v) + 1), 5};
  } else {
    return false;
  }
  return true;
}

inline Parse json_parse(const char* t) {
  Parse out{0, key_counter(t), {}};
  size_t len = std::strlen(t);
  if (len == 0 || t[0] == '}') return out;
  size_t at = 0;
  size_t index = 0;
  bool want_key = true;
  std::vector<Member>& ms = out.members;
  for (;;) {
    char c = t[at];
    if (c == '"') {
      size_t n = 0;
      while (t[at + 1 + n] != '"') {
        if (t[at + 1 + n] == '\0') return {-1, out.counted, {}};
        ++n;
      }
      if (index == ms.size()) ms.push_back({});
      ms[index].key = at + 1;
      ms[index].key_length = n;
      want_key = false;
      at += n + 1;
    } else if (c == ':') {
      if (want_key) return {-1, out.counted, {}};
      size_t v = at + 1;
      while (t[v] == ' ') ++v;
      if (!parse_val(t, len, v, &ms[index])) return {-1, out.counted, {}};
      size_t r = ms[index].value_length + 1;
      ++index;
      want_key = true;
      at = v + r;  // a string's opening double quote plus its result is its closing one
    }
    ++at;
    if (at >= len || t[at] == '}') break;
  }
  if (!want_key) return {-1, out.counted, {}};
  ms.resize(index);
  return out;
}

// ---------------------------------------------------------------------------
// The lookups, read as plainly: a linear strncmp search and the C library's conversions
// on a terminated copy of the span.

// The member a key query finds in the parse of t, or -1.
inline int find_key(const char* t, const Parse& p, const char* key) {
  size_t n = std::strlen(key);
  for (size_t i = 0; i < p.members.size(); ++i)
    if (std::strncmp(t + p.members[i].key, key, n) == 0) return static_cast<int>(i);
  return -1;
}

// A span's text: up to `length` characters, fewer when the text ends sooner.
inline std::string span_text(const char* t, size_t start, size_t length) {
  return std::string(t + start, strnlen(t + start, length));
}

inline double get_number(const char* t, const Parse& p, const char* key) {
  int i = find_key(t, p, key);
  if (i < 0 || p.members[static_cast<size_t>(i)].type != 2) return -1.0;
  const Member& m = p.members[static_cast<size_t>(i)];
  return std::strtod(span_text(t, m.value, m.value_length).c_str(), nullptr);
}

inline int get_integer(const char* t, const Parse& p, const char* key) {
  int i = find_key(t, p, key);
  if (i < 0 || p.members[static_cast<size_t>(i)].type != 2) return -1;
  const Member& m = p.members[static_cast<size_t>(i)];
  long wide = std::strtol(span_text(t, m.value, m.value_length).c_str(), nullptr, 10);
  return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::int64_t>(wide)));
}

inline int get_boolean(const char* t, const Parse& p, const char* key) {
  int i = find_key(t, p, key);
  if (i < 0) return 0;
  const Member& m = p.members[static_cast<size_t>(i)];
  return m.type == 3 && t[m.value] == 't' ? 1 : 0;
}

}  // namespace qf_reference
