#pragma once

// is_valid_utf8, inline for the readers: every text string the decoder reads passes through here.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quillmere/utf8.hpp"

namespace quillmere::detail {

// Whether no byte of `s` has its high bit set. Whole words (sixteen bytes where the machine has
// them) at a time, the last one overlapping the one before it, so that short texts (keys, names)
// take a couple of loads and no loop.
inline bool is_ascii(std::string_view s) {
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  const char* const p = s.data();
  const std::size_t n = s.size();
  const auto word = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
#if defined(__SSE2__)
  if (n >= 16) {
    const auto block = [](const char* at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    __m128i all = block(p + n - 16);
    for (std::size_t i = 0; i + 16 < n; i += 16) all = _mm_or_si128(all, block(p + i));
    return _mm_movemask_epi8(all) == 0;
  }
#endif
  if (n >= 8) {
    std::uint64_t all = word(p + n - 8);
    for (std::size_t i = 0; i + 8 < n; i += 8) all |= word(p + i);
    return (all & high_bits) == 0;
  }
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return ((head | tail) & 0x80808080U) == 0;
  }
  unsigned char all = 0;
  for (std::size_t i = 0; i < n; ++i) all |= static_cast<unsigned char>(p[i]);
  return (all & 0x80) == 0;
}

inline bool valid_utf8(std::string_view s) {
  if (is_ascii(s)) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    // Text on the wire is mostly ASCII: eight bytes at a time while no high bit is set.
    if (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace quillmere::detail
