#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>

namespace quillmere {

// The head of a CBOR data item (RFC 8949 3): major type, additional information, its argument.
struct CborHead {
  static constexpr std::uint8_t kIndefinite = 31;  // additional information of `_` and break

  std::uint8_t major;
  std::uint8_t info;       // the additional-information bits
  std::uint64_t argument;  // value, length, count or tag; 0 when `info` is INDEFINITE
  std::uint8_t length;     // bytes of the head itself

  bool indefinite() const { return info == kIndefinite; }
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

// The one check of a head, for every reader: the head at `p`, of which `available` bytes are in
// the input, into `head`, or why there is none. The first byte must be there (`available` >= 1):
// a reader that has looked at it already pays for no second look. An indefinite length (or a
// break) is a head, for the caller to accept or refuse by its own rules. The head goes to a place
// of the caller's, not into a returned wrapper: a hot reader keeps it in registers, where a
// wrapper written field by field and then copied whole stalled every long head on the store.
[[gnu::always_inline]] inline std::optional<CborHeadError> read_cbor_head(const std::uint8_t* p,
                                                                          std::size_t available,
                                                                          CborHead& head) {
  const std::uint8_t info = p[0] & 0x1f;
  if (info >= 24) {
    if (info < 28) {
      if (available - 1 < (std::size_t{1} << (info - 24))) return CborHeadError::Truncated;
    } else if (info != CborHead::kIndefinite) {
      return CborHeadError::Reserved;
    }
  }
  head = cbor_head_unchecked(p);
  return std::nullopt;
}

// The same at the front of `bytes`, which may be empty.
[[gnu::always_inline]] inline std::optional<CborHeadError> read_cbor_head(
    std::span<const std::uint8_t> bytes, CborHead& head) {
  if (bytes.empty()) [[unlikely]]
    return CborHeadError::Truncated;
  return read_cbor_head(bytes.data(), bytes.size(), head);
}

// The same, as a value.
[[gnu::always_inline]] inline std::expected<CborHead, CborHeadError> read_cbor_head(
    std::span<const std::uint8_t> bytes) {
  CborHead head{};
  if (const auto error = read_cbor_head(bytes, head)) return std::unexpected(*error);
  return head;
}

}  // namespace quillmere
