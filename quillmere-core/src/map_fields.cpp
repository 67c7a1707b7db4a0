#include "map_fields.hpp"

#include "byte_scan.hpp"

namespace quillmere {
namespace {

// Bit i set for each of the first `count` names.
std::uint64_t all_of(std::size_t count) { return (std::uint64_t{1} << count) - 1; }

}  // namespace

// Inline, and defined here only: take_fields runs it for every key of every map looked in.
[[gnu::always_inline]] inline std::size_t FieldNames::match(const std::uint8_t* key,
                                                            const CborHead& head,
                                                            std::uint64_t missing) const {
  if (head.major != 3) return size();
  if (!head.indefinite()) {
    const std::string_view text(reinterpret_cast<const char*>(key + head.length), head.argument);
    for (std::size_t slot = slot_of(text); table_[slot] != 0; slot = (slot + 1) % kSlots) {
      const std::size_t i = table_[slot] - 1u;
      if ((missing >> i & 1) != 0 && detail::same_bytes(names_[i], text)) return i;
    }
    return size();
  }
  const CborValue chunked = CborCursor(key, 1, false).next();
  for (std::size_t i = 0; i < size(); ++i) {
    if ((missing >> i & 1) != 0 && chunked.text_equals(names_[i])) return i;
  }
  return size();
}

bool take_fields(CborCursor& items, const FieldNames& names,
                 std::span<std::optional<CborValue>> found, const CborMapIndex* index) {
  for (auto& f : found) f.reset();
  const CborHead map = cbor_head_unchecked(items.position_);
  if (map.major != 5) return false;
  std::uint64_t missing = all_of(names.size());
  if (index != nullptr && index->complete) {
    // The entries read_cbor noted: no walk at all.
    for (std::size_t e = 0; e < index->entries && missing != 0; ++e) {
      const std::uint8_t* const key = index->bounds[2 * e];
      const std::size_t match = names.match(key, cbor_head_unchecked(key), missing);
      if (match == names.size()) continue;
      found[match] = CborCursor::item(index->bounds[2 * e + 1], index->bounds[2 * e + 2]);
      missing &= ~(std::uint64_t{1} << match);
    }
    items.pass(index->end);
    return true;
  }
  // Keys are compared in place; only the values asked for are turned into views.
  CborCursor entries = CborCursor::inside(items.position_, map);
  while (!entries.done()) {
    const CborHead key = cbor_head_unchecked(entries.position_);
    const std::size_t match =
        missing == 0 ? names.size() : names.match(entries.position_, key, missing);
    entries.skip(key);
    if (match == names.size()) {
      entries.skip();
      continue;
    }
    found[match] = entries.next();
    missing &= ~(std::uint64_t{1} << match);
  }
  items.pass(entries.end());
  return true;
}

}  // namespace quillmere
