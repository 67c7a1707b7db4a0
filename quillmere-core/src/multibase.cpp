#include "multibase.hpp"

#include <array>
#include <cstring>

namespace quillmere {
namespace detail {

namespace {

constexpr char base32_alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// The two characters of every ten bits, so that a group of five bytes takes four lookups.
constexpr std::array<std::array<char, 2>, 1024> base32_pairs = [] {
  std::array<std::array<char, 2>, 1024> t{};
  for (std::size_t v = 0; v < t.size(); ++v) {
    t[v] = {base32_alphabet[v >> 5], base32_alphabet[v & 0x1f]};
  }
  return t;
}();

constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every twelve bits: three bytes take two lookups.
constexpr std::array<std::array<char, 2>, 4096> base64_pairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t v = 0; v < t.size(); ++v) {
    t[v] = {base64_alphabet[v >> 6], base64_alphabet[v & 0x3f]};
  }
  return t;
}();

}  // namespace

void append_base32_lower(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() * 8 + 4) / 5);
  char* p = out.data() + start;
  // Five bytes make eight characters exactly; a CID is mostly such groups.
  std::size_t i = 0;
  for (; i + 5 <= bytes.size(); i += 5) {
    std::uint64_t group = 0;
    for (std::size_t k = 0; k < 5; ++k) group = (group << 8) | bytes[i + k];
    // Gathered and stored at once: a store through a char pointer may alias anything, and each
    // one would make the next load wait for it.
    char chunk[8];
    for (std::size_t k = 0; k < 4; ++k) {
      std::memcpy(chunk + 2 * k, base32_pairs[(group >> (30 - 10 * k)) & 0x3ff].data(), 2);
    }
    std::memcpy(p, chunk, sizeof chunk);
    p += sizeof chunk;
  }
  std::uint64_t buffer = 0;
  int bits = 0;
  for (; i < bytes.size(); ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      *p++ = base32_alphabet[(buffer >> bits) & 0x1f];
    }
  }
  if (bits > 0) *p++ = base32_alphabet[(buffer << (5 - bits)) & 0x1f];
}

void append_base58btc(std::string& out, std::span<const std::uint8_t> bytes) {
  constexpr char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::array<std::uint8_t, 128> small{};
  std::string large;
  const std::size_t capacity = bytes.size() * 137 / 100 + 1;
  std::uint8_t* digits = small.data();
  if (capacity > small.size()) {
    large.assign(capacity, '\0');
    digits = reinterpret_cast<std::uint8_t*>(large.data());
  }
  std::size_t used = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    for (std::size_t j = 0; j < used; ++j) {
      carry += static_cast<std::uint32_t>(digits[j]) << 8;
      digits[j] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits[used++] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
  }
  out.append(zeros, '1');
  for (std::size_t j = used; j > 0; --j) out.push_back(alphabet[digits[j - 1]]);
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    char chunk[4];
    std::memcpy(chunk, base64_pairs[v >> 12].data(), 2);
    std::memcpy(chunk + 2, base64_pairs[v & 0xfff].data(), 2);
    std::memcpy(p, chunk, sizeof chunk);
    p += sizeof chunk;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const std::uint32_t v =
      std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0u);
  *p++ = base64_alphabet[v >> 18];
  *p++ = base64_alphabet[(v >> 12) & 0x3f];
  *p++ = rest == 2 ? base64_alphabet[(v >> 6) & 0x3f] : '=';
  *p++ = '=';
}

}  // namespace detail

}  // namespace quillmere
