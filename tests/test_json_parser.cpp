// The flat JSON object reader: accepted and refused texts, spans, the pre-pass and its
// disagreements with the scan, and inputs that must never crash it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json_parser.h"
#include "json_support.h"
#include "testkit.h"

namespace {

using qf::jsontest::agrees_with_reference;
using qf::jsontest::kWorkedExample;

struct Member {
  std::string key;
  std::string value;
  int type;
  bool operator==(const Member&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Member& m) {
  return os << "{" << m.key << " = " << m.value << " : " << m.type << "}";
}

// Every key and value span lies inside the copy, keys are followed by their closing
// double quote, and every type is one of the five codes.
::testing::AssertionResult spans_inside(const qf::JsonParser& p) {
  if (p.key_count < 0) return ::testing::AssertionFailure() << "key_count " << p.key_count;
  const char* begin = p.json;
  const char* end = p.json + std::strlen(p.json);
  for (int i = 0; i < p.key_count; ++i) {
    if (p.keys[i] < begin || p.key_lengths[i] < 0 || p.keys[i] + p.key_lengths[i] > end)
      return ::testing::AssertionFailure() << "key " << i << " outside the copy";
    if (p.keys[i][p.key_lengths[i]] != '"')
      return ::testing::AssertionFailure() << "key " << i << " not closed by a double quote";
    if (p.values[i] < begin || p.value_lengths[i] < 0 || p.values[i] + p.value_lengths[i] > end)
      return ::testing::AssertionFailure() << "value " << i << " outside the copy";
    if (p.types[i] < qf::JSON_STRING || p.types[i] > qf::JSON_OBJECT)
      return ::testing::AssertionFailure() << "type " << p.types[i] << " at " << i;
  }
  return ::testing::AssertionSuccess();
}

std::vector<Member> members(const qf::JsonParser& p) {
  std::vector<Member> out;
  for (int i = 0; i < p.key_count; ++i)
    out.push_back({std::string(p.keys[i], static_cast<size_t>(p.key_lengths[i])),
                   std::string(p.values[i], static_cast<size_t>(p.value_lengths[i])), p.types[i]});
  return out;
}

// Parses text; on success checks the spans, collects the members and cleans.
bool parse_members(const std::string& text, std::vector<Member>* out) {
  qf::JsonParser p;
  if (qf::json_parse(&p, text.c_str()) != 0) return false;
  EXPECT_TRUE(spans_inside(p)) << text;
  *out = members(p);
  qf::clean_json_parser(&p);
  return true;
}

constexpr int S = qf::JSON_STRING, N = qf::JSON_NUMBER, B = qf::JSON_BOOLEAN, A = qf::JSON_ARRAY,
              O = qf::JSON_OBJECT;

// ---------------------------------------------------------------------------
// Accepted texts

struct Accepted {
  const char* name;
  std::string text;
  std::vector<Member> expected;
};

TEST(JsonParse, AcceptedTextsGiveTheirMembers) {
  const Accepted cases[] = {
      {"empty text", "", {}},
      {"empty object", "{}", {}},
      {"leading close brace", "}\"a\": 1, ", {}},
      {"no quote and no colon", "[1, 2]", {}},
      {"braces optional", "\"a\": \"x\"", {{"a", "x", S}}},
      {"number then space", "{\"a\": 1 ", {{"a", "1", N}}},
      {"number then brace", "{\"a\": 1}", {{"a", "1", N}}},
      {"rest after the object", "{\"a\": 1}xyz", {{"a", "1", N}}},
      {"scan stops after a string", "{\"a\": \"x\"}, \"b\": 2", {{"a", "x", S}}},
      {"writer layout",
       "{\"a\": 1, \"b\": \"x\", \"c\": true, \"d\": false, \"e\": [1], \"f\": {\"g\": 2}}",
       {{"a", "1", N},
        {"b", "x", S},
        {"c", "true", B},
        {"d", "false", B},
        {"e", "[1]", A},
        {"f", "{\"g\": 2}", O}}},
      {"compact strings", "{\"a\":\"x\",\"b\":\"y\"}", {{"a", "x", S}, {"b", "y", S}}},
      {"two spaces before a value", "{\"a\":  1}", {{"a", "1", N}}},
      {"minus alone", "{\"a\": -, \"b\": 2}", {{"a", "-", N}, {"b", "2", N}}},
      {"number not validated", "{\"a\": 12abc, \"b\": 2}", {{"a", "12abc", N}, {"b", "2", N}}},
      {"line feed inside a number", "{\"a\": 1\n}", {{"a", "1\n", N}}},
      {"boolean by first letter", "{\"a\": tru}", {{"a", "tru}", B}}},
      {"false covers five", "{\"a\": fals}", {{"a", "fals}", B}}},
      {"later key wins", "{\"a\" \"b\": 1}", {{"b", "1", N}}},
      {"unclosed array", "{\"a\": [1, 2", {{"a", "[1, 2", A}}},
      {"unclosed object", "{\"a\": {\"b\": 1", {{"a", "{\"b\": 1", O}}},
      {"empty array and object", "{\"a\": [], \"b\": {}}", {{"a", "[]", A}, {"b", "{}", O}}},
      {"arrays do not nest",
       "{\"t\": [[1, 2], [3]], \"u\": 1}",
       {{"t", "[[1, 2]", A}, {"u", "1", N}}},
      {"objects nest",
       "{\"o\": {\"p\": {\"q\": 1}}, \"r\": 2}",
       {{"o", "{\"p\": {\"q\": 1}}", O}, {"r", "2", N}}},
      {"empty key", "{\"\": 1}", {{"", "1", N}}},
      {"empty string", "{\"a\": \"\", \"b\": 1}", {{"a", "", S}, {"b", "1", N}}},
      {"close brace passed over after a value",
       "{\"a\": 1,}, \"b\": 2}",
       {{"a", "1", N}, {"b", "2", N}}},
      {"boolean cut by the end of the text", "{\"a\": t", {{"a", "t", B}}},
      {"false cut by the end of the text", "{\"a\": fa", {{"a", "fa", B}}},
      {"bytes ignored at the top level",
       "{\x01\xff \"a\"\t: \"x\"\n,\n\"b\": 1}",
       {{"a", "x", S}, {"b", "1", N}}},
      {"duplicate keys kept in order", "{\"a\": 1, \"a\": 2}", {{"a", "1", N}, {"a", "2", N}}},
      {"brackets and quotes inside an object",
       "{\"o\": {\"s\": \"]\", \"t\": [\"}\"]}}",
       {{"o", "{\"s\": \"]\", \"t\": [\"}", O}}},
  };
  for (const auto& c : cases) {
    std::vector<Member> got;
    ASSERT_TRUE(parse_members(c.text, &got)) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(JsonParse, WorkedExampleGivesItsTable) {
  ASSERT_EQ(std::strlen(kWorkedExample), 116u);
  struct Row {
    int key_pos, key_len, value_pos, value_len, type;
  };
  const Row rows[] = {
      {2, 4, 11, 4, S},   {19, 3, 25, 2, N},  {30, 4, 37, 4, B},
      {44, 3, 50, 15, A}, {68, 3, 74, 28, O}, {105, 2, 110, 4, N},
  };
  qf::JsonParser p;
  ASSERT_EQ(qf::json_parse(&p, kWorkedExample), 0);
  ASSERT_EQ(p.key_count, 6);
  EXPECT_STREQ(p.json, kWorkedExample);
  EXPECT_NE(p.json, kWorkedExample);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(p.keys[i] - p.json, rows[i].key_pos) << i;
    EXPECT_EQ(p.key_lengths[i], rows[i].key_len) << i;
    EXPECT_EQ(p.values[i] - p.json, rows[i].value_pos) << i;
    EXPECT_EQ(p.value_lengths[i], rows[i].value_len) << i;
    EXPECT_EQ(p.types[i], rows[i].type) << i;
  }
  qf::clean_json_parser(&p);
}

TEST(JsonParse, KeepsItsOwnCopy) {
  std::string text = "{\"a\": \"x\"}";
  qf::JsonParser p;
  ASSERT_EQ(qf::json_parse(&p, text.c_str()), 0);
  text.assign(text.size(), '#');
  ASSERT_EQ(p.key_count, 1);
  EXPECT_EQ(std::string(p.keys[0], 1), "a");
  EXPECT_EQ(std::string(p.values[0], 1), "x");
  qf::clean_json_parser(&p);
}

// ---------------------------------------------------------------------------
// Refused texts

TEST(JsonParse, RefusedTexts) {
  const char* const cases[] = {
      "{\"a",             // ends inside a key
      "{\"a\": \"x",      // ends inside a string
      "{: 1}",            // colon before any key
      "{\"a\": 1, : 2}",  // colon after a value with no key since
      "{\"a\"}",          // object ends while a key waits
      "{\"a\"",           // text ends inside a key
      "\"a\"",            // text ends while a key waits
      "{\"a\": }",        // close brace where a value should begin
      "{\"a\": ",         // end of the text where a value should begin
      "{\"a\": null}",    // no null
      "{\"a\": +1}",      // no plus
      "{\"a\": .5}",      // no point first
      "{\"a\":\t1}",      // only spaces before a value
      "{\"a\":\n1}",
      "{\"a\": 1",  // a number needs a space, ',' or '}' after it
      "{\"a\": -",
      "{\"a\":1,\"b\":2}",  // compact non-string texts
      "{\"a\":true,\"b\":2}",
      "{\"a\": [],\"b\": 1}",
      "{\"a\": tx, \"b\": 2}",          // boolean span covers four, then the key never closes
      "{\"a\": \"x\\\"y\", \"b\": 1}",  // no escapes
      "{\"a\": x}",
  };
  for (const char* text : cases) {
    qf::JsonParser p;
    EXPECT_EQ(qf::json_parse(&p, text), -1) << text;
  }
}

TEST(JsonParse, EscapeEndsTheStringBeforeTheQuote) {
  // The string of a is x and a backslash; what follows makes the text refused, so the
  // span shows through parse_val.
  const char text[] = "\"x\\\"y\"";
  qf::JsonParser p{};
  const char* keys[1];
  const char* values[1];
  int kl[1], vl[1], types[1];
  p.json = const_cast<char*>(text);
  p.key_count = 1;
  p.keys = keys;
  p.values = values;
  p.key_lengths = kl;
  p.value_lengths = vl;
  p.types = types;
  EXPECT_EQ(qf::parse_val(&p, 0, text), 3);
  EXPECT_EQ(std::string(values[0], static_cast<size_t>(vl[0])), "x\\");
}

// ---------------------------------------------------------------------------
// The steps

TEST(KeyCounter, CountsAsThePrePassWalks) {
  struct Case {
    const char* text;
    int count;
  };
  const Case cases[] = {
      {"", 0},
      {"}", 0},
      {"{}", 0},
      {"[1, 2]", 0},
      {"\"a\": \"x\"", 1},
      {kWorkedExample, 6},
      {"{\"a\": 1, \"b\": \"x\", \"c\": true, \"d\": false, \"e\": [1], \"f\": {\"g\": 2}}", 6},
      {"{\"a,b\": 1}", 2},                // a ',' inside a key counts once more
      {"{\"a\": \"x}y\", \"b\": 1}", 1},  // a '}' inside a string ends the walk
      {"{\"a\": 1 \"b\": 2}", 1},         // no ',' between members
      {"{\"a\": {\"b\": {\"c\": 1}, \"d\": 2}, \"e\": 3}", 2},
      {"{\"a\": [1, 2, 3], \"b\": 1}", 2},
      {"{\"a\": {", 1},  // a jump that reaches the end ends the walk
      {"{\"a\": [", 1},
      {"{\"a\": [1, \"x\"], \"b\": 1}", 2},  // the array after a key is jumped over whole
      {"[\"a\", \"b\"]", 2},                 // no jump while a key is expected
      {"{{\"a\": 1}, \"b\": 2}", 1},         // nor for a '{': its '}' ends the walk
  };
  for (const auto& c : cases) EXPECT_EQ(qf::key_counter(c.text), c.count) << c.text;
}

TEST(SkipObject, GivesTheOffsetOfTheClosingBrace) {
  struct Case {
    const char* text;
    int offset;
  };
  const Case cases[] = {
      {"{}", 1},          {"{", 1},     {"{a}", 2},
      {"{{}}", 3},        {"{{}", 3},   {"{\"}\"}", 2},  // quotes are not considered
      {"{{{x}}}rest", 6}, {"{[}]}", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(qf::skip_object(c.text), c.offset) << c.text;
}

TEST(SkipArray, GivesTheOffsetOfTheFirstClosingBracket) {
  struct Case {
    const char* text;
    int offset;
  };
  const Case cases[] = {{"[]", 1}, {"[", 1}, {"[1, 2]", 5}, {"[[1], 2]", 3}, {"[1, 2", 5}};
  for (const auto& c : cases) EXPECT_EQ(qf::skip_array(c.text), c.offset) << c.text;
}

// A record with `entries` table slots of its own, for driving the steps directly.
struct Tables {
  const char* keys[4];
  const char* values[4];
  int key_lengths[4], value_lengths[4], types[4];
  qf::JsonParser p{};
  explicit Tables(const char* text, int entries = 4) {
    p.json = const_cast<char*>(text);
    p.key_count = entries;
    p.keys = keys;
    p.values = values;
    p.key_lengths = key_lengths;
    p.value_lengths = value_lengths;
    p.types = types;
    std::fill(std::begin(types), std::end(types), -7);
  }
};

TEST(ParseVal, GivesSpanLengthPlusOneAndStoresTheSpan) {
  struct Case {
    const char* text;
    int result;
    int offset;  // of the span from the text
    int length;
    int type;
  };
  const Case cases[] = {
      {"\"Moss\", ", 5, 1, 4, S}, {"\"\"", 1, 1, 0, S},    {"27, ", 3, 0, 2, N},
      {"-,", 2, 0, 1, N},         {"12abc}", 6, 0, 5, N},  {"true, ", 5, 0, 4, B},
      {"false}", 6, 0, 5, B},     {"tr", 3, 0, 2, B},      {"f", 2, 0, 1, B},
      {"[]", 3, 0, 2, A},         {"[1, 2]x", 7, 0, 6, A}, {"[1, 2", 6, 0, 5, A},
      {"{}", 3, 0, 2, O},         {"{{}}", 5, 0, 4, O},    {"{\"a\": {", 8, 0, 7, O},
  };
  for (const auto& c : cases) {
    Tables t(c.text);
    EXPECT_EQ(qf::parse_val(&t.p, 2, c.text), c.result) << c.text;
    EXPECT_EQ(t.values[2] - c.text, c.offset) << c.text;
    EXPECT_EQ(t.value_lengths[2], c.length) << c.text;
    EXPECT_EQ(t.types[2], c.type) << c.text;
  }
}

TEST(ParseVal, RefusesWhatBeginsNoValueAndStoresNothing) {
  const char* const cases[] = {"", "}", "null", "+1", ".5", "\t1", "\n1", "x", "\"abc", "12", "-"};
  for (const char* text : cases) {
    Tables t(text);
    EXPECT_EQ(qf::parse_val(&t.p, 1, text), -1) << text;
    EXPECT_EQ(t.types[1], -7) << text;
  }
}

TEST(ParseKey, GivesKeyLengthPlusOne) {
  Tables t("\"name\" : 1");
  EXPECT_EQ(qf::parse_key(&t.p, 0, "\"name\" : 1"), 5);
  EXPECT_EQ(t.key_lengths[0], 4);
  EXPECT_EQ(qf::parse_key(&t.p, 1, "\"\""), 1);
  EXPECT_EQ(t.key_lengths[1], 0);
  EXPECT_EQ(qf::parse_key(&t.p, 2, "\"abc"), -1);
  EXPECT_EQ(qf::parse_key(&t.p, 2, "\""), -1);
}

// The steps of the worked example one by one: what parse_key gives at each key's opening
// double quote and parse_val at each value's first character.
TEST(ParseSteps, WorkedExampleResults) {
  struct Step {
    int key_quote, key_result, value_pos, value_result;
  };
  const Step steps[] = {
      {1, 5, 10, 5},   {18, 4, 25, 3},  {29, 5, 37, 5},
      {43, 4, 50, 16}, {67, 4, 74, 29}, {104, 3, 110, 5},
  };
  Tables t(kWorkedExample);
  for (const auto& s : steps) {
    EXPECT_EQ(qf::parse_key(&t.p, 0, kWorkedExample + s.key_quote), s.key_result) << s.key_quote;
    EXPECT_EQ(t.keys[0] - kWorkedExample, s.key_quote + 1);
    EXPECT_EQ(qf::parse_val(&t.p, 0, kWorkedExample + s.value_pos), s.value_result) << s.value_pos;
  }
}

TEST(ParseSteps, NeverStoreAtOrBeyondKeyCount) {
  Tables t("\"a\": 1 ", 2);
  EXPECT_EQ(qf::parse_key(&t.p, 2, "\"a\""), -1);
  EXPECT_EQ(qf::parse_key(&t.p, -1, "\"a\""), -1);
  EXPECT_EQ(qf::parse_val(&t.p, 2, "1 "), -1);
  EXPECT_EQ(qf::parse_val(&t.p, -1, "1 "), -1);
  EXPECT_EQ(t.types[2], -7);
  EXPECT_EQ(qf::parse_val(&t.p, 1, "1 "), 2);
}

TEST(ParseError, ReleasesTheBlocksAndGivesMinusOne) {
  qf::JsonParser p;
  ASSERT_EQ(qf::json_parse(&p, kWorkedExample), 0);
  EXPECT_EQ(qf::parse_error(&p), -1);  // the leak checker sees anything left behind
}

TEST(CleanJsonParser, RecordCanBeParsedAgain) {
  qf::JsonParser p;
  ASSERT_EQ(qf::json_parse(&p, "{\"a\": 1}"), 0);
  qf::clean_json_parser(&p);
  ASSERT_EQ(qf::json_parse(&p, "{\"b\": \"y\", \"c\": 2}"), 0);
  EXPECT_EQ(members(p), (std::vector<Member>{{"b", "y", S}, {"c", "2", N}}));
  qf::clean_json_parser(&p);
}

// ---------------------------------------------------------------------------
// The pre-pass and the scan disagree: the scan's members are what counts.

TEST(JsonParse, PrePassDisagreementsKeepEveryMemberTheScanFinds) {
  const Accepted cases[] = {
      {"pre-pass counts too many", "{\"a,b\": 1}", {{"a,b", "1", N}}},
      {"string holding commas",
       "{\"a\": \"x, y, z\", \"b\": 1}",
       {{"a", "x, y, z", S}, {"b", "1", N}}},
      {"pre-pass counts too few", "{\"a\": \"x}y\", \"b\": 1}", {{"a", "x}y", S}, {"b", "1", N}}},
      {"brace in a key", "{\"{\": 1, \"b\": 2}", {{"{", "1", N}, {"b", "2", N}}},
      {"no comma between members",
       "{\"a\": \"x\" \"b\": \"y\" \"c\": \"z\"}",
       {{"a", "x", S}, {"b", "y", S}, {"c", "z", S}}},
      {"members after a passed-over brace",
       "{\"a\": 1}, \"b\": 2, \"c\": 3}",
       {{"a", "1", N}, {"b", "2", N}, {"c", "3", N}}},
      {"array in an array",
       "{\"t\": [[1, 2], [3]], \"u\": 1}",
       {{"t", "[[1, 2]", A}, {"u", "1", N}}},
      {"array in an array in an object",
       "{\"o\": {\"t\": [[1], [2, 3]]}, \"u\": 1, \"v\": 2}",
       {{"o", "{\"t\": [[1], [2, 3]]}", O}, {"u", "1", N}, {"v", "2", N}}},
      {"array in an array, counted short",
       "{\"t\": [[\"x\"], \"y\"], \"u\": 1}",
       {{"t", "[[\"x\"]", A}, {"u", "1", N}}},
  };
  for (const auto& c : cases) {
    qf::JsonParser p;
    ASSERT_EQ(qf::json_parse(&p, c.text.c_str()), 0) << c.name;
    EXPECT_TRUE(spans_inside(p)) << c.name;
    EXPECT_EQ(members(p), c.expected) << c.name;
    qf::clean_json_parser(&p);
  }
}

TEST(JsonParse, ManyMembersThePrePassCannotSee) {
  // One ',' for the pre-pass, hundreds of members for the scan: the tables hold them.
  std::string text = "{\"k\": \"}\"";
  for (int i = 0; i < 300; ++i) text += " \"m" + std::to_string(i) + "\": \"v\"";
  text += "}";
  ASSERT_EQ(qf::key_counter(text.c_str()), 1);
  std::vector<Member> got;
  ASSERT_TRUE(parse_members(text, &got));
  ASSERT_EQ(got.size(), 301u);
  EXPECT_EQ(got[300], (Member{"m299", "v", S}));
}

TEST(JsonParse, WriterLayoutCountsExactly) {
  const char* const texts[] = {
      kWorkedExample,
      "{\"a\": 1, \"b\": \"x\", \"c\": true, \"d\": false, \"e\": [1], \"f\": {\"g\": 2}}",
      "{\"o\": {\"p\": {\"q\": 1, \"r\": [1, 2]}, \"s\": \"t\"}, \"u\": [], \"v\": {}}",
  };
  for (const char* text : texts) {
    qf::JsonParser p;
    ASSERT_EQ(qf::json_parse(&p, text), 0) << text;
    EXPECT_EQ(p.key_count, qf::key_counter(text)) << text;
    qf::clean_json_parser(&p);
  }
}

// ---------------------------------------------------------------------------
// Inputs that must not crash the reader

TEST(JsonParse, DeepNestingDoesNotCrash) {
  const size_t depth = 1000000;
  std::string braces(depth, '{');
  EXPECT_EQ(qf::skip_object(braces.c_str()), static_cast<int>(depth));
  std::vector<Member> got;
  EXPECT_TRUE(parse_members(braces, &got));
  EXPECT_TRUE(got.empty());

  std::string value = "{\"a\": " + braces;
  EXPECT_EQ(qf::key_counter(value.c_str()), 1);
  ASSERT_TRUE(parse_members(value, &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value.size(), depth);
  EXPECT_EQ(got[0].type, O);

  std::string closed = "{\"a\": " + braces + std::string(depth, '}') + ", \"b\": 1}";
  ASSERT_TRUE(parse_members(closed, &got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (Member{"b", "1", N}));

  std::string brackets = "{\"a\": " + std::string(depth, '[');
  ASSERT_TRUE(parse_members(brackets, &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, A);
}

TEST(JsonParse, LongTextsParse) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) {
    if (i != 0) text += ", ";
    text += "\"key" + std::to_string(i) + "\": " + std::to_string(i);
  }
  text += "}";
  qf::JsonParser p;
  ASSERT_EQ(qf::json_parse(&p, text.c_str()), 0);
  EXPECT_EQ(p.key_count, 20000);
  EXPECT_TRUE(spans_inside(p));
  EXPECT_EQ(std::string(p.values[19999], static_cast<size_t>(p.value_lengths[19999])), "19999");
  qf::clean_json_parser(&p);
}

// Spans cut by the end of the text stay inside the copy for every short prefix.
TEST(JsonParse, EveryPrefixOfAValidTextStaysInBounds) {
  const std::string full = kWorkedExample;
  for (size_t n = 0; n <= full.size(); ++n) {
    qf::JsonParser p;
    std::string prefix = full.substr(0, n);
    if (qf::json_parse(&p, prefix.c_str()) != 0) continue;
    EXPECT_TRUE(spans_inside(p)) << prefix;
    qf::clean_json_parser(&p);
  }
}

// The reader against a character-at-a-time reference of the same algorithm, on texts
// made of the characters that mean something, long enough to cross the 64-character
// blocks the reader classifies at once.

TEST(JsonParse, AgreesWithTheReferenceOnGeneratedTexts) {
  std::mt19937 rng(20240601);
  // Weighted towards the characters of the writer's layout.
  const std::string alphabet = "\"\"\"\",,,:::    {}{}[]tf1-9an\n\tx";
  for (int round = 0; round < 30000; ++round) {
    size_t length = rng() % 300;
    std::string text;
    for (size_t i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    ASSERT_TRUE(agrees_with_reference(text)) << text;
  }
}

TEST(JsonParse, AgreesWithTheReferenceOnWriterLikeTexts) {
  std::mt19937 rng(7);
  const char* const values[] = {"1",     "-2.5",       "\"s\"", "true",        "false", "[1, 2]",
                                "[]",    "{\"k\": 1}", "{}",    "\"a, b\"",    "\"}\"", "[[1], 2]",
                                "12abc", "\"\"",       "t",     "{\"o\": {}}", "x",     "\"x"};
  for (int round = 0; round < 20000; ++round) {
    std::string text = rng() % 8 == 0 ? "" : "{";
    int members = static_cast<int>(rng() % 12);
    for (int m = 0; m < members; ++m) {
      if (m != 0) text += rng() % 6 == 0 ? "," : ", ";
      text += "\"key" + std::string(rng() % 70, 'k') + "\":" + (rng() % 5 == 0 ? "" : " ");
      text += values[rng() % (sizeof values / sizeof values[0])];
    }
    if (rng() % 4 != 0) text += "}";
    ASSERT_TRUE(agrees_with_reference(text)) << text;
  }
}

// Short texts in the writer's layout, read in one pass when nothing departs from it,
// and every text one character away from them: each character replaced by one that
// means something, deleted, or with one inserted before it, cut short at every length,
// and followed by more members after the closing brace.
TEST(JsonParse, AgreesWithTheReferenceOnEveryNearMissOfTheWritersLayout) {
  const std::string texts[] = {
      "{}",
      "{\"n\": 12345}",
      "{\"n\": 12345, \"ok\": true}",
      "{\"s\": \"a:b}{[\", \"b\": false, \"n\": -1.5e3}",
      "{\"k\": \"v\", \"\": \"\", \"t\": true}",
      "{\"a\":1, \"b\":2, \"c\":3, \"d\":4}",
      "{\"key\": \"value\", \"n\": 7, \"f\": false}"};
  const std::string marks = "\":,} {[]tf1-x";
  std::vector<std::string> cases;
  for (const std::string& text : texts) {
    for (size_t at = 0; at <= text.size(); ++at) {
      cases.push_back(text.substr(0, at));
      if (at == text.size()) break;
      std::string deleted = text;
      deleted.erase(at, 1);
      cases.push_back(deleted);
      for (char mark : marks) {
        std::string replaced = text;
        replaced[at] = mark;
        cases.push_back(replaced);
        cases.push_back(text.substr(0, at) + mark + text.substr(at));
      }
    }
  }
  for (const std::string& text : cases)
    for (const char* after : {"", "\"z\": 9}", ", \"z\": 9}", "}"})
      ASSERT_TRUE(agrees_with_reference(text + after)) << text + after;
}

// Outside input from a conformance suite: crash and bounds checks only, since the
// reader is not a validating parser.
TEST(JsonParse, OutsideCorpusStaysInBounds) {
  const std::string dir = QF_SOURCE_DIR "/../shared/corpus/json";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) GTEST_SKIP() << dir << " is absent";
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::strstr(e->d_name, ".json") != nullptr) names.push_back(e->d_name);
  closedir(d);
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    std::string text = qf::testkit::read_file(dir + "/" + name);
    qf::JsonParser p;
    if (qf::json_parse(&p, text.c_str()) != 0) continue;
    EXPECT_TRUE(spans_inside(p)) << name;
    qf::clean_json_parser(&p);
  }
}

}  // namespace
