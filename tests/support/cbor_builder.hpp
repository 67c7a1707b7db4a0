#pragma once

// A tiny CBOR writer and CAR builder, so that a test states its input in a line or two.
// Every function returns the encoded bytes of one item; compose them freely.

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes from_string(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The head of an item with major type `major` and argument `arg`, in its shortest form.
inline Bytes head(std::uint8_t major, std::uint64_t arg) {
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  auto be = [&](int n, std::uint8_t ai) {
    Bytes out{static_cast<std::uint8_t>(m | ai)};
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
    return out;
  };
  if (arg < 24) return {static_cast<std::uint8_t>(m | arg)};
  if (arg <= 0xff) return be(1, 24);
  if (arg <= 0xffff) return be(2, 25);
  if (arg <= 0xffffffff) return be(4, 26);
  return be(8, 27);
}

// A head with a forced argument width of `width` bytes (1, 2, 4 or 8): non-minimal encodings.
inline Bytes wide_head(std::uint8_t major, std::uint64_t arg, int width) {
  const std::uint8_t ai = width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27;
  Bytes out{static_cast<std::uint8_t>((major << 5) | ai)};
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
  return out;
}

inline Bytes uint(std::uint64_t v) { return head(0, v); }
// The negative integer -1 - n.
inline Bytes nint(std::uint64_t n) { return head(1, n); }
inline Bytes integer(std::int64_t v) {
  return v >= 0 ? uint(static_cast<std::uint64_t>(v)) : nint(static_cast<std::uint64_t>(-(v + 1)));
}
inline Bytes bytes(std::span<const std::uint8_t> b) {
  return cat({head(2, b.size()), Bytes(b.begin(), b.end())});
}
inline Bytes bytes(std::initializer_list<std::uint8_t> b) {
  return bytes(std::span<const std::uint8_t>(b.begin(), b.size()));
}
inline Bytes text(std::string_view s) { return cat({head(3, s.size()), from_string(s)}); }

inline Bytes array(std::initializer_list<Bytes> items) {
  Bytes out = head(4, items.size());
  for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}
inline Bytes array(const std::vector<Bytes>& items) {
  Bytes out = head(4, items.size());
  for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}

// `inner` enclosed in `depth` one-element arrays.
inline Bytes nested_arrays(std::size_t depth, const Bytes& inner) {
  Bytes out(depth, 0x81);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// A map with arbitrary keys, written in the order given (duplicates kept).
inline Bytes map_any(std::initializer_list<std::pair<Bytes, Bytes>> entries) {
  Bytes out = head(5, entries.size());
  for (const auto& [k, v] : entries) {
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// A map with text keys, written in the order given (duplicates kept).
inline Bytes map(std::initializer_list<std::pair<std::string_view, Bytes>> entries) {
  Bytes out = head(5, entries.size());
  for (const auto& [k, v] : entries) {
    const Bytes key = text(k);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

inline Bytes tag(std::uint64_t number, const Bytes& content) {
  return cat({head(6, number), content});
}

inline Bytes boolean(bool b) { return {static_cast<std::uint8_t>(b ? 0xf5 : 0xf4)}; }
inline Bytes null() { return {0xf6}; }
inline Bytes undefined() { return {0xf7}; }
inline Bytes simple(std::uint8_t n) {
  return n < 24 ? Bytes{static_cast<std::uint8_t>(0xe0 | n)} : Bytes{0xf8, n};
}
inline Bytes float16(std::uint16_t bits) {
  return {0xf9, static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}
inline Bytes float32(float f) {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  Bytes out{0xfa};
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}
inline Bytes float64(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  Bytes out{0xfb};
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}

// Unsigned LEB128, as used by CAR lengths and CID fields.
inline Bytes varint(std::uint64_t v) {
  Bytes out;
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
  return out;
}

// The byte form of a version 1 CID whose digest is `length` copies of `fill`.
inline Bytes cid_v1(std::uint64_t codec = 0x71, std::uint8_t fill = 0, std::size_t length = 32,
                    std::uint64_t hash_code = 0x12) {
  return cat({varint(1), varint(codec), varint(hash_code), varint(length), Bytes(length, fill)});
}

// The byte form of a version 0 CID (sha2-256) whose digest is 32 copies of `fill`.
inline Bytes cid_v0(std::uint8_t fill = 0) { return cat({{0x12, 0x20}, Bytes(32, fill)}); }

// A DAG-CBOR link: tag 42 around 0x00 and the CID bytes.
inline Bytes link(const Bytes& cid) { return tag(42, bytes(cat({{0x00}, cid}))); }

// A CAR byte string: a header (any bytes; a one-item CBOR map by default), then the blocks.
struct Block {
  Bytes cid;
  Bytes data;
};
inline Bytes car(std::initializer_list<Block> blocks,
                 const Bytes& header = map({{"version", uint(1)}})) {
  Bytes out = cat({varint(header.size()), header});
  for (const auto& b : blocks) {
    out = cat({out, varint(b.cid.size() + b.data.size()), b.cid, b.data});
  }
  return out;
}

}  // namespace quillmere::test
