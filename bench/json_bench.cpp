// json_bench: the JSON codec beside the peers found (yyjson from its source, RapidJSON,
// simdjson), on the same bytes, in one run.
//
// Inputs: the 116-byte demonstration text, and objects of about 512 bytes and 2 KB in
// the writer's layout (strings, integers, decimals, booleans, an array and a nested
// object). Cases, each named kind/input/who:
//   parse    qf: json_parse + clean_json_parser; yyjson: yyjson_read (which copies
//            the text, as json_parse does) + yyjson_doc_free; rapidjson:
//            Document::Parse, a new Document each time; rapidjson_insitu: ParseInsitu
//            on a fresh copy; simdjson: DOM parse with one reused parser, input padded
//            once
//   lookup   the parse + three key lookups: a string (copied out to a new heap text,
//            as get_value gives it), an integer and a decimal
//   write    the input's members written again (qf: ini_encoder, the adds,
//            json_encode, release, clean; yyjson: a mutable document that copies
//            every key and string, written and freed; rapidjson: Writer into a new
//            StringBuffer), and a 10-member reply
//
// Repetitions are interleaved so that toolkit and peer see the same machine. The
// summary at the end gives the minimum time per call over the repetitions and the ratio
// peer time / toolkit time (above 1 = toolkit faster) for every peer; then the ratios
// against yyjson beside the goals they are held to; then heap allocations per call.
//
// Build in Release and run:
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target json_bench && build-release/bench/json_bench
// yyjson is compiled in from -DQF_YYJSON_DIR (by default ../shared/third_party/yyjson
// beside the project's root) when its source is there.
#include <benchmark/benchmark.h>
#include <unistd.h>

#if defined(QF_HAVE_RAPIDJSON)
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
#endif

#if defined(QF_HAVE_SIMDJSON)
#include "simdjson.h"
#endif

#if defined(QF_HAVE_YYJSON)
#include "yyjson.h"
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json_encoder.h"
#include "json_parser.h"

// ---------------------------------------------------------------------------
// Counting heap allocations: the C allocator's entry points are wrapped (glibc's own
// functions do the work), so that C++ allocations, which go through malloc, count too.
// Not under a sanitizer, which wraps them itself.

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QF_COUNT_ALLOCATIONS 1
#endif

namespace {
unsigned long g_allocations = 0;
}

#if defined(QF_COUNT_ALLOCATIONS)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) noexcept {
  ++g_allocations;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  ++g_allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) noexcept {
  ++g_allocations;
  return __libc_realloc(block, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  ++g_allocations;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  ++g_allocations;
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return 12;  // ENOMEM
  *out = block;
  return 0;
}
}
#endif

namespace {

// ---------------------------------------------------------------------------
// Inputs, described member by member so that every writer writes the same members.

struct Member {
  enum Kind { kString, kInteger, kNumber, kBoolean, kArray, kObject };
  Member(Kind k, std::string name, std::string value)
      : kind(k), key(std::move(name)), text(std::move(value)) {}
  Kind kind;
  std::string key;
  std::string text;  // string value or array text
  int integer = 0;
  double number = 0;
  int digits = 0;
  std::vector<Member> nested;
};

using Members = std::vector<Member>;

Member string_member(std::string key, std::string value) {
  return Member(Member::kString, std::move(key), std::move(value));
}
Member integer_member(std::string key, int value) {
  Member m{Member::kInteger, std::move(key), ""};
  m.integer = value;
  return m;
}
Member number_member(std::string key, int digits, double value) {
  Member m{Member::kNumber, std::move(key), ""};
  m.number = value;
  m.digits = digits;
  return m;
}
Member boolean_member(std::string key, int flag) {
  Member m{Member::kBoolean, std::move(key), ""};
  m.integer = flag;
  return m;
}
Member array_member(std::string key, std::string text) {
  return Member(Member::kArray, std::move(key), std::move(text));
}
Member object_member(std::string key, Members nested) {
  Member m{Member::kObject, std::move(key), ""};
  m.nested = std::move(nested);
  return m;
}

void qf_write(qf::JsonEncoder* e, const Members& members) {
  for (const Member& m : members) {
    const char* key = m.key.c_str();
    switch (m.kind) {
      case Member::kString:
        qf::add_string(e, key, m.text.c_str());
        break;
      case Member::kInteger:
        qf::add_integer(e, key, m.integer);
        break;
      case Member::kNumber:
        qf::add_number(e, key, m.digits, m.number);
        break;
      case Member::kBoolean:
        qf::add_boolean(e, key, m.integer);
        break;
      case Member::kArray:
        qf::add_array(e, key, m.text.c_str());
        break;
      case Member::kObject: {
        qf::JsonEncoder nested;
        qf::ini_encoder(&nested);
        qf_write(&nested, m.nested);
        qf::add_object(e, key, nested);
        qf::clean_json_encoder(&nested);
        break;
      }
    }
  }
}

std::string qf_text(const Members& members) {
  qf::JsonEncoder e;
  qf::ini_encoder(&e);
  qf_write(&e, members);
  char* text = qf::json_encode(&e);
  std::string out(text);
  std::free(text);
  qf::clean_json_encoder(&e);
  return out;
}

// Rounds of mixed members until the text reaches about `size` bytes, then the three
// looked-up members last, so that the lookups walk the whole table.
Members writer_members(size_t size) {
  Members nested = {string_member("city", "Lyon"), integer_member("zip", 69001)};
  Members out;
  for (int round = 0; qf_text(out).size() + 90 < size; ++round) {
    std::string r = std::to_string(round);
    out.push_back(string_member("label" + r, "quill and feathers"));
    out.push_back(integer_member("count" + r, 1000 + round));
    out.push_back(number_member("ratio" + r, 2, 25.698 + round));
    out.push_back(boolean_member("flag" + r, round % 2));
    if (round % 3 == 0) out.push_back(array_member("tab" + r, "[1, 2, 3, 4, 5]"));
    if (round % 3 == 1) out.push_back(object_member("obj" + r, nested));
  }
  out.push_back(string_member("name", "Moss"));
  out.push_back(integer_member("id", 4242));
  out.push_back(number_member("nb", 1, 27.8));
  return out;
}

const char kDemonstration[] =
    "{\"name\" : \"Moss\", \"age\": 27, \"test\": true, \"tab\": [1, 2, 3, 4, 5], \"obj\": "
    "{\"name\" : \"Moss\", \"age\": 27}, \"nb\": 27.8 }";

struct Input {
  std::string name;
  std::string text;
  Members members;  // what the writers write
  // Looked up after the parse: a string, an integer and a decimal member.
  std::string string_key, integer_key, number_key;
};

std::vector<Input> make_inputs() {
  std::vector<Input> v;
  Members demo = {string_member("name", "Moss"),
                  integer_member("age", 27),
                  boolean_member("test", 1),
                  array_member("tab", "[1, 2, 3, 4, 5]"),
                  object_member("obj", {string_member("name", "Moss"), integer_member("age", 27)}),
                  number_member("nb", 1, 27.8)};
  v.push_back({"demo_116", kDemonstration, demo, "name", "age", "nb"});
  for (size_t size : {512, 2048}) {
    Members members = writer_members(size);
    std::string text = qf_text(members);
    v.push_back({"object_" + std::to_string(text.size()), text, members, "name", "id", "nb"});
  }
  return v;
}

// Four strings, three integers, two decimals, one boolean.
Members reply_members() {
  return {integer_member("code", 200),         string_member("etat", "ok"),
          number_member("nb", 2, 25.698),      boolean_member("actif", 1),
          string_member("name", "Moss"),       integer_member("id", 4242),
          number_member("ratio", 3, 0.125),    string_member("message", "quill and feathers"),
          integer_member("count", -17),        string_member("ville", "Lyon")};
}

// ---------------------------------------------------------------------------
// The operations measured; each is one call of the case.

using Op = std::function<void()>;

Op qf_parse(const Input& in) {
  return [&in] {
    qf::JsonParser p;
    if (qf::json_parse(&p, in.text.c_str()) != 0) std::abort();
    benchmark::DoNotOptimize(p.key_count);
    qf::clean_json_parser(&p);
  };
}

Op qf_lookup(const Input& in) {
  return [&in] {
    qf::JsonParser p;
    if (qf::json_parse(&p, in.text.c_str()) != 0) std::abort();
    char* s = qf::get_value(&p, in.string_key.c_str());
    benchmark::DoNotOptimize(s);
    std::free(s);
    benchmark::DoNotOptimize(qf::get_integer(&p, in.integer_key.c_str()));
    benchmark::DoNotOptimize(qf::get_number(&p, in.number_key.c_str()));
    qf::clean_json_parser(&p);
  };
}

Op qf_encode(const Members& members) {
  return [&members] {
    qf::JsonEncoder e;
    qf::ini_encoder(&e);
    qf_write(&e, members);
    char* text = qf::json_encode(&e);
    benchmark::DoNotOptimize(text);
    std::free(text);
    qf::clean_json_encoder(&e);
  };
}

#if defined(QF_HAVE_RAPIDJSON)
Op rapidjson_parse(const Input& in) {
  return [&in] {
    rapidjson::Document d;
    d.Parse(in.text.c_str(), in.text.size());
    if (d.HasParseError()) std::abort();
    benchmark::DoNotOptimize(d.MemberCount());
  };
}

Op rapidjson_insitu(const Input& in) {
  auto copy = std::make_shared<std::vector<char>>(in.text.size() + 1);
  return [&in, copy] {
    std::memcpy(copy->data(), in.text.c_str(), copy->size());
    rapidjson::Document d;
    d.ParseInsitu(copy->data());
    if (d.HasParseError()) std::abort();
    benchmark::DoNotOptimize(d.MemberCount());
  };
}

Op rapidjson_lookup(const Input& in) {
  return [&in] {
    rapidjson::Document d;
    d.Parse(in.text.c_str(), in.text.size());
    if (d.HasParseError()) std::abort();
    // Const iterators on both sides, so that C++20 finds one way to compare them.
    const rapidjson::Document& doc = d;
    auto s = doc.FindMember(in.string_key.c_str());
    auto i = doc.FindMember(in.integer_key.c_str());
    auto n = doc.FindMember(in.number_key.c_str());
    if (s == doc.MemberEnd() || i == doc.MemberEnd() || n == doc.MemberEnd()) std::abort();
    char* text = strndup(s->value.GetString(), s->value.GetStringLength());
    benchmark::DoNotOptimize(text);
    std::free(text);
    benchmark::DoNotOptimize(i->value.GetInt());
    benchmark::DoNotOptimize(n->value.GetDouble());
  };
}

template <typename Writer>
void rapidjson_members(Writer& w, const Members& members) {
  w.StartObject();
  for (const Member& m : members) {
    w.Key(m.key.c_str(), static_cast<rapidjson::SizeType>(m.key.size()));
    switch (m.kind) {
      case Member::kString:
        w.String(m.text.c_str(), static_cast<rapidjson::SizeType>(m.text.size()));
        break;
      case Member::kInteger:
        w.Int(m.integer);
        break;
      case Member::kNumber:
        w.Double(m.number);
        break;
      case Member::kBoolean:
        w.Bool(m.integer != 0);
        break;
      case Member::kArray:
        w.RawValue(m.text.c_str(), m.text.size(), rapidjson::kArrayType);
        break;
      case Member::kObject:
        rapidjson_members(w, m.nested);
        break;
    }
  }
  w.EndObject();
}

Op rapidjson_writer(const Members& members) {
  return [&members] {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    rapidjson_members(w, members);
    benchmark::DoNotOptimize(sb.GetString());
  };
}
#endif

#if defined(QF_HAVE_YYJSON)
// The same checks as the others: a refused text aborts, and so does a missing member.
Op yyjson_parse(const Input& in) {
  return [&in] {
    yyjson_doc* doc = yyjson_read(in.text.c_str(), in.text.size(), 0);
    if (doc == nullptr) std::abort();
    benchmark::DoNotOptimize(yyjson_obj_size(yyjson_doc_get_root(doc)));
    yyjson_doc_free(doc);
  };
}

Op yyjson_lookup(const Input& in) {
  return [&in] {
    yyjson_doc* doc = yyjson_read(in.text.c_str(), in.text.size(), 0);
    if (doc == nullptr) std::abort();
    yyjson_val* root = yyjson_doc_get_root(doc);
    yyjson_val* s = yyjson_obj_getn(root, in.string_key.data(), in.string_key.size());
    yyjson_val* i = yyjson_obj_getn(root, in.integer_key.data(), in.integer_key.size());
    yyjson_val* n = yyjson_obj_getn(root, in.number_key.data(), in.number_key.size());
    if (s == nullptr || i == nullptr || n == nullptr) std::abort();
    char* text = strndup(yyjson_get_str(s), yyjson_get_len(s));
    benchmark::DoNotOptimize(text);
    std::free(text);
    benchmark::DoNotOptimize(yyjson_get_int(i));
    benchmark::DoNotOptimize(yyjson_get_num(n));
    yyjson_doc_free(doc);
  };
}

// Keys, strings and array texts are copied into the document, as the toolkit's adds
// copy theirs, so that the caller's texts may change right after.
yyjson_mut_val* yyjson_members(yyjson_mut_doc* doc, const Members& members) {
  yyjson_mut_val* obj = yyjson_mut_obj(doc);
  for (const Member& m : members) {
    yyjson_mut_val* key = yyjson_mut_strncpy(doc, m.key.data(), m.key.size());
    yyjson_mut_val* value = nullptr;
    switch (m.kind) {
      case Member::kString:
        value = yyjson_mut_strncpy(doc, m.text.data(), m.text.size());
        break;
      case Member::kInteger:
        value = yyjson_mut_int(doc, m.integer);
        break;
      case Member::kNumber:
        value = yyjson_mut_real(doc, m.number);
        break;
      case Member::kBoolean:
        value = yyjson_mut_bool(doc, m.integer != 0);
        break;
      case Member::kArray:
        value = yyjson_mut_rawncpy(doc, m.text.data(), m.text.size());
        break;
      case Member::kObject:
        value = yyjson_members(doc, m.nested);
        break;
    }
    if (!yyjson_mut_obj_add(obj, key, value)) std::abort();
  }
  return obj;
}

Op yyjson_writer(const Members& members) {
  return [&members] {
    yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
    if (doc == nullptr) std::abort();
    yyjson_mut_doc_set_root(doc, yyjson_members(doc, members));
    char* text = yyjson_mut_write(doc, 0, nullptr);
    if (text == nullptr) std::abort();
    benchmark::DoNotOptimize(text);
    std::free(text);
    yyjson_mut_doc_free(doc);
  };
}
#endif

#if defined(QF_HAVE_SIMDJSON)
struct Simdjson {
  simdjson::dom::parser parser;
  simdjson::padded_string padded;
};

Op simdjson_parse(const Input& in) {
  auto sj = std::make_shared<Simdjson>();
  sj->padded = simdjson::padded_string(in.text);
  return [sj] {
    simdjson::dom::element doc;
    if (sj->parser.parse(sj->padded).get(doc) != simdjson::SUCCESS) std::abort();
    benchmark::DoNotOptimize(doc);
  };
}

Op simdjson_lookup(const Input& in) {
  auto sj = std::make_shared<Simdjson>();
  sj->padded = simdjson::padded_string(in.text);
  return [sj, &in] {
    simdjson::dom::object obj;
    if (sj->parser.parse(sj->padded).get(obj) != simdjson::SUCCESS) std::abort();
    std::string_view s;
    int64_t i = 0;
    double n = 0;
    if (obj[in.string_key].get(s) || obj[in.integer_key].get(i) || obj[in.number_key].get(n))
      std::abort();
    char* text = strndup(s.data(), s.size());
    benchmark::DoNotOptimize(text);
    std::free(text);
    benchmark::DoNotOptimize(i);
    benchmark::DoNotOptimize(n);
  };
}
#endif

// ---------------------------------------------------------------------------
// Cases and their summary

struct Case {
  std::string kind;   // parse, lookup, write
  std::string input;  // input name
  std::string who;    // qf or a peer's name
  Op op;
  std::string name() const { return kind + "/" + input + "/" + who; }
};

const char* peer_label(const std::string& who) {
  if (who == "yyjson") return "yyjson read";
  if (who == "yyjson_writer") return "yyjson, keys and strings copied";
  if (who == "simdjson") return "simdjson DOM, parser reused";
  if (who == "rapidjson") return "RapidJSON Document::Parse";
  if (who == "rapidjson_insitu") return "RapidJSON ParseInsitu";
  if (who == "rapidjson_writer") return "RapidJSON Writer";
  return who.c_str();
}

std::vector<Case> make_cases(const std::vector<Input>& inputs, const Members& reply) {
  std::vector<Case> cases;
  for (const Input& in : inputs) {
    cases.push_back({"parse", in.name, "qf", qf_parse(in)});
#if defined(QF_HAVE_YYJSON)
    cases.push_back({"parse", in.name, "yyjson", yyjson_parse(in)});
#endif
#if defined(QF_HAVE_SIMDJSON)
    cases.push_back({"parse", in.name, "simdjson", simdjson_parse(in)});
#endif
#if defined(QF_HAVE_RAPIDJSON)
    cases.push_back({"parse", in.name, "rapidjson", rapidjson_parse(in)});
    cases.push_back({"parse", in.name, "rapidjson_insitu", rapidjson_insitu(in)});
#endif
    cases.push_back({"lookup", in.name, "qf", qf_lookup(in)});
#if defined(QF_HAVE_YYJSON)
    cases.push_back({"lookup", in.name, "yyjson", yyjson_lookup(in)});
#endif
#if defined(QF_HAVE_SIMDJSON)
    cases.push_back({"lookup", in.name, "simdjson", simdjson_lookup(in)});
#endif
#if defined(QF_HAVE_RAPIDJSON)
    cases.push_back({"lookup", in.name, "rapidjson", rapidjson_lookup(in)});
#endif
  }
  std::vector<std::pair<std::string, const Members*>> writes = {{"10_members", &reply}};
  for (const Input& in : inputs) writes.push_back({in.name, &in.members});
  for (const auto& [name, members] : writes) {
    cases.push_back({"write", name, "qf", qf_encode(*members)});
#if defined(QF_HAVE_YYJSON)
    cases.push_back({"write", name, "yyjson_writer", yyjson_writer(*members)});
#endif
#if defined(QF_HAVE_RAPIDJSON)
    cases.push_back({"write", name, "rapidjson_writer", rapidjson_writer(*members)});
#endif
  }
  return cases;
}

// Heap allocations per call, counted outside the timed runs; negative when not counted.
double allocations_per_call(const Op& op) {
#if !defined(QF_COUNT_ALLOCATIONS)
  (void)op;
  return -1;
#endif
  constexpr int kCalls = 100;
  op();  // a first call may set up what later calls reuse
  unsigned long before = g_allocations;
  for (int i = 0; i < kCalls; ++i) op();
  return static_cast<double>(g_allocations - before) / kCalls;
}

double min_of(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// The console output, and the minimum time per call of every case over its repetitions
// (the "min" statistic that every case computes).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The "min" aggregate, or the runs themselves when there is a single repetition
      // (no aggregate then).
      bool aggregate_min = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if ((run.run_type != Run::RT_Iteration && !aggregate_min) || run.error_occurred) continue;
      double to_ns = benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                     benchmark::GetTimeUnitMultiplier(run.time_unit);
      double ns = run.GetAdjustedRealTime() * to_ns;
      auto [it, fresh] = min_ns_.emplace(run.run_name.str(), ns);
      if (!fresh && ns < it->second) it->second = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Negative when the case did not run (filtered out).
  double min_ns(const std::string& name) const {
    auto it = min_ns_.find(name);
    return it == min_ns_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> min_ns_;
};

// The least ratio against yyjson (yyjson time / toolkit time) that a case is held to;
// 0 when none.
double goal(const std::string& kind, const std::string& input) {
  bool small = input == "demo_116";
  if (kind == "parse") return small ? 1.3 : 1.5;
  if (kind == "lookup") return small ? 1.15 : 1.4;
  if (kind == "write") return 1.2;
  return 0;
}

void print_summary(const std::vector<Case>& cases, const SummaryReporter& r) {
  const char* rule = "ratio = peer time / toolkit time, above 1 = toolkit faster";
  std::printf("\nAgainst the peers: min ns per call over the repetitions; %s\n", rule);
  std::printf("%-8s %-12s %12s  %-32s %12s %8s\n", "case", "input", "toolkit ns", "peer",
              "peer ns", "ratio");
  for (const Case& peer : cases) {
    if (peer.who == "qf") continue;
    double mine = r.min_ns(peer.kind + "/" + peer.input + "/qf");
    double theirs = r.min_ns(peer.name());
    if (mine <= 0 || theirs <= 0) continue;
    std::printf("%-8s %-12s %12.1f  %-32s %12.1f %7.2fx\n", peer.kind.c_str(),
                peer.input.c_str(), mine, peer_label(peer.who), theirs, theirs / mine);
  }

  std::printf("\nHeld against the goals: the ratio against yyjson (%s),\n"
              "beside the least ratio the case is held to\n", rule);
  std::printf("%-8s %-12s %10s %10s  %s\n", "case", "input", "ratio", "goal", "met");
  bool any = false;
  for (const Case& peer : cases) {
    if (peer.who != "yyjson" && peer.who != "yyjson_writer") continue;
    double mine = r.min_ns(peer.kind + "/" + peer.input + "/qf");
    double theirs = r.min_ns(peer.name());
    double least = goal(peer.kind, peer.input);
    if (mine <= 0 || theirs <= 0 || least <= 0) continue;
    double ratio = theirs / mine;
    std::printf("%-8s %-12s %9.2fx %9.2fx  %s\n", peer.kind.c_str(), peer.input.c_str(), ratio,
                least, ratio >= least ? "yes" : "no");
    any = true;
  }
  if (!any) std::printf("  (no yyjson case ran: build with -DQF_YYJSON_DIR=<its source>)\n");

  std::printf("\nHeap allocations per call (outside the timed runs)\n");
  for (const Case& c : cases) {
    if (r.min_ns(c.name()) < 0) continue;  // filtered out
    double n = allocations_per_call(c.op);
    if (n < 0)
      std::printf("  %-36s not counted in this build\n", c.name().c_str());
    else
      std::printf("  %-36s %6.2f\n", c.name().c_str(), n);
  }
}

// The simdjson kernel chosen for this machine, which decides how fast that peer is.
std::string simdjson_kernel() {
#if defined(QF_HAVE_SIMDJSON)
  const simdjson::implementation* active = simdjson::get_active_implementation();
  return active->name() + " (" + active->description() + ")";
#else
  return "simdjson not built in";
#endif
}

void print_help(const char* program) {
  std::printf(
      "usage: %s [Google Benchmark options]\n"
      "\n"
      "The JSON reader and writer beside yyjson, RapidJSON and simdjson (those built in),\n"
      "on the same inputs in one run. Cases are named kind/input/who: parse, lookup (a\n"
      "parse and three lookups) and write, on the 116-byte demonstration text, objects of\n"
      "about 512 B and 2 KB, and a 10-member reply. The summary gives the ratio peer time /\n"
      "toolkit time (above 1 = toolkit faster), then the ratios against yyjson beside their\n"
      "goals, then heap allocations per call.\n"
      "\n"
      "Defaults, which the options may override: --benchmark_repetitions=10\n"
      "--benchmark_enable_random_interleaving=true --benchmark_min_time=0.05\n"
      "--benchmark_report_aggregates_only=true. Colour only on a terminal, never in a pipe\n"
      "(--benchmark_color=auto|true|false, NO_COLOR).\n"
      "\n",
      program);
  benchmark::PrintDefaultHelp();
}

// Google Benchmark's own reading of a true or false flag value.
bool truthy(const std::string& value) {
  if (value.empty()) return true;
  std::string lower;
  for (char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(lower == "0" || lower == "f" || lower == "n" || lower == "false" || lower == "no" ||
           lower == "off");
}

// The console reporter's options from --benchmark_color and --benchmark_counters_tabular,
// as the library's own console would take them: a reporter given to
// RunSpecifiedBenchmarks keeps only the options it was made with. "auto" colours only a
// terminal that is not "dumb", and not when NO_COLOR is set.
benchmark::ConsoleReporter::OutputOptions console_options(int argc, char** argv) {
  std::string color = "auto";
  bool tabular = false;
  const std::string color_flag = "--benchmark_color", tabular_flag = "--benchmark_counters_tabular";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == color_flag) color = "true";
    if (arg.rfind(color_flag + "=", 0) == 0) color = arg.substr(color_flag.size() + 1);
    if (arg == tabular_flag) tabular = true;
    if (arg.rfind(tabular_flag + "=", 0) == 0) tabular = truthy(arg.substr(tabular_flag.size() + 1));
  }
  bool colour;
  if (color == "auto") {
    const char* term = std::getenv("TERM");
    colour = isatty(STDOUT_FILENO) != 0 && std::getenv("NO_COLOR") == nullptr && term != nullptr &&
             std::strcmp(term, "dumb") != 0;
  } else {
    colour = truthy(color);
  }
  int options = benchmark::ConsoleReporter::OO_None;
  if (colour) options |= benchmark::ConsoleReporter::OO_Color;
  if (tabular) options |= benchmark::ConsoleReporter::OO_Tabular;
  return static_cast<benchmark::ConsoleReporter::OutputOptions>(options);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      print_help(argv[0]);
      return 0;
    }
  }
  static const std::vector<Input> inputs = make_inputs();
  static const Members reply = reply_members();
  static const std::vector<Case> cases = make_cases(inputs, reply);
  for (const Case& c : cases)
    benchmark::RegisterBenchmark(c.name().c_str(),
                                 [&c](benchmark::State& state) {
                                   for (auto _ : state) c.op();
                                 })
        ->ComputeStatistics("min", min_of);
  std::string kernel = simdjson_kernel();
  benchmark::AddCustomContext("simdjson kernel", kernel);
  // Defaults that the command line may override: interleaved repetitions, so that a
  // busy machine slows toolkit and peers alike.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=10";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string min_time = "--benchmark_min_time=0.05";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), min_time.data(),
                                 aggregates.data()});
  int count = static_cast<int>(args.size());
  SummaryReporter reporter(console_options(count, args.data()));
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  std::printf("simdjson kernel: %s\n", kernel.c_str());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(cases, reporter);
  benchmark::Shutdown();
  return 0;
}
