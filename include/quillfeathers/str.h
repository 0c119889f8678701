// str: number-to-text conversions into caller buffers and trimming into new texts.
//
// No call writes a diagnostic line or keeps state: any thread may call any of them.
// Texts given are NUL-terminated and never null unless said otherwise.
#pragma once

namespace qf {

// Writes value with at least `width` digits, zero-padded, and a terminator; returns the
// count of characters written (terminator excluded). dest holds at least
// max(width, 10) + 2 bytes. The value 0 has no significant digits (width 0 gives "").
// A negative value is written as "-" and then its magnitude padded to `width` digits
// (-7 with width 3 gives "-007", INT_MIN is exact); the sign is counted in the result.
int intToStr(int value, char* dest, int width);

// Reverses the first `length` characters of text in place.
void reverse(char* text, int length);

// Writes value with `digits` digits after the point. The integer part is the magnitude
// cut toward zero. The fraction (magnitude minus integer part, exact in a float) is
// scaled by 10^digits in double precision, brought back to the nearest float, cut toward
// zero and written with leading zeros to `digits` digits. So the digits are the float's,
// not those of the decimal text it came from (2.05f with 2 digits gives "2.04"), and
// they are cut off except where the step back to a float shows in the last ones:
//  - below 2^24 (always with 7 digits or fewer) every integer is a float, and the last
//    digit is the cut-off one or one more: 35.6248130798f, whose float is
//    35.62481307983..., gives "35.6248131" with 7 digits;
//  - from 2^24 on (8 or 9 digits) the scaled fraction becomes the nearest multiple of
//    the float spacing there (up to 64), so the last digits may be off by up to half of
//    it either way: 12.3f (12.30000019073...) gives "12.300000192" with 9 digits, and
//    97.8125f gives "97.812499968".
// dest must hold at least 22 bytes; nothing is ever written past them.
// Outside the fixed-point range: `digits` is clamped to 0..9; NaN gives "nan", the
// infinities "inf" and "-inf"; a magnitude of 2^31 or more (integer part beyond 32 bits)
// gives the shortest scientific text that reads back as the same float, with no
// fractional digits requested ("3e+09", "-3.4028235e+38").
void ftoa(float value, char* dest, int digits);

// New heap texts (release with std::free): text without its leading (ltrim), trailing
// (rtrim) or both (mtrim) runs of c; trim strips spaces from both ends.
char* ltrim(const char* text, char c);
char* rtrim(const char* text, char c);
char* mtrim(const char* text, char c);
// Runs inside the text stay; c == '\0' strips nothing. Null only when memory runs out.
char* trim(const char* text);

}  // namespace qf
