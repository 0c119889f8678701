// heap_text: the copy of a span into a new heap text.
#include "internal/heap_text.h"

#include <cstring>

#include "internal/seams.h"

namespace qf {

char* copy_span(const char* text, std::size_t length) {
  char* copy = static_cast<char*>(seams::alloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

}  // namespace qf
