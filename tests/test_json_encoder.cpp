// The JSON object writer: fragment forms, the running length, object texts, nested
// encoders, and the lifecycle of an encoder.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "json_encoder.h"
#include "json_parser.h"
#include "json_support.h"
#include "str.h"
#include "testkit.h"

namespace {

using qf::jsontest::Encoder;
using qf::testkit::OwnedText;

std::string ftoa_text(float value, int digits) {
  char buffer[32];
  qf::ftoa(value, buffer, digits);
  return buffer;
}

// ---------------------------------------------------------------------------
// Fragment forms

struct FragmentCase {
  const char* name;
  std::function<void(qf::JsonEncoder*)> add;
  std::string fragment;
};

TEST(JsonEncoder, EachAddWritesItsFragmentAndCountsIt) {
  const float big = std::numeric_limits<float>::max();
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
    ASSERT_NE(enc.e.first, nullptr) << c.name;
    EXPECT_EQ(enc.e.first, enc.e.last) << c.name;
    EXPECT_EQ(std::string(enc.e.first->text), c.fragment) << c.name;
    EXPECT_EQ(enc.e.length, static_cast<int>(c.fragment.size()) + 2) << c.name;
    EXPECT_EQ(enc.encode(), "{" + c.fragment + "}") << c.name;
  }
}

TEST(JsonEncoder, AddsCopyTheirTexts) {
  Encoder enc;
  char key[] = "key";
  char value[] = "value";
  qf::add_string(&enc.e, key, value);
  qf::add_array(&enc.e, key, value);
  qf::add_value(&enc.e, value);
  key[0] = 'X';
  value[0] = 'X';
  EXPECT_EQ(enc.encode(), "{\"key\": \"value\", \"key\": value, value}");
}

// ---------------------------------------------------------------------------
// Object texts and length

TEST(JsonEncoder, EmptyEncoderEncodesToBraces) {
  Encoder enc;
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
  qf::add_integer(&nested.e, "x", 1);
  qf::add_object(&enc.e, "o", nested.e);
  std::string text = enc.encode();
  EXPECT_EQ(text,
            "{\"i\": -12, \"n\": 3.250, \"b\": true, \"s\": \"text\", \"a\": [], \"v\": 1, "
            "\"o\": {\"x\": 1}}");
  EXPECT_EQ(static_cast<int>(text.size()), enc.e.length);
}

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
  EXPECT_EQ(enc.e.length, 11);
}

TEST(JsonEncoder, NestedFragmentIsACopy) {
  Encoder enc, nested;
  qf::add_integer(&nested.e, "a", 1);
  qf::add_object(&enc.e, "o", nested.e);
  qf::add_integer(&nested.e, "b", 2);
  EXPECT_EQ(enc.encode(), "{\"o\": {\"a\": 1}}");
  EXPECT_EQ(nested.encode(), "{\"a\": 1, \"b\": 2}");
}

TEST(JsonEncoder, NestsTwoLevelsDeep) {
  Encoder outer, middle, inner;
  qf::add_boolean(&inner.e, "deep", 1);
  qf::add_object(&middle.e, "inner", inner.e);
  qf::add_integer(&middle.e, "n", 3);
  qf::add_object(&outer.e, "middle", middle.e);
  std::string text = outer.encode();
  EXPECT_EQ(text, "{\"middle\": {\"inner\": {\"deep\": true}, \"n\": 3}}");
  EXPECT_EQ(outer.e.length, static_cast<int>(text.size()));
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST(JsonEncoder, EncodingTwiceGivesTwoEqualTexts) {
  Encoder enc;
  qf::add_integer(&enc.e, "a", 1);
  OwnedText first(qf::json_encode(&enc.e));
  OwnedText second(qf::json_encode(&enc.e));
  ASSERT_TRUE(first && second);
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
  EXPECT_EQ(enc.e.length, 8);
}

// add_node appends without counting; the writer still gives the whole text.
TEST(JsonEncoder, UncountedFragmentsStillEncodeWhole) {
  Encoder enc;
  qf::add_integer(&enc.e, "a", 1);
  qf::add_node(&enc.e, "\"long uncounted fragment\": \"0123456789\"");
  EXPECT_EQ(enc.e.length, 8);
  EXPECT_STREQ(enc.e.last->text, "\"long uncounted fragment\": \"0123456789\"");
  EXPECT_EQ(enc.encode(), "{\"a\": 1, \"long uncounted fragment\": \"0123456789\"}");

  Encoder outer;
  qf::add_object(&outer.e, "o", enc.e);
  EXPECT_EQ(outer.encode(), "{\"o\": {\"a\": 1, \"long uncounted fragment\": \"0123456789\"}}");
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
      qf::delete_node(enc.e.last);
      fragment.clear();
    }
    want += (i == 0 ? "" : ", ") + fragment;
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
    EXPECT_EQ(std::string(p.values[i], static_cast<size_t>(p.value_lengths[i])), values[i]);
  }
  qf::clean_json_parser(&p);
}

}  // namespace
