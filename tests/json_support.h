// json_support: the toolkit's JSON records held by a test: an encoder and a parsed text
// that clean themselves, and the owning pointer of a record that get_object gives out.
// Owning pointers of plain malloc'ed results are testkit.h's.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "json_reference.h"
#include "json_encoder.h"
#include "json_parser.h"
#include "testkit.h"

namespace qf::jsontest {

// The reader's reading of text (result, count and member spans) against the reference
// reading of the same rules.
inline ::testing::AssertionResult agrees_with_reference(const std::string& text) {
  qf_reference::Parse want = qf_reference::json_parse(text.c_str());
  if (key_counter(text.c_str()) != want.counted)
    return ::testing::AssertionFailure() << "key_counter differs";
  JsonParser p;
  int got = json_parse(&p, text.c_str());
  if (got != want.result) return ::testing::AssertionFailure() << "result " << got;
  if (got != 0) return ::testing::AssertionSuccess();
  std::vector<qf_reference::Member> members;
  for (int i = 0; i < p.key_count; ++i)
    members.push_back({static_cast<std::size_t>(p.keys[i] - p.json),
                       static_cast<std::size_t>(p.key_lengths[i]),
                       static_cast<std::size_t>(p.values[i] - p.json),
                       static_cast<std::size_t>(p.value_lengths[i]), p.types[i]});
  clean_json_parser(&p);
  if (members != want.members) return ::testing::AssertionFailure() << "members differ";
  return ::testing::AssertionSuccess();
}

// The reader's worked example, the object the demonstration routine parse reads.
inline constexpr char kWorkedExample[] =
    "{\"name\" : \"Moss\", \"age\": 27, \"test\": true, \"tab\": [1, 2, 3, 4, 5], \"obj\": "
    "{\"name\" : \"Moss\", \"age\": 27}, \"nb\": 27.8 }";

// An encoder that cleans itself.
struct Encoder {
  JsonEncoder e;
  Encoder() { ini_encoder(&e); }
  ~Encoder() { clean_json_encoder(&e); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  // The object's text; "" (and a failure) when json_encode gives none.
  std::string encode() const {
    testkit::OwnedText text(json_encode(&e));
    EXPECT_TRUE(text);
    return text ? std::string(text.get()) : std::string();
  }
};

// A parsed text that cleans itself; ok() when json_parse took it.
class Parsed {
 public:
  explicit Parsed(const char* text) { ok_ = json_parse(&p_, text) == 0; }
  ~Parsed() {
    if (ok_) clean_json_parser(&p_);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  bool ok() const { return ok_; }
  JsonParser* get() { return &p_; }
  const JsonParser* get() const { return &p_; }

 private:
  JsonParser p_{};
  bool ok_;
};

// A record given by get_object: clean_json_parser, then the record's storage.
struct ObjectDeleter {
  void operator()(JsonParser* p) const {
    clean_json_parser(p);
    std::free(p);
  }
};
using OwnedObject = std::unique_ptr<JsonParser, ObjectDeleter>;

}  // namespace qf::jsontest
