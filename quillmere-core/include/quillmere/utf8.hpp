#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmere {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF. Inline:
// every text string the decoder reads passes through here.

// The length of the well-formed sequence starting at `s[at]`, or 0 when none starts there.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t at = 0) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - at < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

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

inline bool is_valid_utf8(std::string_view s) {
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

// `s` with every byte that starts no well-formed sequence replaced by U+FFFD: text that may be
// shown, from bytes that may not be UTF-8 (a path, a file's content).
inline std::string lossy_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace quillmere
