// heap_text: the owning pointer for texts the toolkit mallocs, and the copy of a span
// into a new such text, shared by the modules that build texts. Internal: a program
// releases what the toolkit hands it with std::free. Any thread may use them.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace qf {

// Releases with std::free what the toolkit hands out; HeapText owns one such text.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// A new heap text (release with std::free): the first `length` bytes of text, NUL
// bytes included, and a terminator; null when memory runs out. text holds at least
// `length` bytes.
char* copy_span(const char* text, std::size_t length);

}  // namespace qf
