// json_classify: the reader's view of a text 64 characters at a time, one bit mask per
// character that means something to it. Internal to json_parser (not installed).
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

// The characters that mean something, in the order of their masks.
enum Char : int {
  kCharQuote,
  kCharComma,
  kCharColon,
  kCharSpace,
  kCharOpenBrace,
  kCharCloseBrace,
  kCharOpenBracket,
  kCharCloseBracket,
  kChars
};
constexpr char kCharOf[kChars] = {'"', ',', ':', ' ', '{', '}', '[', ']'};

// Bit i of m[c] is set when byte i of the block is kCharOf[c].
using CharMasks = std::uint64_t[kChars];

enum class Path : int { kPortable, kSse2, kAvx2 };

inline void char_masks_portable(const char* block, CharMasks& m) {
  for (auto& mask : m) mask = 0;
  for (unsigned i = 0; i < kBlock; ++i)
    for (int c = 0; c < kChars; ++c)
      if (block[i] == kCharOf[c]) m[c] |= std::uint64_t{1} << i;
}

#if defined(QF_JSON_X86)
inline void char_masks_sse2(const char* block, CharMasks& m) {
  __m128i lanes[4];
  for (int k = 0; k < 4; ++k)
    lanes[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
  for (int c = 0; c < kChars; ++c) {
    __m128i wanted = _mm_set1_epi8(kCharOf[c]);
    std::uint64_t bits = 0;
    for (int k = 0; k < 4; ++k)
      bits |= static_cast<std::uint64_t>(
                  static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(lanes[k], wanted))))
              << (16 * k);
    m[c] = bits;
  }
}

__attribute__((target("avx2"))) inline void char_masks_avx2(const char* block, CharMasks& m) {
  __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  for (int c = 0; c < kChars; ++c) {
    __m256i wanted = _mm256_set1_epi8(kCharOf[c]);
    auto lo = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
    auto hi = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
    m[c] = static_cast<std::uint64_t>(lo) | (static_cast<std::uint64_t>(hi) << 32);
  }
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

inline void char_masks(Path path, const char* block, CharMasks& m) {
#if defined(QF_JSON_X86)
  if (path == Path::kAvx2) return char_masks_avx2(block, m);
  if (path == Path::kSse2) return char_masks_sse2(block, m);
#endif
  char_masks_portable(block, m);
}

}  // namespace qf::json_classify
