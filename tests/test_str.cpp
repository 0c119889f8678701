// Number-to-text conversions and trimming.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "internal/heap_text.h"  // copy_span
#include "str.h"
#include "testkit.h"

namespace {

using qf::testkit::OwnedText;

constexpr size_t kFtoaSize = 22;  // what every caller provides
// Any nonzero byte works as long as ftoa would not write it: a zero here could pass for a
// terminator.
constexpr char kCanary = '\x5a';

// A 22-byte destination followed by canary bytes that ftoa must never reach.
struct GuardedBuffer {
  // 22 + 16 = 38 bytes: ftoa may use indexes 0 to 21, and 22 to 37 must keep the canary.
  std::array<char, kFtoaSize + 16> bytes;
  GuardedBuffer() { bytes.fill(kCanary); }
  char* data() { return bytes.data(); }
  bool tail_intact() const {
    for (size_t i = kFtoaSize; i < bytes.size(); ++i)
      if (bytes[i] != kCanary) return false;
    return true;
  }
  // Searches the first 22 bytes only, so a terminator written into the tail does not count. text()
  // reads up to the first zero byte and so depends on this holding.
  bool terminated() const { return std::memchr(bytes.data(), '\0', kFtoaSize) != nullptr; }
  std::string text() const { return std::string(bytes.data()); }
};

// Runs ftoa in a guarded buffer, so every table test that calls this also checks the terminator
// and the tail, not just the text.
std::string ftoa_text(float value, int digits) {
  GuardedBuffer b;
  qf::ftoa(value, b.data(), digits);
  EXPECT_TRUE(b.terminated()) << value << " / " << digits;
  EXPECT_TRUE(b.tail_intact()) << value << " / " << digits;
  return b.text();
}

// ---------------------------------------------------------------------------
// intToStr

struct IntCase {
  int value;
  int width;
  const char* text;
};

TEST(IntToStr, WritesDigitsPaddedToWidth) {
  // Width is a minimum and never cuts: 1234 at width 2 keeps four digits, while INT_MAX at width
  // 12 gains two zeros. Zero has no digits of its own, so width 0 gives an empty text and width 1
  // gives "0". A negative width pads nothing.
  const IntCase cases[] = {
      {7, 3, "007"},
      {1234, 2, "1234"},
      {0, 2, "00"},
      {0, 0, ""},
      {0, 1, "0"},
      {5, 0, "5"},
      {10, 0, "10"},
      {100, 5, "00100"},
      {INT_MAX, 0, "2147483647"},
      {INT_MAX, 12, "002147483647"},
      {42, -3, "42"},
  };
  for (const IntCase& c : cases) {
    char buffer[32];
    // The filler leaves no zero byte in the buffer, so the terminator that EXPECT_STREQ finds must
    // have been written by intToStr.
    std::memset(buffer, 'X', sizeof buffer);
    int n = qf::intToStr(c.value, buffer, c.width);
    EXPECT_STREQ(buffer, c.text) << c.value << " width " << c.width;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text))) << c.value << " width " << c.width;
  }
}

TEST(IntToStr, NegativeValueIsSignThenPaddedMagnitude) {
  // The width counts digits without the sign: -7 at width 3 is "-007", and the returned length is
  // 4. INT_MIN is the edge case, since its magnitude 2147483648 does not fit in an int.
  const IntCase cases[] = {
      {-7, 3, "-007"},
      {-1234, 2, "-1234"},
      {-1, 0, "-1"},
      {INT_MIN, 0, "-2147483648"},
  };
  for (const IntCase& c : cases) {
    char buffer[32];
    int n = qf::intToStr(c.value, buffer, c.width);
    EXPECT_STREQ(buffer, c.text) << c.value;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text))) << c.value;
  }
}

TEST(IntToStr, WritesNothingPastTheTerminator) {
  char buffer[8];
  std::memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(qf::intToStr(42, buffer, 3), 3);
  // Both strings are built with an explicit length of 4 so that the terminator itself is compared;
  // the next byte must still be the filler.
  EXPECT_EQ(std::string(buffer, 4), std::string("042\0", 4));
  EXPECT_EQ(buffer[4], 'X');
}

// ---------------------------------------------------------------------------
// reverse

TEST(Reverse, SwapsThePrefixInPlace) {
  struct Case {
    int length;
    const char* text;
  };
  // Length 3 swaps 'a' with 'c', keeps 'b' in the middle and leaves 'd' outside the prefix, giving
  // "cbad". Lengths 1, 0 and -1 have nothing to swap.
  const Case cases[] = {{4, "dcba"}, {3, "cbad"}, {2, "bacd"},
                        {1, "abcd"}, {0, "abcd"}, {-1, "abcd"}};
  for (const Case& c : cases) {
    char buffer[] = "abcd";
    qf::reverse(buffer, c.length);
    EXPECT_STREQ(buffer, c.text) << "length " << c.length;
  }
}

TEST(Reverse, LeavesTheTerminatorAlone) {
  // The 'z' after the terminator shows that nothing beyond the given length moves, which a plain
  // string comparison would not see.
  char buffer[] = {'a', 'b', 'c', '\0', 'z'};
  qf::reverse(buffer, 3);
  EXPECT_EQ(std::string(buffer, 5), std::string("cba\0z", 5));
}

// ---------------------------------------------------------------------------
// ftoa

struct FtoaCase {
  float value;
  int digits;
  const char* text;
};

TEST(Ftoa, WritesTheDescribedTable) {
  // Digits are cut, not rounded to nearest: 2.05f is stored as about 2.04999995, so two digits
  // give "2.04".
  const FtoaCase cases[] = {
      {25.698f, 2, "25.69"},   {2.05f, 2, "2.04"},         {233.007f, 3, "233.007"},
      {100.0f, 2, "100.00"},   {12.3f, 9, "12.300000192"}, {7.0f, 0, "7"},
      {123.456f, 0, "123"},    {0.5f, 2, "0.50"},          {0.05f, 1, "0.0"},
      {0.0f, 0, "0"},          {-2.5f, 1, "-2.5"},         {-0.25f, 2, "-0.25"},
      {-25.698f, 2, "-25.69"},
  };
  for (const FtoaCase& c : cases) EXPECT_EQ(ftoa_text(c.value, c.digits), c.text) << c.value;
}

// The scaled fraction is rounded to a float before it is cut: each case names the digits
// that cutting the float's exact value would give.
TEST(Ftoa, LastDigitsFollowTheScaledFractionRoundedToAFloat) {
  // For 35.6248130798f the scaled fraction is about 6248130.8; floats of that size are 0.5 apart,
  // so it becomes 6248131 before the cut. For 97.8125f at 9 digits the spacing is 64, and
  // 812500000 lies halfway between two floats; the tie goes to the even one, 812499968.
  struct Case {
    float value;
    int digits;
    const char* text;
    const char* cut;  // the float's exact value cut off, for the reader
  } cases[] = {
      {35.6248130798f, 7, "35.6248131", "35.6248130"},  // one more in the last digit
      {67.585907f, 7, "67.5859070", "67.5859069"},      // the carry goes through a 9
      {21.135252f, 6, "21.135252", "21.135251"},
      {71.39711f, 5, "71.39711", "71.39710"},
      {27.5049f, 4, "27.5049", "27.5048"},
      {25.698f, 2, "25.69", "25.69"},              // most texts are simply cut off
      {12.3f, 9, "12.300000192", "12.300000190"},  // beyond 2^24: off either way
      {97.8125f, 9, "97.812499968", "97.812500000"},
      {34.953125f, 8, "34.95312496", "34.95312500"},
  };
  // The cut text is not compared; it is only printed when a case fails.
  for (const auto& c : cases) EXPECT_EQ(ftoa_text(c.value, c.digits), c.text) << c.cut;
}

// The bounds the header gives, over many values whose fraction has at most 23 bits.
TEST(Ftoa, LastDigitsStayWithinTheFloatSpacing) {
  // The fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937 random(2024);
  std::uniform_real_distribution<float> values(1.0f, 1000.0f);
  for (int i = 0; i < 20000; ++i) {
    float value = values(random);
    double fraction = static_cast<double>(value) - std::trunc(static_cast<double>(value));
    // A float has 24 significant bits, and values from 1 up spend at least one on the whole part,
    // so the fraction times 2^23 is a whole number and the cast loses nothing.
    auto bits = static_cast<uint64_t>(std::ldexp(fraction, 23));  // exact: 23 bits at most
    uint64_t scale = 1;
    for (int digits = 1; digits <= 9; ++digits) {
      scale *= 10;
      // At most 2^23 * 10^9, about 8.4e15. That is below 2^53, so the product fits the integer and
      // also converts to double exactly.
      uint64_t numerator = bits * scale;  // the exact scaled fraction times 2^23
      double scaled = std::ldexp(static_cast<double>(numerator), -23);
      std::string text = ftoa_text(value, digits);
      // Reads the digits after the point as a number. Leading zeros do no harm, and the point is
      // there because digits starts at 1.
      long long got = std::atoll(text.c_str() + text.find('.') + 1);
      auto cut = static_cast<long long>(numerator >> 23);
      // Below 2^24 every whole number is a float, so rounding cannot fall below the cut value; it
      // can at most reach the next whole number.
      if (scaled < 16777216.0) {
        EXPECT_TRUE(got == cut || got == cut + 1) << value << " / " << digits << ": " << text;
      } else {
        // For a value with exponent e the float spacing is 2^(e-23), so rounding moves it by at
        // most 2^(e-24). Near 812500000, e is 29 and the bound is 32.
        double half_spacing = std::ldexp(1.0, std::ilogb(scaled) - 24);
        EXPECT_LE(std::fabs(static_cast<double>(got) - scaled), half_spacing)
            << value << " / " << digits << ": " << text;
      }
    }
  }
}

TEST(Ftoa, KeepsLeadingZerosAndTheWholeSupportedRange) {
  // 1/1024 scales to 976562.5, is cut to 976562 and needs three zeros in front to fill nine
  // places. The longest text is a sign, ten digits, a point and nine digits: 21 characters, which
  // with the terminator fill the 22 bytes exactly.
  const FtoaCase cases[] = {
      {0.0f, 3, "0.000"},
      {1.0f / 1024, 9, "0.000976562"},
      {0.99999994f, 9, "0.999999936"},               // largest fraction below 1
      {2147483520.0f, 0, "2147483520"},              // largest float below 2^31
      {-2147483520.0f, 9, "-2147483520.000000000"},  // the longest text: 21 characters
      {-0.0f, 2, "0.00"},                            // negative zero is not below zero
  };
  for (const FtoaCase& c : cases) EXPECT_EQ(ftoa_text(c.value, c.digits), c.text) << c.value;
}

TEST(Ftoa, OutOfRangeValuesGiveDefinedTexts) {
  const float inf = std::numeric_limits<float>::infinity();
  // From 2147483648 on, the expected texts use exponent form and ignore the digit count. NaN loses
  // its sign, infinity keeps it.
  const FtoaCase cases[] = {
      {inf, 2, "inf"},
      {-inf, 9, "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), 2, "nan"},
      {-std::numeric_limits<float>::quiet_NaN(), 0, "nan"},
      {2147483648.0f, 0, "2.1474836e+09"},
      {3e9f, 2, "3e+09"},
      {-3e9f, 9, "-3e+09"},
      {std::numeric_limits<float>::max(), 9, "3.4028235e+38"},
      {-std::numeric_limits<float>::max(), 9, "-3.4028235e+38"},
  };
  for (const FtoaCase& c : cases) EXPECT_EQ(ftoa_text(c.value, c.digits), c.text) << c.value;
}

TEST(Ftoa, DigitCountIsClampedToZeroThroughNine) {
  // Counts below 0 act as 0 and counts above 9 act as 9, which also holds the longest text to 21
  // characters when INT_MAX is asked for.
  const FtoaCase cases[] = {
      {1.5f, -1, "1"},
      {1.5f, INT_MIN, "1"},
      {1.5f, 10, "1.500000000"},
      {1.5f, 12, "1.500000000"},
      {-2147483520.0f, INT_MAX, "-2147483520.000000000"},
  };
  for (const FtoaCase& c : cases) EXPECT_EQ(ftoa_text(c.value, c.digits), c.text) << c.digits;
}

TEST(Ftoa, NeverWritesPastTwentyTwoBytes) {
  // Walk the float bit patterns with a stride that visits every exponent, both signs,
  // and NaNs; each digit count from out of range below to above.
  for (uint64_t bits = 0; bits <= 0xffffffffull; bits += 0x00fff3ull) {
    // The counter has 64 bits because a 32-bit one would wrap before it could exceed the limit,
    // and the loop would not end. The stride gives 65550 patterns.
    uint32_t word = static_cast<uint32_t>(bits);
    float value;
    // Copying the bytes turns the pattern into a float without breaking the aliasing rules, and
    // keeps NaN patterns possible.
    std::memcpy(&value, &word, sizeof value);
    for (int digits : {-1, 0, 1, 9, 10}) {
      GuardedBuffer b;
      qf::ftoa(value, b.data(), digits);
      ASSERT_TRUE(b.terminated()) << std::hex << word << " / " << digits;
      ASSERT_TRUE(b.tail_intact()) << std::hex << word << " / " << digits;
    }
  }
}

// ---------------------------------------------------------------------------
// Trimming

struct TrimCase {
  const char* text;
  char c;
  const char* left;
  const char* right;
  const char* both;
};

TEST(Trim, StripsOnlyTheRunsAtTheEnds) {
  // An 'x' between other letters survives. Trimming '\0' changes nothing, since the terminator is
  // not part of the text. The \xff literals are split because a following 'a' would be read as
  // another hex digit.
  const TrimCase cases[] = {
      {"xxabcxx", 'x', "abcxx", "xxabc", "abc"},
      {"xaxbx", 'x', "axbx", "xaxb", "axb"},
      {"abc", 'x', "abc", "abc", "abc"},
      {"xxxx", 'x', "", "", ""},
      {"x", 'x', "", "", ""},
      {"", 'x', "", "", ""},
      {"", '\0', "", "", ""},
      {"abc", '\0', "abc", "abc", "abc"},
      {"\t x \t", ' ', "\t x \t", "\t x \t", "\t x \t"},
      {"\xff\xff"
       "a\xff",
       '\xff', "a\xff",
       "\xff\xff"
       "a",
       "a"},
  };
  for (const TrimCase& c : cases) {
    OwnedText left(qf::ltrim(c.text, c.c));
    OwnedText right(qf::rtrim(c.text, c.c));
    OwnedText both(qf::mtrim(c.text, c.c));
    // The trimmed character is printed as a number, since it may be a zero byte or unprintable.
    EXPECT_STREQ(left.get(), c.left) << '"' << c.text << "\" / " << int(c.c);
    EXPECT_STREQ(right.get(), c.right) << '"' << c.text << "\" / " << int(c.c);
    EXPECT_STREQ(both.get(), c.both) << '"' << c.text << "\" / " << int(c.c);
  }
}

TEST(Trim, TrimStripsSpacesAndNothingElse) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  // A tab or newline at an end also shields the spaces behind it: "\t a " loses only its last
  // space.
  const Case cases[] = {
      {"  a b  ", "a b"}, {"\t a ", "\t a"}, {"a\n ", "a\n"}, {"     ", ""},
      {"", ""},           {"a", "a"},        {" a", "a"},     {"a ", "a"},
  };
  for (const Case& c : cases) {
    OwnedText trimmed(qf::trim(c.text));
    EXPECT_STREQ(trimmed.get(), c.trimmed) << '"' << c.text << '"';
  }
}

TEST(Trim, ResultIsASeparateCopyAndInputIsUnchanged) {
  char text[] = "abc";
  // Nothing needs stripping here, the case where returning the input pointer would be tempting;
  // each result must still be its own allocation.
  OwnedText results[] = {OwnedText(qf::ltrim(text, 'x')), OwnedText(qf::rtrim(text, 'x')),
                         OwnedText(qf::mtrim(text, 'x')), OwnedText(qf::trim(text))};
  for (const OwnedText& r : results) {
    ASSERT_NE(r.get(), nullptr);
    EXPECT_NE(r.get(), text);
    EXPECT_STREQ(r.get(), "abc");
  }
  char stripped[] = "  q  ";
  OwnedText t(qf::trim(stripped));
  EXPECT_STREQ(stripped, "  q  ");
}

// ---------------------------------------------------------------------------
// copy_span

TEST(CopySpan, CopiesThePrefixBytesAndTerminates) {
  // The zero byte at index 2 makes lengths 3, 6 and 8 reach past where a C string would end, so a
  // copy that stops at a terminator fails.
  const char source[] = "ab\0cd\nef";
  struct Case {
    size_t length;
  } cases[] = {{0}, {2}, {3}, {6}, {sizeof source - 1}};
  for (const Case& c : cases) {
    OwnedText copy(qf::copy_span(source, c.length));
    ASSERT_NE(copy.get(), nullptr) << c.length;
    EXPECT_NE(copy.get(), source);
    // Compared by length, since EXPECT_STREQ would stop at the embedded zero. Length 0 must still
    // give a non-null, empty text.
    EXPECT_EQ(std::string(copy.get(), c.length), std::string(source, c.length)) << c.length;
    EXPECT_EQ(copy.get()[c.length], '\0') << c.length;
  }
}

}  // namespace
