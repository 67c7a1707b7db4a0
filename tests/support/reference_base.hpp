#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::test {

// An RFC 4648 encoding written the plain way, a bit at a time, to check the table-driven ones
// against: `alphabet` has 2^bits characters; with `pad`, '=' fills the last group of four.
inline std::string reference_rfc4648(std::span<const std::uint8_t> bytes, std::string_view alphabet,
                                     int bits, bool pad) {
  std::string out;
  std::uint32_t buffer = 0;
  int held = 0;
  for (const std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    held += 8;
    while (held >= bits) {
      held -= bits;
      out.push_back(alphabet[(buffer >> held) & ((1u << bits) - 1)]);
    }
  }
  if (held > 0) out.push_back(alphabet[(buffer << (bits - held)) & ((1u << bits) - 1)]);
  while (pad && out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Bytes of every value in turn, shifted by `seed`, so that each lands in every place of a group.
inline std::basic_string<std::uint8_t> varied_bytes(std::size_t length, std::size_t seed) {
  std::basic_string<std::uint8_t> bytes(length, 0);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 97 + seed * 31);
  return bytes;
}

}  // namespace quillmere::test
