// qf_json: one recursive reader of JSON text for the qf tool, in two modes: the reader's
// subset, laid out for the server, and plain JSON, only checked.
#include "qf_json.h"

#include <cctype>
#include <cstdio>

namespace qf::cli {

namespace {

// Deeper nesting than a body needs; it keeps the recursion's stack bounded.
constexpr int kMaxDepth = 256;

// Checks JSON text by recursive descent while building a copy with uniform spacing. value() picks
// a parser by the first byte, object() and array() call back into value(), and all of them advance
// the one cursor at_ and append to out_. Subset mode adds the server reader's refusals to the same
// grammar. lay_out_body takes the rebuilt copy, while json_value_or_string needs only the verdict.
// A Reader serves one read of one text, since nothing resets its state, and it holds a view, so
// the text must outlive it.
class Reader {
 public:
  // reader_subset: the server reader's subset, laid out into out_; else any JSON.
  Reader(std::string_view text, bool reader_subset) : text_(text), subset_(reader_subset) {}

  bool read_body() {
    blanks();
    if (at_ >= text_.size() || text_[at_] != '{') {
      return fail("a body is one JSON object, beginning with '{'");
    }
    // object() steps over its first byte without looking at it, so the test above is its
    // precondition.
    if (!object(0)) return false;
    return end();
  }
  bool read_value() {
    blanks();
    if (!value(0, false)) return false;
    return end();
  }

  const std::string& out() const { return out_; }
  const std::string& problem() const { return problem_; }
  size_t offset() const { return offset_; }

 private:
  bool end() {
    blanks();
    if (at_ < text_.size()) return fail("text after the end of the object");
    return true;
  }
  // Callers return at once on false, so the cursor still stands where the reading stopped and the
  // first problem is the one kept.
  bool fail(const std::string& what) {
    problem_ = what;
    offset_ = at_;
    return false;
  }
  void blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' ||
                                  text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Blanks are skipped even when c does not follow, so a more() after a failed take() tells the
  // end of the text from a wrong byte.
  bool take(char c) {
    blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool more() const { return at_ < text_.size(); }

  bool object(int depth) {
    // The outermost object of a body has depth 0 and the 256th level has 255, so one more level
    // fails.
    if (depth >= kMaxDepth) return fail("objects nested deeper than 256");
    ++at_;  // '{'
    out_ += '{';
    if (take('}')) {
      out_ += '}';
      return true;
    }
    for (bool first = true;; first = false) {
      // The separator is written as a new round begins, so {"a":1,"b":2} is laid out as {"a": 1,
      // "b": 2}.
      if (!first) out_ += ", ";
      blanks();
      if (!more() || text_[at_] != '"') {
        return fail(more() ? "a key, in double quotes, expected" : "the object is not closed");
      }
      // Keys obey the same rules as string values. Duplicate keys are not compared, and each is
      // copied out.
      if (!string()) return false;
      blanks();
      if (!more() || text_[at_] != ':') return fail("':' expected after the key");
      ++at_;
      out_ += ": ";
      blanks();
      if (!value(depth, false)) return false;
      // A comma always leads to another round, which demands a key, so {"a": 1,} is refused.
      if (take(',')) continue;
      if (take('}')) {
        out_ += '}';
        return true;
      }
      return fail(more() ? "',' or '}' expected" : "the object is not closed");
    }
  }

  bool array(int depth) {
    if (depth >= kMaxDepth) return fail("arrays nested deeper than 256");
    ++at_;  // '['
    out_ += '[';
    if (take(']')) {
      out_ += ']';
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) out_ += ", ";
      blanks();
      if (!value(depth, true)) return false;
      if (take(',')) continue;
      if (take(']')) {
        out_ += ']';
        return true;
      }
      return fail(more() ? "',' or ']' expected" : "the array is not closed");
    }
  }

  // Callers skip the blanks first: at_ must stand on the value's first byte. in_array speaks of
  // the direct parent only.
  bool value(int depth, bool in_array) {
    if (!more()) return fail("a value expected, the text ends");
    char c = text_[at_];
    if (c == '"') return string();
    if (c == '{') {
      if (subset_ && in_array) {
        return fail("an object inside an array: the server's reader takes arrays of scalars only");
      }
      return object(depth + 1);
    }
    if (c == '[') {
      if (subset_ && in_array) {
        return fail("an array inside an array: the server's reader takes arrays of scalars only");
      }
      return array(depth + 1);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (word("true") || word("false")) return true;
    // Tested apart from the other words so that subset mode can name null in its message.
    if (text_.substr(at_, 4) == "null") {
      if (subset_) return fail("null: the server's reader has no null value");
      return word("null");
    }
    return fail("a value expected (a string, a number, true, false, an object or an array)");
  }

  bool word(std::string_view w) {
    // This matches a prefix: "truex" passes here, and the x is refused by whatever reads next.
    // substr shortens itself near the end of the text.
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    out_.append(w);
    return true;
  }

  bool digits() {
    size_t start = at_;
    while (more() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool number() {
    size_t start = at_;
    if (text_[at_] == '-') ++at_;
    // Nothing may follow a leading 0 but a point or an exponent: 012 is read as 0, and the caller
    // then refuses the 1.
    if (more() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return fail("a digit expected in the number");
    }
    if (more() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return fail("a digit expected after the decimal point");
    }
    if (more() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (more() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return fail("a digit expected in the exponent");
    }
    // The digits are copied as typed and never converted, so no number can overflow or lose
    // precision.
    out_.append(text_.substr(start, at_ - start));
    return true;
  }

  bool string() {
    size_t start = at_;
    ++at_;  // the opening quote
    for (; more(); ++at_) {
      // Where char is signed, bytes from 0x80 up would be negative and fail the control byte test;
      // as unsigned they pass.
      auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        out_.append(text_.substr(start, at_ - start));
        return true;
      }
      if (c < 0x20) return fail("a control byte inside a string");
      if (c == '\\') {
        if (subset_) {
          return fail("an escape (\\) inside a string: the server's reader decodes none");
        }
        if (!escape()) return false;
        // The cursor is on the escape's last byte and the loop steps past it, so an escaped quote
        // doesn't end the string.
        continue;
      }
      if (subset_ && (c == '{' || c == '}' || c == '[' || c == ']')) {
        return fail(std::string("a '") + static_cast<char>(c) +
                    "' inside a string: the server's reader would take it for the structure");
      }
    }
    // Back to the opening quote, so that the offset shows which string was left open rather than
    // the end of the text.
    at_ = start;
    return fail("a string that is not closed");
  }

  // at_ stands at the backslash; leaves it on the escape's last byte.
  bool escape() {
    ++at_;
    if (!more()) return fail("an escape cut short");
    char c = text_[at_];
    if (c == 'u') {
      for (int i = 0; i < 4; ++i) {
        ++at_;
        if (!more() || !std::isxdigit(static_cast<unsigned char>(text_[at_]))) {
          return fail("four hexadecimal digits expected after \\u");
        }
      }
      return true;
    }
    if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
      return fail("an unknown escape");
    }
    return true;
  }

  std::string_view text_;
  bool subset_;
  size_t at_ = 0;
  std::string out_;
  std::string problem_;
  size_t offset_ = 0;
};

}  // namespace

bool lay_out_body(std::string_view text, std::string* out, std::string* problem, size_t* offset) {
  Reader r(text, true);
  // On failure only *problem and *offset are written, on success only *out.
  if (!r.read_body()) {
    *problem = r.problem();
    *offset = r.offset();
    return false;
  }
  *out = r.out();
  return true;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", c);
          out += code;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string json_value_or_string(std::string_view text) {
  Reader r(text, false);
  // Valid JSON is returned as it came, not as the reader laid it out. Empty text is no value, so
  // it becomes "", and 012 becomes "012".
  return r.read_value() ? std::string(text) : json_string(text);
}

}  // namespace qf::cli
