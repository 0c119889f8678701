// str: number-to-text conversions into caller buffers, and trimming into new texts.
#include "str.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "internal/heap_text.h"

namespace qf {

namespace {

constexpr int kMaxDigits = 9;  // 10^9 still fits the 32-bit scaled fraction
// 2^31: the first magnitude whose integer part no longer fits a 32-bit int.
constexpr float kIntLimit = 2147483648.0f;

// Writes the magnitude least significant digit first, pads with zeros to width, then
// turns the run around; returns the count written, terminator not counted.
int write_magnitude(unsigned value, char* dest, int width) {
  int n = 0;
  for (; value != 0; value /= 10) dest[n++] = static_cast<char>('0' + value % 10);
  while (n < width) dest[n++] = '0';
  reverse(dest, n);
  dest[n] = '\0';
  return n;
}

// Values beyond the fixed-point range: the shortest scientific text that reads back as
// the same float (at most 14 characters, e.g. "-3.4028235e+38").
void write_scientific(float value, char* dest) {
  auto result = std::to_chars(dest, dest + 21, value, std::chars_format::scientific);
  *result.ptr = '\0';
}

}  // namespace

int intToStr(int value, char* dest, int width) {
  if (value >= 0) return write_magnitude(static_cast<unsigned>(value), dest, width);
  // Negative: the sign, then the magnitude, computed in unsigned so INT_MIN is exact.
  dest[0] = '-';
  return 1 + write_magnitude(0u - static_cast<unsigned>(value), dest + 1, width);
}

void reverse(char* text, int length) {
  for (int front = 0, back = length - 1; front < back; ++front, --back) {
    char c = text[front];
    text[front] = text[back];
    text[back] = c;
  }
}

// pow(10.0, k) for k = 0..9: each is exact in double, so the table gives the digits
// pow gives, without the call on the writer's path.
constexpr double kPowersOfTen[kMaxDigits + 1] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

void ftoa(float value, char* dest, int digits) {
  if (std::isnan(value)) {
    std::memcpy(dest, "nan", 4);
    return;
  }
  if (std::isinf(value)) {
    std::memcpy(dest, value < 0 ? "-inf" : "inf", value < 0 ? 5 : 4);
    return;
  }
  float magnitude = std::fabs(value);
  if (magnitude >= kIntLimit) {
    write_scientific(value, dest);
    return;
  }
  digits = digits < 0 ? 0 : (digits > kMaxDigits ? kMaxDigits : digits);
  char* out = dest;
  if (value < 0) *out++ = '-';
  int integer = static_cast<int>(magnitude);  // truncates; in range by the test above
  out += intToStr(integer, out, 1);
  if (digits == 0) return;
  *out++ = '.';
  float fraction = magnitude - static_cast<float>(integer);  // exact in single precision
  // Scaled in double, brought back to float, then cut off: the float shows in the digits.
  float scaled = static_cast<float>(kPowersOfTen[digits] * static_cast<double>(fraction));
  int cut = static_cast<int>(scaled);
  // fraction < 1 keeps cut below 10^digits; the bound keeps the text within 22 bytes.
  int limit = static_cast<int>(kPowersOfTen[digits]) - 1;
  intToStr(cut < limit ? cut : limit, out, digits);
}

char* ltrim(const char* text, char c) {
  const char* start = text;
  // The terminator never belongs to the run, so c == '\0' strips nothing.
  while (*start != '\0' && *start == c) ++start;
  return copy_span(start, std::strlen(start));
}

char* rtrim(const char* text, char c) {
  size_t end = std::strlen(text);
  while (end > 0 && text[end - 1] == c) --end;
  return copy_span(text, end);
}

char* mtrim(const char* text, char c) {
  char* right = rtrim(text, c);
  if (right == nullptr) return nullptr;
  char* both = ltrim(right, c);
  std::free(right);
  return both;
}

char* trim(const char* text) {
  return mtrim(text, ' ');
}

}  // namespace qf
