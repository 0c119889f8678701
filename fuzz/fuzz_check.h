// fuzz_check: the one assertion of the fuzz targets. It stays on in every build type
// (assert would vanish under NDEBUG) and aborts, which libFuzzer reports as a crash with
// the input kept.
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
