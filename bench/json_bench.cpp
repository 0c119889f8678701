// json_bench: the JSON codec beside RapidJSON and simdjson, on the same bytes.
//
// Reading, on three inputs (the 116-byte demonstration text, and objects of about 512
// bytes and 2 KB in the writer's layout with strings, integers, decimals, booleans, an
// array and a nested object):
//   qf_parse           json_parse + clean_json_parser
//   qf_parse_lookup    json_parse + three key lookups (a string, an integer, a decimal)
//   rapidjson_parse    Document::Parse, a new Document each time
//   rapidjson_insitu   Document::ParseInsitu on a fresh copy of the text
//   rapidjson_lookup   Document::Parse + the same three lookups
//   simdjson_parse     DOM parse with one reused parser, input padded once
//   simdjson_lookup    the same + the same three lookups
// Writing a 10-member object: qf_encode (ini_encoder, ten adds, json_encode, release,
// clean) beside rapidjson_writer (Writer into a new StringBuffer).
//
// Build in Release and run:
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target json_bench && build-release/bench/json_bench
#include <benchmark/benchmark.h>

// g++ 12 sees a use after free in RapidJSON's stack once inlined; the code is RapidJSON's.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json_encoder.h"
#include "json_parser.h"
#include "simdjson.h"

namespace {

const char kDemonstration[] =
    "{\"name\" : \"Moss\", \"age\": 27, \"test\": true, \"tab\": [1, 2, 3, 4, 5], \"obj\": "
    "{\"name\" : \"Moss\", \"age\": 27}, \"nb\": 27.8 }";

struct Input {
  std::string name;
  std::string text;
  // Looked up after the parse: a string, an integer and a decimal member.
  std::string string_key, integer_key, number_key;
};

// An object in the writer's layout of at least `size` bytes: rounds of mixed members,
// then the three looked-up members last, so that the lookups walk the whole table.
std::string writer_object(size_t size) {
  qf::JsonEncoder e;
  qf::ini_encoder(&e);
  qf::JsonEncoder nested;
  qf::ini_encoder(&nested);
  qf::add_string(&nested, "city", "Lyon");
  qf::add_integer(&nested, "zip", 69001);
  for (int round = 0; e.length + 90 < static_cast<int>(size); ++round) {
    std::string r = std::to_string(round);
    qf::add_string(&e, ("label" + r).c_str(), "quill and feathers");
    qf::add_integer(&e, ("count" + r).c_str(), 1000 + round);
    qf::add_number(&e, ("ratio" + r).c_str(), 2, 25.698 + round);
    qf::add_boolean(&e, ("flag" + r).c_str(), round % 2);
    if (round % 3 == 0) qf::add_array(&e, ("tab" + r).c_str(), "[1, 2, 3, 4, 5]");
    if (round % 3 == 1) qf::add_object(&e, ("obj" + r).c_str(), nested);
  }
  qf::add_string(&e, "name", "Moss");
  qf::add_integer(&e, "id", 4242);
  qf::add_number(&e, "nb", 1, 27.8);
  char* text = qf::json_encode(&e);
  std::string out(text);
  std::free(text);
  qf::clean_json_encoder(&nested);
  qf::clean_json_encoder(&e);
  return out;
}

const std::vector<Input>& inputs() {
  static const std::vector<Input> all = [] {
    std::vector<Input> v;
    v.push_back({"demo_116", kDemonstration, "name", "age", "nb"});
    std::string mid = writer_object(512);
    v.push_back({"object_" + std::to_string(mid.size()), mid, "name", "id", "nb"});
    std::string big = writer_object(2048);
    v.push_back({"object_" + std::to_string(big.size()), big, "name", "id", "nb"});
    return v;
  }();
  return all;
}

void set_bytes(benchmark::State& state, const Input& in) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.text.size()));
}

// ---------------------------------------------------------------------------
// Reading

void qf_parse(benchmark::State& state, const Input& in) {
  for (auto _ : state) {
    qf::JsonParser p;
    if (qf::json_parse(&p, in.text.c_str()) != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(p.key_count);
    qf::clean_json_parser(&p);
  }
  set_bytes(state, in);
}

void qf_parse_lookup(benchmark::State& state, const Input& in) {
  for (auto _ : state) {
    qf::JsonParser p;
    if (qf::json_parse(&p, in.text.c_str()) != 0) state.SkipWithError("refused");
    char* s = qf::get_value(&p, in.string_key.c_str());
    benchmark::DoNotOptimize(s);
    std::free(s);
    benchmark::DoNotOptimize(qf::get_integer(&p, in.integer_key.c_str()));
    benchmark::DoNotOptimize(qf::get_number(&p, in.number_key.c_str()));
    qf::clean_json_parser(&p);
  }
  set_bytes(state, in);
}

void rapidjson_parse(benchmark::State& state, const Input& in) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(in.text.c_str(), in.text.size());
    if (d.HasParseError()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(d.MemberCount());
  }
  set_bytes(state, in);
}

void rapidjson_insitu(benchmark::State& state, const Input& in) {
  std::vector<char> copy(in.text.size() + 1);
  for (auto _ : state) {
    std::memcpy(copy.data(), in.text.c_str(), copy.size());
    rapidjson::Document d;
    d.ParseInsitu(copy.data());
    if (d.HasParseError()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(d.MemberCount());
  }
  set_bytes(state, in);
}

void rapidjson_lookup(benchmark::State& state, const Input& in) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(in.text.c_str(), in.text.size());
    if (d.HasParseError()) state.SkipWithError("refused");
    auto s = d.FindMember(in.string_key.c_str());
    auto i = d.FindMember(in.integer_key.c_str());
    auto n = d.FindMember(in.number_key.c_str());
    if (s == d.MemberEnd() || i == d.MemberEnd() || n == d.MemberEnd())
      state.SkipWithError("missing member");
    // The same result as the reader's: a new heap text for the string.
    char* text = strdup(s->value.GetString());
    benchmark::DoNotOptimize(text);
    std::free(text);
    benchmark::DoNotOptimize(i->value.GetInt());
    benchmark::DoNotOptimize(n->value.GetDouble());
  }
  set_bytes(state, in);
}

void simdjson_parse(benchmark::State& state, const Input& in) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(in.text);
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) state.SkipWithError("refused");
    benchmark::DoNotOptimize(doc);
  }
  set_bytes(state, in);
}

void simdjson_lookup(benchmark::State& state, const Input& in) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(in.text);
  for (auto _ : state) {
    simdjson::dom::object obj;
    if (parser.parse(padded).get(obj) != simdjson::SUCCESS) state.SkipWithError("refused");
    std::string_view s;
    int64_t i = 0;
    double n = 0;
    if (obj[in.string_key].get(s) || obj[in.integer_key].get(i) || obj[in.number_key].get(n))
      state.SkipWithError("missing member");
    char* text = strndup(s.data(), s.size());
    benchmark::DoNotOptimize(text);
    std::free(text);
    benchmark::DoNotOptimize(i);
    benchmark::DoNotOptimize(n);
  }
  set_bytes(state, in);
}

// ---------------------------------------------------------------------------
// Writing ten members: four strings, three integers, two decimals, one boolean.

void qf_encode(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    qf::JsonEncoder e;
    qf::ini_encoder(&e);
    qf::add_integer(&e, "code", 200);
    qf::add_string(&e, "etat", "ok");
    qf::add_number(&e, "nb", 2, 25.698);
    qf::add_boolean(&e, "actif", 1);
    qf::add_string(&e, "name", "Moss");
    qf::add_integer(&e, "id", 4242);
    qf::add_number(&e, "ratio", 3, 0.125);
    qf::add_string(&e, "message", "quill and feathers");
    qf::add_integer(&e, "count", -17);
    qf::add_string(&e, "ville", "Lyon");
    char* text = qf::json_encode(&e);
    benchmark::DoNotOptimize(text);
    bytes = static_cast<size_t>(e.length);
    std::free(text);
    qf::clean_json_encoder(&e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void rapidjson_writer(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("code");
    w.Int(200);
    w.Key("etat");
    w.String("ok");
    w.Key("nb");
    w.Double(25.69);
    w.Key("actif");
    w.Bool(true);
    w.Key("name");
    w.String("Moss");
    w.Key("id");
    w.Int(4242);
    w.Key("ratio");
    w.Double(0.125);
    w.Key("message");
    w.String("quill and feathers");
    w.Key("count");
    w.Int(-17);
    w.Key("ville");
    w.String("Lyon");
    w.EndObject();
    benchmark::DoNotOptimize(sb.GetString());
    bytes = sb.GetSize();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void register_all() {
  using Reader = void (*)(benchmark::State&, const Input&);
  const std::pair<const char*, Reader> readers[] = {
      {"qf_parse", qf_parse},
      {"qf_parse_lookup", qf_parse_lookup},
      {"rapidjson_parse", rapidjson_parse},
      {"rapidjson_insitu", rapidjson_insitu},
      {"rapidjson_lookup", rapidjson_lookup},
      {"simdjson_parse", simdjson_parse},
      {"simdjson_lookup", simdjson_lookup},
  };
  for (const Input& in : inputs())
    for (const auto& [name, fn] : readers)
      benchmark::RegisterBenchmark((std::string(name) + "/" + in.name).c_str(),
                                   [fn = fn, &in](benchmark::State& s) { fn(s, in); });
  benchmark::RegisterBenchmark("qf_encode/10_members", qf_encode);
  benchmark::RegisterBenchmark("rapidjson_writer/10_members", rapidjson_writer);
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
