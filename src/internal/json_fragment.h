// json_fragment: how an encoder lays out each fragment, for the writers that copy
// fragments from the lengths the encoder kept instead of measuring them again: the
// encoder's own (json_encode) and the server front's reply line. Internal: headers under
// src/internal/ are not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "json_encoder.h"

namespace qf::json_fragment {

// Each node is preceded in its block by this head, and followed there by its own text.
struct Head {
  void* chunk;         // the encoder's block the node lives in
  std::size_t length;  // the length of the node's own text
};

constexpr std::size_t aligned(std::size_t bytes) {
  return (bytes + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
         alignof(std::max_align_t);
}
constexpr std::size_t kHeadBytes = aligned(sizeof(Head));

inline Head* head_of(const JsonEncoderNode* node) {
  return reinterpret_cast<Head*>(
      const_cast<char*>(reinterpret_cast<const char*>(node)) - kHeadBytes);
}

inline const char* own_text(const JsonEncoderNode* node) {
  return reinterpret_cast<const char*>(node) + sizeof(JsonEncoderNode);
}

// The fragment's text: its own, of the length kept; a text the caller put in its
// place, measured now; none after delete_node.
inline std::string_view text_of(const JsonEncoderNode* node) {
  if (node->text == nullptr) return {};
  if (node->text == own_text(node)) return {node->text, head_of(node)->length};
  return node->text;
}

[[gnu::noinline]] inline void copy_long(char* dest, const char* src, std::size_t n) {
  std::memcpy(dest, src, n);
}

// Copies n bytes, the short texts of keys and values without a call: two overlapping
// moves of 4, 8 or 16 bytes cover any length up to 32, the shortest tried first.
[[gnu::always_inline]] inline void copy_bytes(char* dest, const char* src, std::size_t n) {
  if (n < 4) {
    if (n > 0) {  // first, middle and last (no loop, which would become a call)
      dest[0] = src[0];
      dest[n / 2] = src[n / 2];
      dest[n - 1] = src[n - 1];
    }
  } else if (n < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dest, &head, 4);
    std::memcpy(dest + n - 4, &tail, 4);
  } else if (n < 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dest, &head, 8);
    std::memcpy(dest + n - 8, &tail, 8);
  } else if (n <= 32) {
    char head[16], tail[16];
    std::memcpy(head, src, 16);
    std::memcpy(tail, src + n - 16, 16);
    std::memcpy(dest, head, 16);
    std::memcpy(dest + n - 16, tail, 16);
  } else {
    copy_long(dest, src, n);
  }
}

}  // namespace qf::json_fragment
