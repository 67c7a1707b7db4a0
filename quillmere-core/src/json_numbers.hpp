#pragma once

// JSON numbers as events and records carry them.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace quillmere {
namespace detail {

// The numbers below this have at most eight digits.
inline constexpr std::uint32_t kEightDigitsEnd = 100'000'000;

// "00" to "99", each number's two digits in turn.
inline constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the eight digits of `v` < 10^8 at `p`, with zeros in front: two at a time, each pair
// one lookup, and no loop.
inline void write_eight_digits(char* p, std::uint32_t v) {
  const std::size_t high = v / 10000;
  const std::size_t low = v % 10000;
  std::memcpy(p, kDigitPairs + 2 * (high / 100), 2);
  std::memcpy(p + 2, kDigitPairs + 2 * (high % 100), 2);
  std::memcpy(p + 4, kDigitPairs + 2 * (low / 100), 2);
  std::memcpy(p + 6, kDigitPairs + 2 * (low % 100), 2);
}

}  // namespace detail

// Appends an integer in decimal, as JSON numbers are written. Every event carries a time in
// microseconds, sixteen digits: beyond eight, the last eight are written by pairs and only the
// front by to_chars, which takes two digits per step, each step waiting on the one before.
template <std::integral Int>
void append_json_integer(std::string& out, Int v) {
  char buf[24];
  if constexpr (sizeof(Int) >= sizeof(std::uint32_t)) {
    using Unsigned = std::make_unsigned_t<Int>;
    bool negative = false;
    if constexpr (std::is_signed_v<Int>) negative = v < 0;
    const auto magnitude = static_cast<Unsigned>(negative ? Unsigned{0} - static_cast<Unsigned>(v)
                                                          : static_cast<Unsigned>(v));
    if (magnitude >= detail::kEightDigitsEnd) {
      char* p = buf;
      if (negative) *p++ = '-';
      p = std::to_chars(p, buf + sizeof buf, magnitude / detail::kEightDigitsEnd).ptr;
      detail::write_eight_digits(p,
                                 static_cast<std::uint32_t>(magnitude % detail::kEightDigitsEnd));
      out.append(buf, static_cast<std::size_t>(p + 8 - buf));
      return;
    }
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Appends a float the way records carry them: the shortest form that reads back to the same
// value; positional for magnitudes from 1e-7 up to 1e16, where integral values keep ".0" (0.0,
// -0.0, 1.0); exponent form outside that range, with a signed exponent (1e+16, 1.5e-8); NaN and
// infinities as null.
void append_json_float(std::string& out, double d);

}  // namespace quillmere
