// The JSON object writer: fragment forms, the running length, object texts, nested
// encoders, and the lifecycle of an encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json_encoder.h"
#include "json_parser.h"
#include "json_support.h"
#include "str.h"
#include "testkit.h"

namespace {

using qf::jsontest::Encoder;
using qf::testkit::OwnedText;

// The float parameter narrows a double at the call. Tests take their expected text from ftoa
// itself where the form is not spelled out, as for infinities and values that are not numbers.
std::string ftoa_text(float value, int digits) {
  char buffer[32];
  qf::ftoa(value, buffer, digits);
  return buffer;
}

// ---------------------------------------------------------------------------
// Fragment forms

struct FragmentCase {
  const char* name;
  // A std::function rather than a plain function pointer, because one of the cases captures a
  // local value.
  std::function<void(qf::JsonEncoder*)> add;
  // The member's text alone, without the braces that the encoder puts around the whole object.
  std::string fragment;
};

TEST(JsonEncoder, EachAddWritesItsFragmentAndCountsIt) {
  // This value times (1 + 1e-9) is a double above the largest float, but less than half a float
  // step above it, so narrowing brings it back to the largest float. 1e300 is far beyond that and
  // narrows to infinity.
  const float big = std::numeric_limits<float>::max();
  // Fractions are cut, not rounded: 25.698 with two digits gives 25.69. The value is narrowed to a
  // float first, and the float nearest to 2.05 is about 2.0499999, so the cut gives 2.04 where the
  // double might suggest 2.05.
  const FragmentCase cases[] = {
      {"integer", [](auto* e) { qf::add_integer(e, "vie", 42); }, "\"vie\": 42"},
      {"negative integer", [](auto* e) { qf::add_integer(e, "value", -7); }, "\"value\": -7"},
      {"zero", [](auto* e) { qf::add_integer(e, "value", 0); }, "\"value\": 0"},
      {"int min", [](auto* e) { qf::add_integer(e, "m", INT_MIN); }, "\"m\": -2147483648"},
      {"int max", [](auto* e) { qf::add_integer(e, "m", INT_MAX); }, "\"m\": 2147483647"},
      {"number cut", [](auto* e) { qf::add_number(e, "nb", 2, 25.698); }, "\"nb\": 25.69"},
      {"number no digits", [](auto* e) { qf::add_number(e, "nb", 0, 25.698); }, "\"nb\": 25"},
      {"number half", [](auto* e) { qf::add_number(e, "nb", 2, 0.5); }, "\"nb\": 0.50"},
      {"number negative", [](auto* e) { qf::add_number(e, "nb", 1, -2.5); }, "\"nb\": -2.5"},
      {"number in single precision", [](auto* e) { qf::add_number(e, "nb", 2, 2.05); },
       "\"nb\": 2.04"},
      {"number beyond float range", [](auto* e) { qf::add_number(e, "nb", 2, 1e300); },
       "\"nb\": " + ftoa_text(std::numeric_limits<float>::infinity(), 2)},
      {"number below float range", [](auto* e) { qf::add_number(e, "nb", 2, -1e300); },
       "\"nb\": " + ftoa_text(-std::numeric_limits<float>::infinity(), 2)},
      {"number just above the largest float",
       [big](auto* e) { qf::add_number(e, "nb", 0, static_cast<double>(big) * (1 + 1e-9)); },
       "\"nb\": " + ftoa_text(big, 0)},
      {"number not a number", [](auto* e) { qf::add_number(e, "nb", 2, std::nan("")); },
       "\"nb\": " + ftoa_text(std::nanf(""), 2)},
      {"false", [](auto* e) { qf::add_boolean(e, "bool", 0); }, "\"bool\": false"},
      {"true from 2", [](auto* e) { qf::add_boolean(e, "bool", 2); }, "\"bool\": true"},
      {"true from -1", [](auto* e) { qf::add_boolean(e, "bool", -1); }, "\"bool\": true"},
      {"string", [](auto* e) { qf::add_string(e, "etat", "ok"); }, "\"etat\": \"ok\""},
      {"empty key and string", [](auto* e) { qf::add_string(e, "", ""); }, "\"\": \"\""},
      {"string not escaped", [](auto* e) { qf::add_string(e, "k\"", "a\\b\"c\nd"); },
       "\"k\"\": \"a\\b\"c\nd\""},
      {"array without quotes", [](auto* e) { qf::add_array(e, "tab", "[1, 2, 3]"); },
       "\"tab\": [1, 2, 3]"},
      {"value as given", [](auto* e) { qf::add_value(e, "\"test\": \"aze\nrty\""); },
       "\"test\": \"aze\nrty\""},
      {"empty value", [](auto* e) { qf::add_value(e, ""); }, ""},
  };
  for (const auto& c : cases) {
    Encoder enc;
    c.add(&enc.e);
    // Even the empty value must leave a node. The check is fatal because the following lines read
    // through this pointer.
    ASSERT_NE(enc.e.first, nullptr) << c.name;
    EXPECT_EQ(enc.e.first, enc.e.last) << c.name;
    EXPECT_EQ(std::string(enc.e.first->text), c.fragment) << c.name;
    // The two extra characters are the braces, counted along with the first fragment: "vie": 42
    // has 9 characters, so the length is 11.
    EXPECT_EQ(enc.e.length, static_cast<int>(c.fragment.size()) + 2) << c.name;
    EXPECT_EQ(enc.encode(), "{" + c.fragment + "}") << c.name;
  }
}

// The digits are counted before they are written: every count from 1 to 10, at each
// side of the powers of ten and of two, with either sign.
TEST(JsonEncoder, IntegersAtEveryDigitCountAreWrittenInFull) {
  std::vector<long long> values = {0, INT_MAX, INT_MIN};
  // The counter is a long long because the last step takes it to 10000000000, past the range of
  // int, before the loop ends. The values stored reach 1000000001 at most, so the later cast to
  // int keeps them.
  for (long long power = 1; power <= 1000000000; power *= 10)
    for (long long v : {power - 1, power, power + 1}) values.insert(values.end(), {v, -v});
  for (int bit = 0; bit < 31; ++bit) {
    long long v = 1LL << bit;
    values.insert(values.end(), {v - 1, v, v + 1, -v});
  }
  for (long long v : values) {
    Encoder enc;
    qf::add_integer(&enc.e, "n", static_cast<int>(v));
    EXPECT_EQ(enc.encode(), "{\"n\": " + std::to_string(static_cast<int>(v)) + "}");
  }
}

TEST(JsonEncoder, AddsCopyTheirTexts) {
  Encoder enc;
  char key[] = "key";
  char value[] = "value";
  qf::add_string(&enc.e, key, value);
  qf::add_array(&enc.e, key, value);
  qf::add_value(&enc.e, value);
  // Both buffers change after the adds and before the encode, so a fragment that still pointed at
  // the caller's memory would show an X. The array and the bare value carry no quotes, since
  // neither add puts any around its text.
  key[0] = 'X';
  value[0] = 'X';
  EXPECT_EQ(enc.encode(), "{\"key\": \"value\", \"key\": value, value}");
}

// ---------------------------------------------------------------------------
// Object texts and length

TEST(JsonEncoder, EmptyEncoderEncodesToBraces) {
  Encoder enc;
  // An empty encoder has length 0 although its text is the two characters "{}". The braces enter
  // the count only with the first counted fragment.
  EXPECT_EQ(enc.e.length, 0);
  EXPECT_EQ(enc.e.first, nullptr);
  EXPECT_EQ(enc.e.last, nullptr);
  EXPECT_EQ(enc.encode(), "{}");
}

TEST(JsonEncoder, FragmentsJoinWithSeparatorsAndLengthIsTheTextSize) {
  Encoder enc;
  qf::add_integer(&enc.e, "code", 200);
  qf::add_string(&enc.e, "etat", "ok");
  std::string text = enc.encode();
  EXPECT_EQ(text, "{\"code\": 200, \"etat\": \"ok\"}");
  EXPECT_EQ(text.size(), 27u);
  // The first fragment has 11 characters and makes the length 13 with the braces. The second adds
  // its 12 and 2 for the separator, which gives 27, the size of the text without a terminating
  // zero.
  EXPECT_EQ(enc.e.length, 27);
}

TEST(JsonEncoder, LengthFollowsEveryKindOfFragment) {
  Encoder enc;
  qf::add_integer(&enc.e, "i", -12);
  qf::add_number(&enc.e, "n", 3, 3.25);
  qf::add_boolean(&enc.e, "b", 1);
  qf::add_string(&enc.e, "s", "text");
  qf::add_array(&enc.e, "a", "[]");
  qf::add_value(&enc.e, "\"v\": 1");
  Encoder nested;
  // The nested encoder is filled before it is added, because add_object takes its text at that
  // moment.
  qf::add_integer(&nested.e, "x", 1);
  qf::add_object(&enc.e, "o", nested.e);
  std::string text = enc.encode();
  EXPECT_EQ(text,
            "{\"i\": -12, \"n\": 3.250, \"b\": true, \"s\": \"text\", \"a\": [], \"v\": 1, "
            "\"o\": {\"x\": 1}}");
  EXPECT_EQ(static_cast<int>(text.size()), enc.e.length);
}

// Adding does not look for an earlier member of the same name, so a caller who wants unique keys
// has to see to it before the add.
TEST(JsonEncoder, KeyAppendedTwiceIsWrittenTwice) {
  Encoder enc;
  qf::add_integer(&enc.e, "a", 1);
  qf::add_integer(&enc.e, "a", 2);
  EXPECT_EQ(enc.encode(), "{\"a\": 1, \"a\": 2}");
}

TEST(JsonEncoder, FragmentsFormADoublyLinkedChain) {
  Encoder enc;
  qf::add_integer(&enc.e, "a", 1);
  qf::add_integer(&enc.e, "b", 2);
  qf::add_integer(&enc.e, "c", 3);
  const qf::JsonEncoderNode* a = enc.e.first;
  const qf::JsonEncoderNode* c = enc.e.last;
  // These two fatal checks come before b is read, so a broken chain ends the test with a message
  // instead of a null dereference.
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->next, nullptr);
  const qf::JsonEncoderNode* b = a->next;
  EXPECT_EQ(a->previous, nullptr);
  EXPECT_EQ(b->previous, a);
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(c->previous, b);
  EXPECT_EQ(c->next, nullptr);
  EXPECT_STREQ(b->text, "\"b\": 2");
}

// ---------------------------------------------------------------------------
// Nested encoders

TEST(JsonEncoder, NestedObjectIsWrittenAsItsText) {
  Encoder enc, nested;
  qf::add_integer(&enc.e, "vie", 42);
  qf::add_string(&nested.e, "etat", "ok");
  qf::add_object(&enc.e, "obj", nested.e);
  EXPECT_EQ(enc.encode(), "{\"vie\": 42, \"obj\": {\"etat\": \"ok\"}}");
  EXPECT_EQ(enc.e.length, static_cast<int>(enc.encode().size()));
}

TEST(JsonEncoder, NestedEmptyEncoderIsWrittenAsBraces) {
  Encoder enc, nested;
  qf::add_object(&enc.e, "obj", nested.e);
  EXPECT_STREQ(enc.e.first->text, "\"obj\": {}");
  EXPECT_EQ(enc.encode(), "{\"obj\": {}}");
  // The fragment "obj": {} has 9 characters, and the outer braces bring it to 11. The inner braces
  // count although the nested encoder's own length is 0.
  EXPECT_EQ(enc.e.length, 11);
}

TEST(JsonEncoder, NestedFragmentIsACopy) {
  Encoder enc, nested;
  qf::add_integer(&nested.e, "a", 1);
  qf::add_object(&enc.e, "o", nested.e);
  // Added after the nesting, so it shows up in the nested encoder's own text only.
  qf::add_integer(&nested.e, "b", 2);
  EXPECT_EQ(enc.encode(), "{\"o\": {\"a\": 1}}");
  EXPECT_EQ(nested.encode(), "{\"a\": 1, \"b\": 2}");
}

TEST(JsonEncoder, NestsTwoLevelsDeep) {
  Encoder outer, middle, inner;
  qf::add_boolean(&inner.e, "deep", 1);
  qf::add_object(&middle.e, "inner", inner.e);
  qf::add_integer(&middle.e, "n", 3);
  // The levels are joined from the inside out: middle must already hold both of its members here,
  // since a later add to it would not reach outer.
  qf::add_object(&outer.e, "middle", middle.e);
  std::string text = outer.encode();
  EXPECT_EQ(text, "{\"middle\": {\"inner\": {\"deep\": true}, \"n\": 3}}");
  EXPECT_EQ(outer.e.length, static_cast<int>(text.size()));
}

// ---------------------------------------------------------------------------
// Number texts

// add_number writes what ftoa writes for the value narrowed to a float, whatever the
// digits asked: every fixed-point form, the ones around powers of ten and of two, the
// cut (not rounded) fractions, signs and the forms ftoa writes otherwise.
TEST(JsonEncoder, NumbersAreWrittenAsFtoaWritesThem) {
  // The fixed values stand at edges: both zeros, fractions that would round up to the next unit,
  // 2147483520, which is the largest float below two to the 31st, that power itself with either
  // sign, and 1e39, which only a double can hold.
  std::vector<double> values = {0.0,        -0.0,        1.0,        -1.0,       0.5,
                                25.698,     27.8,        0.125,      -17.25,     9.99999,
                                0.0999999,  99.5,        100.0,      1e-7,       -1e-7,
                                123456.789, 2147483520., 2147483648., -2147483648., 1e30,
                                -3.4e38,    1e39,        0.3,        1.0 / 3.0,  65535.99};
  std::mt19937 rng(17);
  for (int i = 0; i < 4000; ++i) {
    // The quotient lies in [0, 1) and the exponent runs from -8 to 31, so the magnitudes stay
    // below two to the 31st and spread over many scales instead of crowding near the top.
    double magnitude = std::ldexp(static_cast<double>(rng()) / 4294967296.0,
                                  static_cast<int>(rng() % 40) - 8);
    values.push_back(rng() % 2 ? magnitude : -magnitude);
  }
  values.push_back(std::numeric_limits<double>::quiet_NaN());
  values.push_back(std::numeric_limits<double>::infinity());
  // The digit counts go below zero and past nine, so unusual requests are held to the text of ftoa
  // too.
  for (double v : values)
    for (int digits : {-3, -1, 0, 1, 2, 3, 5, 8, 9, 10, 12}) {
      Encoder enc;
      qf::add_number(&enc.e, "k", digits, v);
      ASSERT_EQ(enc.encode(), "{\"k\": " + ftoa_text(static_cast<float>(v), digits) + "}")
          << v << " with " << digits << " digits";
    }
}

TEST(JsonEncoder, IntegersAreWrittenInDecimal) {
  // INT_MIN has no positive counterpart in an int, so code that negates first and then writes
  // digits would fail on it, while its neighbour INT_MIN + 1 can still be negated.
  const int values[] = {0, 1, -1, 9, 10, -10, 99, 100, 101, 999, 1000, 65536, -65536,
                        123456789, 1000000000, INT_MAX, INT_MIN, INT_MIN + 1};
  for (int v : values) {
    Encoder enc;
    qf::add_integer(&enc.e, "i", v);
    EXPECT_EQ(enc.encode(), "{\"i\": " + std::to_string(v) + "}");
  }
}

// Keys and values of every length up to past the copies made 8, 16 and 32 bytes at a
// time: each is copied whole, and nothing past it shows in the text.
TEST(JsonEncoder, TextsOfEveryShortLengthAreCopiedWhole) {
  // The upper bound of 70 passes two 32-byte steps by 6 characters, so whole steps and remainders
  // both occur.
  for (size_t n = 0; n <= 70; ++n) {
    std::string key(n, 'k'), value;
    // The letters repeat only every 26 characters, which is no multiple of 8, so a piece copied
    // from or to the wrong offset changes the text. A run of one letter, as in the key, would hide
    // that.
    for (size_t i = 0; i < n; ++i) value += static_cast<char>('a' + i % 26);
    Encoder enc;
    qf::add_string(&enc.e, key.c_str(), value.c_str());
    qf::add_array(&enc.e, "a", ("[" + value + "]").c_str());
    qf::add_value(&enc.e, value.c_str());
    qf::add_integer(&enc.e, key.c_str(), static_cast<int>(n));
    qf::add_boolean(&enc.e, key.c_str(), 1);
    EXPECT_EQ(enc.encode(), "{\"" + key + "\": \"" + value + "\", \"a\": [" + value + "], " +
                                value + ", \"" + key + "\": " + std::to_string(n) + ", \"" +
                                key + "\": true}")
        << n;
  }
}

// ---------------------------------------------------------------------------
// Blocks kept per thread

// The chunks a cleaned encoder leaves are taken by the thread's next encoders, nested
// ones among them, cleaned in any order, and by encoders cleaned on other threads: every
// text stays whole (the sanitizer builds see any block used after its release, or left
// behind when the threads end).
TEST(JsonEncoder, ChunksPassFromEncoderToEncoderAndThread) {
  // Builds depth + 1 encoders, each nested in the one before it, and returns the outermost text.
  // It captures nothing, so two threads can call it at the same time without sharing any state of
  // its own.
  auto reply = [](int round, int depth) {
    std::vector<std::unique_ptr<Encoder>> levels;
    // The encoders are held by pointer, so the reordering below moves only the pointers and an
    // encoder with a filled chain stays at its address.
    for (int d = 0; d <= depth; ++d) levels.push_back(std::make_unique<Encoder>());
    std::string want = "{}";
    // Goes from the deepest level up, because a level has to be complete before the one above it
    // takes its text.
    for (int d = depth; d >= 0; --d) {
      qf::JsonEncoder* e = &levels[static_cast<size_t>(d)]->e;
      for (int m = 0; m < 3 + round % 40; ++m)
        qf::add_string(e, ("key" + std::to_string(m)).c_str(), "quill and feathers");
      if (d < depth) qf::add_object(e, "nested", levels[static_cast<size_t>(d) + 1]->e);
    }
    // The text must be taken before the reordering, since levels[0] is the outermost encoder only
    // until then.
    std::string text = levels[0]->encode();
    // The nested levels are cleaned first, last or in between, as the Encoders go.
    if (round % 3 == 1) std::reverse(levels.begin(), levels.end());
    // Rotating by depth / 2 stays inside the vector, which has depth + 1 entries. With depth 4 the
    // levels then stand in the order 2, 3, 4, 0, 1.
    if (round % 3 == 2) std::rotate(levels.begin(), levels.begin() + depth / 2, levels.end());
    return text;
  };
  std::string first = reply(0, 4);
  for (int round = 0; round < 300; ++round) {
    std::string text = reply(round, round % 6);
    qf::JsonParser p;
    ASSERT_EQ(qf::json_parse(&p, text.c_str()), 0) << text;
    // The count covers the outermost members only, with the nested object as one more when there
    // is depth. In round 47 that is 3 + 7 strings and one object, so 11.
    EXPECT_EQ(p.key_count, 3 + round % 40 + (round % 6 > 0 ? 1 : 0)) << round;
    qf::clean_json_parser(&p);
  }
  // The same call as before the loop must give the same text after 300 rounds of reuse, so nothing
  // left by earlier encoders may show through.
  EXPECT_EQ(reply(0, 4), first);
  // Encoders filled on one thread and cleaned on another, while both threads write.
  std::vector<std::unique_ptr<Encoder>> moved;
  std::string want = "{";
  for (int m = 0; m < 50; ++m) want += (m ? ", \"n\": " : "\"n\": ") + std::to_string(m);
  want += "}";
  // The encoders are filled before the second thread starts, and this thread leaves them alone
  // until the join, so the vector needs no lock.
  for (int i = 0; i < 20; ++i) {
    moved.push_back(std::make_unique<Encoder>());
    for (int m = 0; m < 50; ++m) qf::add_integer(&moved.back()->e, "n", m);
  }
  // The captures are references to locals of this test, so the join below has to come before they
  // go out of scope.
  std::thread other([&moved, &reply, &want] {
    for (auto& enc : moved) {
      EXPECT_EQ(enc->encode(), want);
      qf::clean_json_encoder(&enc->e);
      // Called right after the clean, so that this thread's next encoders can take up the memory
      // that the moved encoder has just left.
      EXPECT_FALSE(reply(7, 2).empty());
    }
  });
  for (int round = 0; round < 100; ++round) EXPECT_FALSE(reply(round, 3).empty());
  other.join();
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST(JsonEncoder, EncodingTwiceGivesTwoEqualTexts) {
  Encoder enc;
  qf::add_integer(&enc.e, "a", 1);
  OwnedText first(qf::json_encode(&enc.e));
  OwnedText second(qf::json_encode(&enc.e));
  ASSERT_TRUE(first && second);
  // Each encode returns a text of its own that the caller owns, so releasing or keeping one does
  // not affect the other, and the add that follows leaves the first text as it was.
  EXPECT_NE(first.get(), second.get());
  EXPECT_STREQ(first.get(), second.get());
  qf::add_string(&enc.e, "b", "x");
  EXPECT_EQ(enc.encode(), "{\"a\": 1, \"b\": \"x\"}");
  EXPECT_STREQ(first.get(), "{\"a\": 1}");
}

TEST(JsonEncoder, CleanEmptiesTheEncoderForReuse) {
  Encoder enc;
  qf::clean_json_encoder(&enc.e);  // cleaning an empty encoder changes nothing
  EXPECT_EQ(enc.encode(), "{}");
  qf::add_integer(&enc.e, "a", 1);
  qf::add_string(&enc.e, "b", "x");
  qf::clean_json_encoder(&enc.e);
  EXPECT_EQ(enc.e.first, nullptr);
  EXPECT_EQ(enc.e.last, nullptr);
  EXPECT_EQ(enc.e.length, 0);
  EXPECT_EQ(enc.encode(), "{}");
  qf::add_integer(&enc.e, "c", 3);
  EXPECT_EQ(enc.encode(), "{\"c\": 3}");
  // The count starts afresh after a clean: the fragment's 6 characters and the two braces give 8,
  // with nothing carried over from the members before.
  EXPECT_EQ(enc.e.length, 8);
}

// add_node appends without counting; the writer still gives the whole text.
TEST(JsonEncoder, UncountedFragmentsStillEncodeWhole) {
  Encoder enc;
  qf::add_integer(&enc.e, "a", 1);
  qf::add_node(&enc.e, "\"long uncounted fragment\": \"0123456789\"");
  // Only the first member is counted, 6 characters and the braces. The length can therefore be
  // smaller than the text, and code that sizes a buffer from it alone would fall short once
  // add_node has been used.
  EXPECT_EQ(enc.e.length, 8);
  EXPECT_STREQ(enc.e.last->text, "\"long uncounted fragment\": \"0123456789\"");
  EXPECT_EQ(enc.encode(), "{\"a\": 1, \"long uncounted fragment\": \"0123456789\"}");

  Encoder outer;
  qf::add_object(&outer.e, "o", enc.e);
  EXPECT_EQ(outer.encode(), "{\"o\": {\"a\": 1, \"long uncounted fragment\": \"0123456789\"}}");
  // Nesting counts the text that was really written, so the outer length is exact although the
  // inner encoder's length is not.
  EXPECT_EQ(outer.e.length, static_cast<int>(outer.encode().size()));

  Encoder only;
  qf::add_node(&only.e, "\"x\": 1");
  EXPECT_EQ(only.e.length, 0);
  EXPECT_EQ(only.encode(), "{\"x\": 1}");
}

// delete_node releases a fragment's text; the chain stays and is cleaned as usual.
TEST(JsonEncoder, DeletedNodeLeavesItsPlaceEmpty) {
  Encoder enc;
  qf::add_integer(&enc.e, "a", 1);
  qf::add_integer(&enc.e, "b", 2);
  qf::JsonEncoderNode* b = enc.e.last;
  qf::delete_node(b);
  EXPECT_EQ(b->text, nullptr);
  EXPECT_EQ(enc.e.last, b);
  EXPECT_EQ(enc.e.first->next, b);
  // The node stays linked without a text, so the encoder still writes the separator before it and
  // nothing after. The result is "{"a": 1, }", which a caller has to expect after deleting a node.
  EXPECT_EQ(enc.encode(), "{\"a\": 1, }");
}

// Many fragments of every size, some larger than any block the writer groups fragments
// in, nested objects among them, one deleted and some uncounted: the text is exactly the
// fragments joined, and the chain runs both ways through all of them.
TEST(JsonEncoder, ManyAndLargeFragmentsEncodeWhole) {
  Encoder enc, nested;
  qf::add_string(&nested.e, "inner", std::string(3000, 'n').c_str());
  std::string want = "{";
  std::vector<qf::JsonEncoderNode*> nodes;
  for (int i = 0; i < 3000; ++i) {
    std::string key = "k" + std::to_string(i);
    std::string fragment;
    // The remainders 7, 3 and 9 can't meet on one index, so the order of the branches does not
    // matter. Over 3000 rounds they give 6 values of 20007 to 22507 characters, 12 nested objects
    // and 30 uncounted fragments.
    if (i % 500 == 7) {
      std::string value(20000 + i, 'v');
      qf::add_string(&enc.e, key.c_str(), value.c_str());
      fragment = "\"" + key + "\": \"" + value + "\"";
    } else if (i % 250 == 3) {
      qf::add_object(&enc.e, key.c_str(), nested.e);
      fragment = "\"" + key + "\": {\"inner\": \"" + std::string(3000, 'n') + "\"}";
    } else if (i % 100 == 9) {
      fragment = "\"" + key + "\": " + std::to_string(i);
      qf::add_node(&enc.e, fragment.c_str());
    } else {
      qf::add_integer(&enc.e, key.c_str(), i);
      fragment = "\"" + key + "\": " + std::to_string(i);
    }
    if (i == 1234) {
      // Index 1234 falls in the plain integer branch, and last is the node just added. Clearing
      // the expected fragment but not its separator leaves two separators in a row in the wanted
      // text.
      qf::delete_node(enc.e.last);
      fragment.clear();
    }
    want += (i == 0 ? "" : ", ") + fragment;
    // The address is noted as the node is added and compared after all the adds, so a node that
    // moved while the chain grew would be noticed.
    nodes.push_back(enc.e.last);
  }
  want += "}";
  EXPECT_EQ(enc.encode(), want);
  ASSERT_EQ(enc.e.first, nodes.front());
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i]->previous, i == 0 ? nullptr : nodes[i - 1]) << i;
    EXPECT_EQ(nodes[i]->next, i + 1 == nodes.size() ? nullptr : nodes[i + 1]) << i;
  }
}

// What the writer writes, the reader reads back member for member.
TEST(JsonEncoder, ReaderReadsTheWritersText) {
  Encoder enc, nested;
  qf::add_string(&nested.e, "etat", "ok");
  qf::add_integer(&enc.e, "vie", 42);
  qf::add_number(&enc.e, "nb", 2, 25.698);
  qf::add_boolean(&enc.e, "ok", 1);
  qf::add_array(&enc.e, "tab", "[1, 2]");
  qf::add_object(&enc.e, "obj", nested.e);
  qf::add_string(&enc.e, "name", "Moss");
  OwnedText text(qf::json_encode(&enc.e));
  qf::JsonParser p;
  ASSERT_EQ(qf::json_parse(&p, text.get()), 0);
  ASSERT_EQ(p.key_count, 6);
  const int types[] = {qf::JSON_NUMBER, qf::JSON_NUMBER, qf::JSON_BOOLEAN,
                       qf::JSON_ARRAY,  qf::JSON_OBJECT, qf::JSON_STRING};
  const char* const values[] = {"42", "25.69", "true", "[1, 2]", "{\"etat\": \"ok\"}", "Moss"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(p.types[i], types[i]) << i;
    // The value is read by its stored length, not up to a zero byte. Strings come back without
    // their quotes, while arrays and objects keep their brackets and braces.
    EXPECT_EQ(std::string(p.values[i], static_cast<size_t>(p.value_lengths[i])), values[i]);
  }
  qf::clean_json_parser(&p);
}

}  // namespace
