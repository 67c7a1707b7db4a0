#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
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

namespace detail {

// The big-endian number in the `sizeof(Int)` bytes at `p`: one load, not a byte at a time.
template <class Int>
[[gnu::always_inline]] inline std::uint64_t load_big_endian(const std::uint8_t* p) {
  Int v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

}  // namespace detail

// The head at `p`, whose bytes are known to be all there and not reserved.
[[gnu::always_inline]] inline CborHead cbor_head_unchecked(const std::uint8_t* p) {
  CborHead h{static_cast<std::uint8_t>(p[0] >> 5), static_cast<std::uint8_t>(p[0] & 0x1f), 0, 1};
  switch (h.info) {
    case 24:
      h.argument = p[1];
      h.length = 2;
      break;
    case 25:
      h.argument = detail::load_big_endian<std::uint16_t>(p + 1);
      h.length = 3;
      break;
    case 26:
      h.argument = detail::load_big_endian<std::uint32_t>(p + 1);
      h.length = 5;
      break;
    case 27:
      h.argument = detail::load_big_endian<std::uint64_t>(p + 1);
      h.length = 9;
      break;
    default:
      // Below 24 the argument is the information itself; an indefinite length has none.
      if (h.info < 24) h.argument = h.info;
      break;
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
