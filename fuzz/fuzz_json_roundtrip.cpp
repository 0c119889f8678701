// Random encoders built from the input bytes are written, read back and compared: the
// reader must give the members in order with their types and value texts, nested
// objects included. Keys and strings hold none of the characters " , { } [ ] and NUL,
// and arrays hold no arrays, so the writer's text is one the reader counts exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "json_encoder.h"
#include "json_parser.h"
#include "str.h"

namespace {

constexpr int kMaxDepth = 4;
constexpr int kMaxMembers = 12;
constexpr size_t kMaxText = 24;

struct Model {
  struct Member {
    std::string key;
    int type;
    std::string text;           // the value's expected span
    std::vector<Model> nested;  // one model for an object member
  };
  std::vector<Member> members;
};

std::string plain_text(FuzzedDataProvider& in) {
  std::string raw = in.ConsumeRandomLengthString(kMaxText);
  std::string out;
  for (char c : raw)
    if (std::strchr("\",{}[]", c) == nullptr && c != '\0') out += c;
  return out;
}

std::string integer_text(int value) {
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

std::string array_text(FuzzedDataProvider& in) {
  std::string text = "[";
  int items = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < items; ++i) {
    if (i != 0) text += ", ";
    if (in.ConsumeBool())
      text += integer_text(in.ConsumeIntegral<int>());
    else
      text += "\"" + plain_text(in) + "\"";
  }
  return text + "]";
}

std::string encoded(const qf::JsonEncoder& e) {
  char* text = qf::json_encode(&e);
  CHECK(text != nullptr);
  std::string out(text);
  std::free(text);
  return out;
}

// Appends random members to e and records what the reader should find.
void build(FuzzedDataProvider& in, qf::JsonEncoder* e, Model* model, int depth) {
  int count = in.ConsumeIntegralInRange(0, kMaxMembers);
  for (int m = 0; m < count && in.remaining_bytes() > 0; ++m) {
    Model::Member member{plain_text(in), 0, "", {}};
    const char* key = member.key.c_str();
    switch (in.ConsumeIntegralInRange(0, depth < kMaxDepth ? 6 : 5)) {
      case 0:
        member.text = plain_text(in);
        member.type = qf::JSON_STRING;
        qf::add_string(e, key, member.text.c_str());
        break;
      case 1: {
        int value = in.ConsumeIntegral<int>();
        member.text = integer_text(value);
        member.type = qf::JSON_NUMBER;
        qf::add_integer(e, key, value);
        break;
      }
      case 2: {
        // Finite floats only: the texts of infinities and non-numbers are no value form.
        float value = in.ConsumeFloatingPoint<float>();
        int digits = in.ConsumeIntegralInRange(0, 9);
        char buf[32];
        qf::ftoa(value, buf, digits);
        member.text = buf;
        member.type = qf::JSON_NUMBER;
        qf::add_number(e, key, digits, static_cast<double>(value));
        break;
      }
      case 3: {
        int flag = in.ConsumeIntegral<int>();
        member.text = flag != 0 ? "true" : "false";
        member.type = qf::JSON_BOOLEAN;
        qf::add_boolean(e, key, flag);
        break;
      }
      case 4:
        member.text = array_text(in);
        member.type = qf::JSON_ARRAY;
        qf::add_array(e, key, member.text.c_str());
        break;
      case 5: {
        // A ready-made fragment, as add_value takes it.
        member.text = plain_text(in);
        member.type = qf::JSON_STRING;
        std::string fragment = "\"" + member.key + "\": \"" + member.text + "\"";
        qf::add_value(e, fragment.c_str());
        break;
      }
      default: {
        qf::JsonEncoder nested;
        qf::ini_encoder(&nested);
        Model inner;
        build(in, &nested, &inner, depth + 1);
        member.text = encoded(nested);
        member.type = qf::JSON_OBJECT;
        member.nested.push_back(std::move(inner));
        qf::add_object(e, key, nested);
        qf::clean_json_encoder(&nested);
        break;
      }
    }
    model->members.push_back(std::move(member));
  }
}

void compare(const qf::JsonParser& p, const Model& model) {
  CHECK(p.key_count == static_cast<int>(model.members.size()));
  for (int i = 0; i < p.key_count; ++i) {
    const Model::Member& m = model.members[static_cast<size_t>(i)];
    CHECK(std::string(p.keys[i], static_cast<size_t>(p.key_lengths[i])) == m.key);
    CHECK(p.types[i] == m.type);
    CHECK(std::string(p.values[i], static_cast<size_t>(p.value_lengths[i])) == m.text);
    if (m.type != qf::JSON_OBJECT) continue;
    // By index, since a key query finds the first key that begins with it.
    char* span = qf::get_index(&p, i);
    CHECK(span != nullptr);
    qf::JsonParser nested;
    CHECK(qf::json_parse(&nested, span) == 0);
    std::free(span);
    compare(nested, m.nested.front());
    qf::clean_json_parser(&nested);
    if (qf::get_pos(&p, m.key.c_str()) == i) {
      qf::JsonParser* object = qf::get_object(&p, m.key.c_str());
      CHECK(object != nullptr);
      compare(*object, m.nested.front());
      qf::clean_json_parser(object);
      std::free(object);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  qf::JsonEncoder e;
  qf::ini_encoder(&e);
  Model model;
  build(in, &e, &model, 0);
  std::string text = encoded(e);
  CHECK(e.length == static_cast<int>(text.size()) || (e.first == nullptr && text == "{}"));
  qf::JsonParser p;
  CHECK(qf::json_parse(&p, text.c_str()) == 0);
  CHECK(qf::key_counter(text.c_str()) == p.key_count);
  compare(p, model);
  qf::clean_json_parser(&p);
  qf::clean_json_encoder(&e);
  return 0;
}
