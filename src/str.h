// str: number-to-text conversions into caller buffers, and trimming into new texts.
#pragma once

namespace qf {

// Writes value (>= 0) with at least `width` digits, zero-padded; returns the count of
// characters written (terminator excluded). The value 0 has no significant digits.
int intToStr(int value, char* dest, int width);

// Reverses the first `length` characters of text in place.
void reverse(char* text, int length);

// Writes value with `digits` digits after the point, cut off, never rounded.
// dest must hold at least 22 bytes.
void ftoa(float value, char* dest, int digits);

// New heap texts (release with std::free): text without its leading (ltrim), trailing
// (rtrim) or both (mtrim) runs of c; trim strips spaces from both ends.
char* ltrim(const char* text, char c);
char* rtrim(const char* text, char c);
char* mtrim(const char* text, char c);
char* trim(const char* text);

}  // namespace qf
