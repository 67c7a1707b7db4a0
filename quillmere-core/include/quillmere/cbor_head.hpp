#pragma once

#include <cstdint>
#include <expected>
#include <span>

namespace quillmere {

// The head of a CBOR data item (RFC 8949 3): major type, additional information, its argument.
struct CborHead {
  static constexpr std::uint8_t INDEFINITE = 31;  // additional information of `_` and break

  std::uint8_t major;
  std::uint8_t info;       // the additional-information bits
  std::uint64_t argument;  // value, length, count or tag; 0 when `info` is INDEFINITE
  std::uint8_t length;     // bytes of the head itself

  bool indefinite() const { return info == INDEFINITE; }
};

enum class CborHeadError : std::uint8_t {
  Truncated,  // no byte at all, or fewer than the argument's width after the first
  Reserved,   // additional information 28 to 30
};

// The head at `p`, whose bytes are known to be all there and not reserved.
[[gnu::always_inline]] inline CborHead cbor_head_unchecked(const std::uint8_t* p) {
  CborHead h{static_cast<std::uint8_t>(p[0] >> 5), static_cast<std::uint8_t>(p[0] & 0x1f), 0, 1};
  if (h.info < 24) {
    h.argument = h.info;
  } else if (h.info <= 27) {
    const int width = 1 << (h.info - 24);
    for (int i = 1; i <= width; ++i) h.argument = (h.argument << 8) | p[i];
    h.length = static_cast<std::uint8_t>(1 + width);
  }
  return h;
}

// The head at the front of `bytes`. An indefinite length (or a break) is returned as a head, for
// the caller to accept or refuse by major type.
[[gnu::always_inline]] inline std::expected<CborHead, CborHeadError> read_cbor_head(
    std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(CborHeadError::Truncated);
  const std::uint8_t info = bytes[0] & 0x1f;
  if (info >= 24 && info <= 27 && bytes.size() - 1 < (std::size_t{1} << (info - 24))) {
    return std::unexpected(CborHeadError::Truncated);
  }
  if (info >= 28 && info < CborHead::INDEFINITE) return std::unexpected(CborHeadError::Reserved);
  return cbor_head_unchecked(bytes.data());
}

}  // namespace quillmere
