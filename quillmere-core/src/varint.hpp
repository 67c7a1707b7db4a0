#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillmere::detail {

enum class VarintStatus : std::uint8_t { Ok, Truncated, TooLong, NotMinimal };

struct Varint {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes taken
  VarintStatus status = VarintStatus::Ok;
};

// Unsigned LEB128 of at most ten bytes; the tenth contributes only its lowest bit (bit 63).
// With `minimal`, a varint of two or more bytes that ends in a zero byte is refused.
inline Varint read_leb128(std::span<const std::uint8_t> in, bool minimal) {
  Varint v;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= in.size()) {
      v.status = VarintStatus::Truncated;
      return v;
    }
    const std::uint8_t b = in[i];
    v.value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      v.length = i + 1;
      if (minimal && b == 0 && i > 0) v.status = VarintStatus::NotMinimal;
      return v;
    }
  }
  v.status = VarintStatus::TooLong;
  return v;
}

}  // namespace quillmere::detail
