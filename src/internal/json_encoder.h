// json_encoder (internal): the writer's entry for the server front, which composes every
// reply into one buffer of its thread instead of a new heap text per reply.
#pragma once

#include <cstddef>

namespace qf {

struct JsonEncoder;  // json_encoder.h (a quoted include of that name here finds this file)

// Writes e's object text followed by a line feed and a NUL into *buffer, which holds
// *capacity bytes (null and 0 at first), growing it (std::realloc through the seams) when
// it is too small; the block stays the caller's, released with std::free. Gives the
// length written, line feed included; 0 when memory runs out (*buffer and *capacity then
// still name the block, which holds nothing of use).
std::size_t json_encode_line(const JsonEncoder* e, char** buffer, std::size_t* capacity);

}  // namespace qf
