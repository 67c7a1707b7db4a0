#pragma once

// The decoder's one lookup: the values of a fixed list of names in a map, found in one pass.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "cbor.hpp"

namespace quillmere {

// Names looked up together, arranged once in a small table keyed by size and first byte, so that
// each key of a map is looked up there rather than compared with every name. Where the names are
// constants the table is built at compile time, not at every lookup. At most kMax names; the
// names must outlive the table.
class FieldNames {
 public:
  static constexpr std::size_t kMax = 32;

  constexpr explicit FieldNames(std::span<const std::string_view> names) : names_(names) {
    if (names.size() > kMax) throw std::length_error("more than 32 names in one lookup");
    // Open addressing: 0 is an empty slot, else 1 + the name's index. Equal names sit along the
    // same probe in the order given, so the first one still missing takes the next equal key.
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::size_t slot = slot_of(names[i]);
      while (table_[slot] != 0) slot = (slot + 1) % kSlots;
      table_[slot] = static_cast<std::uint8_t>(i + 1);
    }
  }

  std::size_t size() const { return names_.size(); }

  // The first name among those still `missing` (bit i for names[i]) that the validated key at
  // `key`, whose head is `head`, equals; size() for none. Defined where the lookup runs it, for
  // every key of every map looked in.
  std::size_t match(const std::uint8_t* key, const CborHead& head, std::uint64_t missing) const;

 private:
  static constexpr std::size_t kSlots = 2 * kMax;  // at most half full

  static constexpr std::size_t slot_of(std::string_view s) {
    const std::size_t first = s.empty() ? 0 : static_cast<unsigned char>(s[0]);
    return (s.size() * 8 + first) % kSlots;
  }

  std::span<const std::string_view> names_;
  std::array<std::uint8_t, kSlots> table_{};
};

// Looks `names` up in the map at `items`' position and moves `items` past it: found[i] becomes
// the value of the first entry (wire order) whose key is the text names[i], or nothing. One walk
// over the entries, or none where `index` holds the entries read_cbor noted for this very map;
// a walk that is next() and then a lookup in what it returns takes two. False, `items` left as
// it is and nothing found, when the item there is no map.
bool take_fields(CborCursor& items, const FieldNames& names,
                 std::span<std::optional<CborValue>> found, const CborMapIndex* index = nullptr);

// The typed readings of a field: a value of another type counts as absent, and so does an
// integer outside -2^63 .. 2^63-1. Inline, so that the copy it returns is made in registers
// where it is used.
inline std::optional<CborValue> typed(const std::optional<CborValue>& value, CborType type) {
  if (!value || value->type() != type) return std::nullopt;
  return value;
}
inline std::optional<std::int64_t> i64_of(const std::optional<CborValue>& value) {
  const auto v = typed(value, CborType::Integer);
  return v ? v->as_i64() : std::nullopt;
}
inline std::optional<bool> bool_of(const std::optional<CborValue>& value) {
  const auto v = typed(value, CborType::Bool);
  return v ? std::optional<bool>(v->as_bool()) : std::nullopt;
}

}  // namespace quillmere
