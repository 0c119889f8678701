// The reader's lookups: finding by index and by key prefix, typed results and their
// not-found values, conversions, nested records.
#include <gtest/gtest.h>

#include <cfenv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/json_classify.h"
#include "json_parser.h"
#include "json_support.h"
#include "testkit.h"

namespace {

using qf::jsontest::kWorkedExample;
using qf::jsontest::OwnedObject;
using qf::jsontest::Parsed;
using qf::testkit::OwnedText;
using qf::testkit::take_text;

class WorkedExample : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(record_.ok()); }
  const qf::JsonParser* p() const { return record_.get(); }
  Parsed record_{kWorkedExample};
};

TEST_F(WorkedExample, ByIndex) {
  EXPECT_EQ(take_text(qf::key_index(p(), 0)), "name");
  EXPECT_EQ(take_text(qf::get_index(p(), 0)), "Moss");
  EXPECT_EQ(take_text(qf::get_index(p(), 3)), "[1, 2, 3, 4, 5]");
  EXPECT_EQ(take_text(qf::get_index(p(), 4)), "{\"name\" : \"Moss\", \"age\": 27}");
  EXPECT_EQ(take_text(qf::key_index(p(), 6)), "<null>");
  EXPECT_EQ(take_text(qf::get_index(p(), -1)), "<null>");
}

TEST_F(WorkedExample, EveryIndexInRangeGivesACopy) {
  const char* const keys[] = {"name", "age", "test", "tab", "obj", "nb"};
  ASSERT_EQ(p()->key_count, 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(take_text(qf::key_index(p(), i)), keys[i]);
    OwnedText value(qf::get_index(p(), i));
    ASSERT_TRUE(value);
    EXPECT_EQ(std::strlen(value.get()), static_cast<size_t>(p()->value_lengths[i]));
    EXPECT_NE(value.get(), p()->values[i]);
  }
  for (int i : {-1, 6, 7, INT_MIN, INT_MAX}) {
    EXPECT_EQ(qf::key_index(p(), i), nullptr) << i;
    EXPECT_EQ(qf::get_index(p(), i), nullptr) << i;
  }
}

TEST_F(WorkedExample, Numbers) {
  EXPECT_EQ(qf::get_integer(p(), "nb"), 27);
  EXPECT_EQ(qf::get_integer(p(), "age"), 27);
  EXPECT_DOUBLE_EQ(qf::get_number(p(), "nb"), 27.8);
  EXPECT_DOUBLE_EQ(qf::get_number(p(), "age"), 27.0);
  EXPECT_DOUBLE_EQ(qf::get_number(p(), "n"), -1.0);  // name comes first and is a string
}

TEST_F(WorkedExample, BooleansTypesArraysAndPrefixes) {
  EXPECT_EQ(qf::get_boolean(p(), "test"), 1);
  EXPECT_EQ(qf::get_boolean(p(), "tab"), 0);
  EXPECT_EQ(qf::get_type(p(), "tab"), qf::JSON_ARRAY);
  EXPECT_EQ(qf::get_type(p(), "missing"), -1);
  EXPECT_EQ(take_text(qf::get_array(p(), "tab")), "[1, 2, 3, 4, 5]");
  EXPECT_EQ(take_text(qf::get_array(p(), "age")), "<null>");
  EXPECT_EQ(qf::get_pos(p(), "ag"), 1);
  EXPECT_EQ(qf::search_index(p(), "ag"), 1);
  EXPECT_EQ(take_text(qf::get_value(p(), "n")), "Moss");
}

TEST_F(WorkedExample, TypesOfEveryMember) {
  struct Case {
    const char* key;
    int type;
    int pos;
  };
  const Case cases[] = {{"name", qf::JSON_STRING, 0},  {"age", qf::JSON_NUMBER, 1},
                        {"test", qf::JSON_BOOLEAN, 2}, {"tab", qf::JSON_ARRAY, 3},
                        {"obj", qf::JSON_OBJECT, 4},   {"nb", qf::JSON_NUMBER, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(qf::get_type(p(), c.key), c.type) << c.key;
    EXPECT_EQ(qf::get_pos(p(), c.key), c.pos) << c.key;
    EXPECT_EQ(qf::search_index(p(), c.key), c.pos) << c.key;
  }
}

TEST_F(WorkedExample, NestedObject) {
  OwnedObject obj(qf::get_object(p(), "obj"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->key_count, 2);
  EXPECT_EQ(qf::get_pos(obj.get(), "name"), 0);
  EXPECT_EQ(qf::get_integer(obj.get(), "age"), 27);
  EXPECT_EQ(take_text(qf::get_value(obj.get(), "name")), "Moss");
  EXPECT_NE(obj->json, p()->json);
}

TEST_F(WorkedExample, NestedRecordOutlivesItsParent) {
  OwnedObject obj;
  {
    Parsed parent(kWorkedExample);
    ASSERT_TRUE(parent.ok());
    obj.reset(qf::get_object(parent.get(), "obj"));
  }
  ASSERT_TRUE(obj);
  EXPECT_EQ(take_text(qf::get_value(obj.get(), "name")), "Moss");
}

TEST_F(WorkedExample, TypeBoundLookupsRefuseOtherTypes) {
  EXPECT_EQ(qf::get_object(p(), "name"), nullptr);
  EXPECT_EQ(qf::get_object(p(), "tab"), nullptr);
  EXPECT_EQ(qf::get_array(p(), "obj"), nullptr);
  EXPECT_EQ(qf::get_integer(p(), "test"), -1);
  EXPECT_DOUBLE_EQ(qf::get_number(p(), "tab"), -1.0);
  EXPECT_EQ(qf::get_boolean(p(), "age"), 0);
  EXPECT_EQ(qf::get_boolean(p(), "missing"), 0);
}

// ---------------------------------------------------------------------------
// Finding by key

TEST(LookupByKey, FirstMemberWhoseKeyBeginsWithTheQueryWins) {
  Parsed r("{\"ab\": \"x\", \"a\": 1}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(qf::get_integer(r.get(), "a"), -1);  // ab, a string, is found first
  EXPECT_EQ(take_text(qf::get_value(r.get(), "a")), "x");
  EXPECT_EQ(qf::get_pos(r.get(), "a"), 0);
  EXPECT_EQ(qf::get_pos(r.get(), "ab"), 0);
  EXPECT_EQ(qf::get_pos(r.get(), "abc"), -1);  // longer than every key
  EXPECT_EQ(qf::get_pos(r.get(), "b"), -1);
}

TEST(LookupByKey, EmptyQueryFindsMemberZero) {
  Parsed r("{\"k\": \"first\", \"l\": 2}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(qf::get_pos(r.get(), ""), 0);
  EXPECT_EQ(take_text(qf::get_value(r.get(), "")), "first");
}

TEST(LookupByKey, QueryRunningOnIntoTheClosingQuoteMatches) {
  Parsed r("{\"a\": 1, \"b\": 2}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(qf::get_pos(r.get(), "b\": 2"), 1);
  EXPECT_EQ(qf::get_pos(r.get(), "b\": 3"), -1);
}

TEST(LookupByKey, EmptyKeyIsFoundByTheEmptyQuery) {
  Parsed r("{\"\": 5}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(qf::get_integer(r.get(), ""), 5);
  EXPECT_EQ(take_text(qf::key_index(r.get(), 0)), "");
}

TEST(LookupByKey, RecordWithoutMembersFindsNothing) {
  for (const char* text : {"", "{}", "}", "[1, 2]"}) {
    Parsed r(text);
    ASSERT_TRUE(r.ok()) << text;
    const qf::JsonParser* p = r.get();
    EXPECT_EQ(p->key_count, 0) << text;
    for (const char* key : {"", "a"}) {
      EXPECT_EQ(qf::get_pos(p, key), -1);
      EXPECT_EQ(qf::search_index(p, key), -1);
      EXPECT_EQ(qf::get_type(p, key), -1);
      EXPECT_EQ(qf::get_value(p, key), nullptr);
      EXPECT_DOUBLE_EQ(qf::get_number(p, key), -1.0);
      EXPECT_EQ(qf::get_integer(p, key), -1);
      int value = 7;
      EXPECT_EQ(qf::find_integer(p, key, &value), 0);
      EXPECT_EQ(value, 7);
      EXPECT_EQ(qf::get_boolean(p, key), 0);
      EXPECT_EQ(qf::get_array(p, key), nullptr);
      EXPECT_EQ(qf::get_object(p, key), nullptr);
    }
    EXPECT_EQ(qf::key_index(p, 0), nullptr);
    EXPECT_EQ(qf::get_index(p, 0), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Typed results

TEST(GetNumberAndInteger, ConvertLikeStrtodAndStrtol) {
  struct Case {
    const char* span;
    double number;
    int integer;
  };
  const Case cases[] = {
      {"27.8", 27.8, 27},
      {"27", 27.0, 27},
      {"2e1", 20.0, 2},
      {"12abc", 12.0, 12},
      {"-", 0.0, 0},
      {"-3.5", -3.5, -3},
      {"0x1A", 26.0, 0},                // strtod reads hexadecimal, strtol in base 10 does not
      {"4294967297", 4294967297.0, 1},  // low 32 bits of the 64-bit conversion
      {"2147483648", 2147483648.0, INT_MIN},
      {"-2147483649", -2147483649.0, INT_MAX},
      {"99999999999999999999", 1e20, -1},  // strtol saturates at LONG_MAX
      {"1\n", 1.0, 1},
  };
  for (const auto& c : cases) {
    std::string text = std::string("{\"v\": ") + c.span + ", \"w\": 0}";
    Parsed r(text.c_str());
    ASSERT_TRUE(r.ok()) << c.span;
    ASSERT_EQ(qf::get_type(r.get(), "v"), qf::JSON_NUMBER) << c.span;
    EXPECT_DOUBLE_EQ(qf::get_number(r.get(), "v"), c.number) << c.span;
    EXPECT_EQ(qf::get_integer(r.get(), "v"), c.integer) << c.span;
  }
}

// find_integer tells a stored -1 from a missing or non-number member, which
// get_integer gives alike, and agrees with get_integer wherever it finds a number.
TEST(FindInteger, TellsAStoredMinusOneFromNoNumber) {
  const char text[] =
      "{\"minus\": -1, \"zero\": 0, \"big\": 4294967297, \"dash\": -, \"word\": \"-1\", "
      "\"flag\": true, \"list\": [-1], \"obj\": {\"m\": -1}, \"ab\": \"x\", \"a\": 5}";
  struct Case {
    const char* key;
    int found;
    int value;  // when found
  };
  const Case cases[] = {
      {"minus", 1, -1},
      {"mi", 1, -1},  // a beginning of the key finds it
      {"", 1, -1},    // member 0
      {"zero", 1, 0},
      {"big", 1, 1},   // the low 32 bits, as get_integer gives them
      {"dash", 1, 0},  // a number span with no digit converts to 0
      {"word", 0, 0},  // a string, even one that reads as -1
      {"flag", 0, 0},
      {"list", 0, 0},
      {"obj", 0, 0},
      {"a", 0, 0},  // member ab, a string, is found first
      {"missing", 0, 0},
      {"minus1", 0, 0},  // longer than every key
  };
  Parsed r(text);
  ASSERT_TRUE(r.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const int untouched = 12345;
    int value = untouched;
    EXPECT_EQ(qf::find_integer(r.get(), c.key, &value), c.found);
    EXPECT_EQ(value, c.found ? c.value : untouched);
    EXPECT_EQ(qf::get_integer(r.get(), c.key), c.found ? c.value : -1);
  }
}

TEST(GetNumberAndInteger, LongSpansConvertWhole) {
  std::string zeros(100, '0');
  std::string text = "{\"v\": " + zeros + "42, \"w\": 1" + zeros + " }";
  Parsed r(text.c_str());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(qf::get_integer(r.get(), "v"), 42);
  EXPECT_DOUBLE_EQ(qf::get_number(r.get(), "v"), 42.0);
  EXPECT_DOUBLE_EQ(qf::get_number(r.get(), "w"), 1e100);
  EXPECT_EQ(qf::get_integer(r.get(), "w"), -1);  // LONG_MAX, low 32 bits all ones
}

// What the C library gives for a span: strtod, and the low 32 bits of strtol in base 10.
double strtod_of(const std::string& span) {
  return std::strtod(span.c_str(), nullptr);
}
int strtol_of(const std::string& span) {
  long wide = std::strtol(span.c_str(), nullptr, 10);
  return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::int64_t>(wide)));
}

// get_number and get_integer of a member whose span is `span` give exactly the C
// library's results, bit for bit.
::testing::AssertionResult converts_like_the_c_library(const std::string& span) {
  std::string text = "{\"v\": " + span + " }";
  Parsed r(text.c_str());
  if (!r.ok() || qf::get_type(r.get(), "v") != qf::JSON_NUMBER)
    return ::testing::AssertionFailure() << "not a number member";
  double got = qf::get_number(r.get(), "v");
  double want = strtod_of(span);
  if (std::memcmp(&got, &want, sizeof got) != 0)
    return ::testing::AssertionFailure() << "get_number " << got << ", strtod " << want;
  if (qf::get_integer(r.get(), "v") != strtol_of(span))
    return ::testing::AssertionFailure() << "get_integer differs from strtol";
  return ::testing::AssertionSuccess();
}

// The forms a fast conversion could read differently: hexadecimal, infinities and NaNs,
// overflow and underflow, long and exactly halfway digit strings, stray characters.
const char* const kNumberForms[] = {
    "0x1p3", "0X1A", "-0x1.8p1", "0x", "-inf", "-infinity", "-nan", "-nan(1)", "1e400",
    "-1e400", "1e-400", "4.9e-324", "2.2250738585072011e-308", "1.7976931348623157e308",
    "99999999999999999999", "-9223372036854775809", "9223372036854775807",
    "-9223372036854775808", "9223372036854775808", "2e1", "1E5", "1e+5", "1e-5", "1e", "1e+",
    "27.", "27.8", "-0", "-0.0", "0.1", "0.30000000000000004", "3.14159265358979323846",
    "123456789012345.6", "1234567890123456.7", "999999999999999", "9999999999999999",
    "9007199254740993", "9007199254740992.5", "1.5.3", "12abc", "-", "-x", "-.5", "00012",
    "-00.25", "1\n", "0.000000000000000000000000000001", "1234567.1234567", "7e22", "7e23"};

TEST(GetNumberAndInteger, EveryFormConvertsLikeTheCLibrary) {
  for (const char* span : kNumberForms) EXPECT_TRUE(converts_like_the_c_library(span)) << span;
}

TEST(GetNumberAndInteger, RandomDecimalsConvertLikeTheCLibrary) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 50000; ++round) {
    std::string span = rng() % 3 == 0 ? "-" : "";
    size_t digits = 1 + rng() % 24;
    size_t point = 1 + rng() % (digits + 1);  // past the digits: no point
    for (size_t i = 0; i < digits; ++i) {
      if (i == point) span += '.';
      span += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 5 == 0) span += "e" + std::to_string(static_cast<int>(rng() % 80) - 40);
    ASSERT_TRUE(converts_like_the_c_library(span)) << span;
  }
}

// strtod rounds in the current rounding mode; the lookups follow it.
TEST(GetNumberAndInteger, FollowTheRoundingMode) {
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    for (const char* span : {"0.1", "27.8", "-27.8", "3.14159265358979323846", "1e-5"})
      EXPECT_TRUE(converts_like_the_c_library(span)) << span << " in mode " << mode;
    std::fesetround(FE_TONEAREST);
  }
}

// In a locale whose decimal point is not '.', strtod stops at the '.', and so do the
// lookups. Runs where such a locale is installed.
TEST(GetNumberAndInteger, FollowTheLocalesDecimalPoint) {
  const char* const names[] = {"fr_FR.UTF-8", "fr_FR.utf8", "de_DE.UTF-8", "de_DE.utf8",
                               "it_IT.UTF-8", "nl_NL.UTF-8", "ru_RU.UTF-8"};
  const char* found = nullptr;
  for (const char* name : names)
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      found = name;
      break;
    }
  if (found == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
  for (const char* span : {"27.8", "0.5", "-3.25", "27"})
    EXPECT_TRUE(converts_like_the_c_library(span)) << span << " in " << found;
  std::setlocale(LC_NUMERIC, "C");
}

TEST(GetBoolean, ByFirstLetterOfTheSpan) {
  Parsed r("{\"t\": true, \"f\": false, \"x\": tru}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(qf::get_boolean(r.get(), "t"), 1);
  EXPECT_EQ(qf::get_boolean(r.get(), "f"), 0);
  EXPECT_EQ(qf::get_boolean(r.get(), "x"), 1);
  EXPECT_EQ(qf::get_type(r.get(), "f"), qf::JSON_BOOLEAN);
}

TEST(GetValue, GivesSpansAsWritten) {
  Parsed r("{\"s\": \"text\", \"a\": [1, [2]], \"o\": {\"p\": 1}, \"e\": \"\"}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(take_text(qf::get_value(r.get(), "s")), "text");
  EXPECT_EQ(take_text(qf::get_value(r.get(), "a")), "[1, [2]");
  EXPECT_EQ(take_text(qf::get_array(r.get(), "a")), "[1, [2]");
  EXPECT_EQ(take_text(qf::get_value(r.get(), "o")), "{\"p\": 1}");
  EXPECT_EQ(take_text(qf::get_value(r.get(), "e")), "");
}

TEST(GetValue, ResultsAreIndependentOfTheRecord) {
  char* value = nullptr;
  {
    Parsed r("{\"s\": \"kept\"}");
    ASSERT_TRUE(r.ok());
    value = qf::get_value(r.get(), "s");
  }
  EXPECT_EQ(take_text(value), "kept");
}

// A span whose length goes past the end of the text is copied up to the end only.
TEST(TextResults, CopyStopsAtTheEndOfTheText) {
  char json[] = "\"k\": ab";
  const char* keys[1] = {json + 1};
  const char* values[1] = {json + 5};
  int key_lengths[1] = {40};
  int value_lengths[1] = {40};
  int types[1] = {qf::JSON_ARRAY};
  qf::JsonParser p{json, 1, keys, values, key_lengths, value_lengths, types};
  EXPECT_EQ(take_text(qf::get_index(&p, 0)), "ab");
  EXPECT_EQ(take_text(qf::get_array(&p, "k")), "ab");
  EXPECT_EQ(take_text(qf::key_index(&p, 0)), "k\": ab");
}

// Number spans whose length goes past the end of the text are converted up to the end
// only, as the C library converts the terminated copy (the sanitizer builds see any read
// past the text).
TEST(TextResults, NumbersStopAtTheEndOfTheText) {
  struct Case {
    const char* json;
    double number;
  };
  const Case cases[] = {{"\"k\": 12", 12.0},
                        {"\"k\": -27.5", -27.5},
                        {"\"k\": 1234567890123456789012", 1234567890123456789012.0},
                        {"\"k\": 7e2", 700.0}};
  for (const Case& c : cases) {
    std::vector<char> json(c.json, c.json + std::strlen(c.json) + 1);
    const char* keys[1] = {json.data() + 1};
    const char* values[1] = {json.data() + 5};
    int key_lengths[1] = {1};
    int value_lengths[1] = {60};
    int types[1] = {qf::JSON_NUMBER};
    qf::JsonParser p{json.data(), 1, keys, values, key_lengths, value_lengths, types};
    long wide = std::strtol(json.data() + 5, nullptr, 10);
    EXPECT_EQ(qf::get_integer(&p, "k"), static_cast<int>(static_cast<std::uint32_t>(wide)))
        << c.json;
    EXPECT_EQ(qf::get_number(&p, "k"), c.number) << c.json;
  }
}

// ---------------------------------------------------------------------------
// Nested records

TEST(GetObject, ReachesTwoLevelsDown) {
  Parsed r("{\"o\": {\"p\": {\"q\": 1, \"s\": \"deep\"}, \"t\": 3}, \"r\": 2}");
  ASSERT_TRUE(r.ok());
  OwnedObject o(qf::get_object(r.get(), "o"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->key_count, 2);
  EXPECT_EQ(qf::get_integer(o.get(), "t"), 3);
  OwnedObject p(qf::get_object(o.get(), "p"));
  ASSERT_TRUE(p);
  EXPECT_EQ(qf::get_integer(p.get(), "q"), 1);
  EXPECT_EQ(take_text(qf::get_value(p.get(), "s")), "deep");
  EXPECT_EQ(qf::get_object(p.get(), "q"), nullptr);
  EXPECT_EQ(qf::get_integer(r.get(), "r"), 2);
}

TEST(GetObject, NestedTextThatDoesNotParseGivesNull) {
  Parsed r("{\"o\": {: 1}, \"b\": 1}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(qf::get_type(r.get(), "o"), qf::JSON_OBJECT);
  EXPECT_EQ(qf::get_object(r.get(), "o"), nullptr);  // the leak checker sees any leftover
}

TEST(GetObject, EmptyAndUnclosedObjects) {
  Parsed r("{\"e\": {}, \"u\": {\"k\": \"v\"");
  ASSERT_TRUE(r.ok());
  OwnedObject e(qf::get_object(r.get(), "e"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->key_count, 0);
  OwnedObject u(qf::get_object(r.get(), "u"));
  ASSERT_TRUE(u);
  EXPECT_EQ(take_text(qf::get_value(u.get(), "k")), "v");
}

// ---------------------------------------------------------------------------
// Key searches of small and large records

// Every query against the reference search (the first key, in the order of the text,
// that begins with the query, as strncmp compares), on every way of classifying and
// searching that the machine runs.
::testing::AssertionResult searches_like_the_reference(const std::string& text,
                                                       const std::vector<std::string>& queries) {
  namespace jc = qf::json_classify;
  jc::Path saved = jc::path();
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (jc::Path path : {jc::Path::kPortable, jc::Path::kSse2, jc::Path::kAvx2}) {
    if (!jc::available(path)) continue;
    jc::use_path(path);
    qf_reference::Parse want = qf_reference::json_parse(text.c_str());
    Parsed r(text.c_str());
    if (!r.ok() || want.result != 0) {
      result = ::testing::AssertionFailure() << "not parsed";
      break;
    }
    for (const std::string& q : queries) {
      int expected = qf_reference::find_key(text.c_str(), want, q.c_str());
      if (qf::get_pos(r.get(), q.c_str()) != expected ||
          qf::search_index(r.get(), q.c_str()) != expected) {
        result = ::testing::AssertionFailure()
                 << "path " << static_cast<int>(path) << ", query \"" << q << "\": "
                 << qf::get_pos(r.get(), q.c_str()) << " instead of " << expected;
        break;
      }
    }
  }
  jc::use_path(saved);
  return result;
}

// Records of 1, 8 and 200 members (a large one searches through its key prefixes):
// keys that share their first 8 bytes, keys shorter and longer than 8, a key at the very
// end of the text, queries running on into the closing double quote, queries one
// character short, longer than any key, empty, and missing.
TEST(LookupByKey, SearchesOverOneEightAndTwoHundredMembers) {
  for (int members : {1, 8, 200}) {
    std::vector<std::string> keys;
    for (int i = 0; i < members; ++i) {
      switch (i % 5) {
        case 0: keys.push_back("k" + std::to_string(i)); break;
        case 1: keys.push_back("abcdefgh" + std::to_string(i)); break;  // one 8-byte prefix
        case 2: keys.push_back("abcdefgh"); break;                       // appears again
        case 3: keys.push_back(std::string(i % 13, 'x')); break;          // the empty key too
        default: keys.push_back("long key number " + std::to_string(i) + " of the record");
      }
    }
    std::string text = "{";
    for (int i = 0; i < members; ++i)
      text += (i ? ", \"" : "\"") + keys[static_cast<size_t>(i)] + "\": " + std::to_string(i);
    std::string unclosed = text + ", \"z\":t";  // a short key right at the end of the text
    text += "}";
    std::vector<std::string> queries = {"", "k", "zz", "missing key", "abcdefg", "abcdefgh",
                                        "abcdefgh\"", "abcdefgh1", "abcdefgh16", "x", "xx\": ",
                                        "z", "z\":t", "z\":tr"};
    for (const std::string& k : keys) {
      queries.push_back(k);
      queries.push_back(k + "\"");
      queries.push_back(k + "\": ");
      if (!k.empty()) queries.push_back(k.substr(0, k.size() - 1));
      queries.push_back(k + "!");
    }
    EXPECT_TRUE(searches_like_the_reference(text, queries)) << members << " members";
    EXPECT_TRUE(searches_like_the_reference(unclosed, queries)) << members << " members";
  }
}

// The prefixes are compared in groups of sixteen, then eight, then one at a time, and a
// last group may run past the members into the rest of the table: every member count
// around those groups, each key found where it stands, a query that would match only
// past the members found nowhere, and on the second round the same texts parsed into
// a block another record left its prefixes in (the block kept per thread).
TEST(LookupByKey, PrefixGroupsEndWithTheMembers) {
  auto record = [](int members, int colons_in_strings) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
      text += (i ? ", \"m" : "\"m") + std::to_string(i) + "\": ";
      text += i == 0 ? "\"" + std::string(static_cast<size_t>(colons_in_strings), ':') + "\"" : "1";
    }
    return text + "}";
  };
  for (int round = 0; round < 2; ++round) {
    for (int members : {15, 16, 17, 23, 24, 25, 31, 32, 33, 40, 47, 48, 49, 64, 65}) {
      for (int extra : {0, 1, 7, 8, 9, 20}) {
        if (round == 1) {  // leave prefixes of many members in the block this thread keeps
          Parsed wide(record(60, 0).c_str());
          ASSERT_TRUE(wide.ok());
        }
        std::string text = record(members, extra);
        std::vector<std::string> queries = {"m", "m" + std::to_string(members),
                                            "m" + std::to_string(members + 1), "m59", "m1"};
        for (int i = 0; i < members; ++i) queries.push_back("m" + std::to_string(i));
        EXPECT_TRUE(searches_like_the_reference(text, queries))
            << members << " members, " << extra << " more ':'";
      }
    }
  }
}

// parse_key replaces a key of a parsed record: the key search finds the new key, in a
// record searched through its prefixes as in a small one.
TEST(LookupByKey, AKeyReplacedByParseKeyIsFound) {
  for (int members : {3, 40}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 1";
    text += "}";
    Parsed r(text.c_str());
    ASSERT_TRUE(r.ok());
    const char replacement[] = "\"renamed key\" and more";
    ASSERT_EQ(qf::parse_key(r.get(), 1, replacement), 12);
    EXPECT_EQ(qf::get_pos(r.get(), "renamed key"), 1) << members;
    EXPECT_EQ(qf::get_pos(r.get(), "renamed"), 1) << members;
    EXPECT_EQ(qf::get_pos(r.get(), "k1"), members > 10 ? 10 : -1) << members;  // k10 begins with k1
    EXPECT_EQ(qf::get_pos(r.get(), "k2"), 2) << members;
  }
}

// A record put together by hand, of many members: the lookups read its tables only.
TEST(LookupByKey, ARecordPutTogetherByHandIsSearchedThroughItsTables) {
  struct Tables {
    const char* keys[20];
    const char* values[20];
    int key_lengths[20], value_lengths[20], types[20];
  } t{};
  char json[] = "\"a\": 1";
  for (int i = 0; i < 20; ++i) {
    t.keys[i] = json + 1;
    t.values[i] = json + 5;
    t.key_lengths[i] = 1;
    t.value_lengths[i] = 1;
    t.types[i] = qf::JSON_NUMBER;
  }
  t.keys[7] = "b\": 2";
  t.values[7] = "2";
  qf::JsonParser p{json, 20, t.keys, t.values, t.key_lengths, t.value_lengths, t.types};
  EXPECT_EQ(qf::get_pos(&p, "b"), 7);
  EXPECT_EQ(qf::get_integer(&p, "b"), 2);
  EXPECT_EQ(qf::get_pos(&p, "a\": 1"), 0);
  EXPECT_EQ(qf::get_pos(&p, "c"), -1);
}

// ---------------------------------------------------------------------------
// The rounding mode and the locale changed between lookups

// A locale whose decimal point is ',': an installed one, or else one compiled into dir
// with localedef and found through LOCPATH. Its name, or null.
const char* comma_locale(const std::string& dir) {
  for (const char* name : {"fr_FR.UTF-8", "fr_FR.utf8", "de_DE.UTF-8", "de_DE.utf8"})
    if (std::setlocale(LC_NUMERIC, name) != nullptr) return name;
  std::string command = "localedef -i fr_FR -f UTF-8 '" + dir + "/fr_FR.UTF-8' >/dev/null 2>&1";
  if (std::system(command.c_str()) == -1) return nullptr;  // warnings give a status too
  setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") != nullptr ? "fr_FR.UTF-8" : nullptr;
}

// One record, one thread: each lookup follows the rounding mode and the decimal point
// of the moment, so a change between two lookups shows in the second, and the change
// back in the third.
TEST(GetNumberAndInteger, FollowRoundingAndLocaleChangedBetweenTwoLookups) {
  Parsed r("{\"tenth\": 0.1, \"nb\": 27.8, \"long\": 3.14159265358979323846, \"count\": 12}");
  ASSERT_TRUE(r.ok());
  const double tenth = qf::get_number(r.get(), "tenth");
  EXPECT_EQ(tenth, 0.1);
  ASSERT_EQ(std::fesetround(FE_DOWNWARD), 0);
  const double below = qf::get_number(r.get(), "tenth");
  const double long_below = qf::get_number(r.get(), "long");
  const double want_below = std::strtod("0.1", nullptr);
  const double want_long_below = std::strtod("3.14159265358979323846", nullptr);
  ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
  EXPECT_EQ(below, want_below);
  EXPECT_LT(below, tenth);  // 0.1 lies between two doubles: downward takes the lower
  EXPECT_EQ(long_below, want_long_below);
  EXPECT_EQ(qf::get_number(r.get(), "tenth"), tenth);
  EXPECT_EQ(qf::get_number(r.get(), "long"), std::strtod("3.14159265358979323846", nullptr));

  std::string dir = (std::filesystem::temp_directory_path() / "qf_locale_XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const char* saved_path = std::getenv("LOCPATH");
  std::string saved = saved_path != nullptr ? saved_path : "";
  const char* name = comma_locale(dir);
  double comma_nb = 0, comma_tenth = 0;
  int comma_n = 0;
  if (name != nullptr) {
    comma_nb = qf::get_number(r.get(), "nb");
    comma_tenth = qf::get_number(r.get(), "tenth");
    comma_n = qf::get_integer(r.get(), "count");
  }
  std::setlocale(LC_NUMERIC, "C");
  if (saved_path != nullptr)
    setenv("LOCPATH", saved.c_str(), 1);
  else
    unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
  if (name == nullptr) GTEST_SKIP() << "no locale with a decimal comma, and localedef made none";
  EXPECT_EQ(comma_nb, 27.0) << name;  // strtod stops at the '.'
  EXPECT_EQ(comma_tenth, 0.0) << name;
  EXPECT_EQ(comma_n, 12) << name;
  EXPECT_EQ(qf::get_number(r.get(), "nb"), 27.8);  // back in "C"
}

// ---------------------------------------------------------------------------
// Records read from several threads at once

TEST(Lookups, SeveralThreadsReadOneRecord) {
  Parsed r(kWorkedExample);
  ASSERT_TRUE(r.ok());
  std::vector<std::thread> readers;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        OwnedObject obj(qf::get_object(r.get(), "obj"));
        OwnedText name(qf::get_value(r.get(), "name"));
        if (obj && qf::get_integer(obj.get(), "age") == 27 && name &&
            std::strcmp(name.get(), "Moss") == 0 && qf::get_integer(r.get(), "nb") == 27)
          ++good[static_cast<size_t>(t)];
      }
    });
  for (auto& th : readers) th.join();
  for (int g : good) EXPECT_EQ(g, 200);
}

}  // namespace
