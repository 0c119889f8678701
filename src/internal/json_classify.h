// json_classify: the reader's view of a text 64 characters at a time, one bit mask per
// set of characters that mean something to it. Internal to json_parser: headers under
// src/internal/ are not installed.
//
// Three ways of making the masks, all giving the same bits: AVX2 and SSE2 compares on
// x86-64, and a portable byte loop everywhere. The fastest one the machine runs is
// chosen once, at start-up; the tests and the fuzz targets switch between them to check
// that they agree.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#define QF_JSON_X86 1
#endif

namespace qf::json_classify {

constexpr std::size_t kBlock = 64;

// The sets of characters that the reader looks for; each is one bit mask per block, bit
// i standing for byte i. json_parse needs the first kScanSets; the steps called on their
// own and the pre-pass the others.
enum Set : int {
  kEvents,                 // " : { } ]       every character the scan acts on
  kColon,                  // :               counted to size the tables
  kScanSets,
  kQuote = kScanSets,      // "               the end of a key or a string
  kNumberEnd,              // space , }
  kBraces,                 // { }             skipping an object
  kCloseBracket,           // ]               skipping an array
  kKeyOrComma,             // " , }           the pre-pass while a key is expected
  kAfterKey,               // , { [ }         the pre-pass after a key
  kSets
};
constexpr const char* kMembers[kSets] = {"\":{}]", ":", "\"", " ,}", "{}", "]", "\",}", ",{[}"};

enum class Path : int { kPortable, kSse2, kAvx2 };

// Each variant writes the masks of sets 0 to count - 1 of a 64-byte block to
// out[set * stride].

template <int count>
void set_masks_portable(const char* block, std::uint64_t* out, std::size_t stride) {
  for (int set = 0; set < count; ++set) {
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < kBlock; ++i)
      for (const char* c = kMembers[set]; *c != '\0'; ++c)
        if (block[i] == *c) bits |= std::uint64_t{1} << i;
    out[set * stride] = bits;
  }
}

#if defined(QF_JSON_X86)
// The sets of one lane of 16 (SSE2) or 32 (AVX2) bytes, as movemask bits; written out
// set by set, since loops over the sets are left rolled at -O2.
// ']' differs from '}' in bit 5 alone, so one OR folds the two into one compare.
#define QF_JSON_LANE(V, EQ, SET1, CMPEQ, OR, MOVEMASK, bits, count)                    \
  do {                                                                                  \
    V quote = EQ('"');                                                                  \
    V colon = EQ(':');                                                                  \
    V open_brace = EQ('{');                                                             \
    V closes = CMPEQ(OR(in, SET1(0x20)), SET1('}'));                                    \
    bits[kEvents] = MOVEMASK(OR(OR(quote, colon), OR(open_brace, closes)));             \
    bits[kColon] = MOVEMASK(colon);                                                     \
    if constexpr ((count) > kScanSets) {                                                \
      V comma = EQ(',');                                                                \
      V close_brace = EQ('}');                                                          \
      bits[kQuote] = MOVEMASK(quote);                                                   \
      bits[kNumberEnd] = MOVEMASK(OR(OR(EQ(' '), comma), close_brace));                 \
      bits[kBraces] = MOVEMASK(OR(open_brace, close_brace));                            \
      bits[kCloseBracket] = MOVEMASK(EQ(']'));                                          \
      bits[kKeyOrComma] = MOVEMASK(OR(OR(quote, comma), close_brace));                  \
      bits[kAfterKey] = MOVEMASK(OR(OR(comma, open_brace), OR(EQ('['), close_brace)));  \
    }                                                                                   \
  } while (0)

#define QF_JSON_OUT(set, expr)                                 \
  do {                                                         \
    if constexpr ((set) < count) out[(set) * stride] = (expr); \
  } while (0)

template <int count>
[[gnu::always_inline]] inline void lane_sse2(const char* p, std::uint64_t* bits) {
  __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
#define QF_EQ(c) _mm_cmpeq_epi8(in, _mm_set1_epi8(c))
#define QF_MM(v) static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)))
  QF_JSON_LANE(__m128i, QF_EQ, _mm_set1_epi8, _mm_cmpeq_epi8, _mm_or_si128, QF_MM, bits, count);
#undef QF_MM
#undef QF_EQ
}

template <int count>
void set_masks_sse2(const char* block, std::uint64_t* out, std::size_t stride) {
  std::uint64_t a[kSets], b[kSets], c[kSets], d[kSets];
  lane_sse2<count>(block, a);
  lane_sse2<count>(block + 16, b);
  lane_sse2<count>(block + 32, c);
  lane_sse2<count>(block + 48, d);
#define QF_JOIN(set) (a[set] | b[set] << 16 | c[set] << 32 | d[set] << 48)
  QF_JSON_OUT(kEvents, QF_JOIN(kEvents));
  QF_JSON_OUT(kColon, QF_JOIN(kColon));
  QF_JSON_OUT(kQuote, QF_JOIN(kQuote));
  QF_JSON_OUT(kNumberEnd, QF_JOIN(kNumberEnd));
  QF_JSON_OUT(kBraces, QF_JOIN(kBraces));
  QF_JSON_OUT(kCloseBracket, QF_JOIN(kCloseBracket));
  QF_JSON_OUT(kKeyOrComma, QF_JOIN(kKeyOrComma));
  QF_JSON_OUT(kAfterKey, QF_JOIN(kAfterKey));
#undef QF_JOIN
}

template <int count>
__attribute__((target("avx2"), always_inline)) inline void lane_avx2(const char* p,
                                                                    std::uint64_t* bits) {
  __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
#define QF_EQ(c) _mm256_cmpeq_epi8(in, _mm256_set1_epi8(c))
#define QF_MM(v) static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(v)))
  QF_JSON_LANE(__m256i, QF_EQ, _mm256_set1_epi8, _mm256_cmpeq_epi8, _mm256_or_si256, QF_MM, bits,
               count);
#undef QF_MM
#undef QF_EQ
}

template <int count>
__attribute__((target("avx2"))) void set_masks_avx2(const char* block, std::uint64_t* out,
                                                    std::size_t stride) {
  std::uint64_t a[kSets], b[kSets];
  lane_avx2<count>(block, a);
  lane_avx2<count>(block + 32, b);
#define QF_JOIN(set) (a[set] | b[set] << 32)
  QF_JSON_OUT(kEvents, QF_JOIN(kEvents));
  QF_JSON_OUT(kColon, QF_JOIN(kColon));
  QF_JSON_OUT(kQuote, QF_JOIN(kQuote));
  QF_JSON_OUT(kNumberEnd, QF_JOIN(kNumberEnd));
  QF_JSON_OUT(kBraces, QF_JOIN(kBraces));
  QF_JSON_OUT(kCloseBracket, QF_JOIN(kCloseBracket));
  QF_JSON_OUT(kKeyOrComma, QF_JOIN(kKeyOrComma));
  QF_JSON_OUT(kAfterKey, QF_JOIN(kAfterKey));
#undef QF_JOIN
}
#undef QF_JSON_OUT
#undef QF_JSON_LANE
#endif

// The whole blocks of a text at once, for json_parse: the events mask of each of the
// first `blocks` blocks, of which the first `keep` are written to events[b], and the
// number of ':' among them. One loop per path, so that no block costs a call.

inline unsigned bit_count(std::uint64_t x) {  // without popcnt: a few shifts and masks
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

inline std::size_t events_portable(const char* text, std::size_t blocks, std::uint64_t* events,
                                   std::size_t keep) {
  std::size_t colons = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint64_t m[kScanSets];
    set_masks_portable<kScanSets>(text + b * kBlock, m, 1);
    if (b < keep) events[b] = m[kEvents];
    colons += bit_count(m[kColon]);
  }
  return colons;
}

#if defined(QF_JSON_X86)
inline std::size_t events_sse2(const char* text, std::size_t blocks, std::uint64_t* events,
                               std::size_t keep) {
  std::size_t colons = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint64_t m[kScanSets];
    set_masks_sse2<kScanSets>(text + b * kBlock, m, 1);
    if (b < keep) events[b] = m[kEvents];
    colons += bit_count(m[kColon]);
  }
  return colons;
}

__attribute__((target("avx2,popcnt"))) inline std::size_t events_avx2(const char* text,
                                                                     std::size_t blocks,
                                                                     std::uint64_t* events,
                                                                     std::size_t keep) {
  std::size_t colons = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint64_t a[kSets], c[kSets];
    lane_avx2<kScanSets>(text + b * kBlock, a);
    lane_avx2<kScanSets>(text + b * kBlock + 32, c);
    if (b < keep) events[b] = a[kEvents] | c[kEvents] << 32;
    colons += static_cast<std::size_t>(__builtin_popcountll(a[kColon] | c[kColon] << 32));
  }
  return colons;
}
#endif

// Whether this machine runs the path.
inline bool available(Path path) {
  switch (path) {
    case Path::kPortable:
      return true;
#if defined(QF_JSON_X86)
    case Path::kSse2:
      return true;
    case Path::kAvx2:
      __builtin_cpu_init();  // may run as a static initializer, before libgcc's own
      return __builtin_cpu_supports("avx2");
#else
    default:
      return false;
#endif
  }
  return false;
}

inline Path best_path() {
  if (available(Path::kAvx2)) return Path::kAvx2;
  if (available(Path::kSse2)) return Path::kSse2;
  return Path::kPortable;
}

// The path every parse uses. Zero, the portable path, until it is initialized, so a
// parse from an earlier static initializer is still right.
inline std::atomic<int> current_path{static_cast<int>(best_path())};

inline Path path() {
  return static_cast<Path>(current_path.load(std::memory_order_relaxed));
}

// For the tests: parses from now on use `p`, which must be available.
inline void use_path(Path p) {
  current_path.store(static_cast<int>(p), std::memory_order_relaxed);
}

// The masks of sets 0 to count - 1 of a 64-byte block, written to out[set * stride].
template <int count>
void set_masks(Path path, const char* block, std::uint64_t* out, std::size_t stride) {
#if defined(QF_JSON_X86)
  if (path == Path::kAvx2) return set_masks_avx2<count>(block, out, stride);
  if (path == Path::kSse2) return set_masks_sse2<count>(block, out, stride);
#endif
  set_masks_portable<count>(block, out, stride);
}

inline std::size_t events(Path path, const char* text, std::size_t blocks, std::uint64_t* out,
                          std::size_t keep) {
#if defined(QF_JSON_X86)
  if (path == Path::kAvx2) return events_avx2(text, blocks, out, keep);
  if (path == Path::kSse2) return events_sse2(text, blocks, out, keep);
#endif
  return events_portable(text, blocks, out, keep);
}

}  // namespace qf::json_classify
