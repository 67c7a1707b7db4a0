#include "map_fields.hpp"

#include <cstring>

namespace quillmere {
namespace {

// The `Word` at `p`, read from bytes of any alignment.
template <class Word>
Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether `a` and `b` hold the same bytes. Keys and names are a few bytes long, and those that get
// here mostly equal: two overlapping loads from each beat a loop over bytes or a call to memcmp.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* const p = a.data();
  const char* const q = b.data();
  const std::size_t n = a.size();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load<std::uint64_t>(p + i) != load<std::uint64_t>(q + i)) return false;
    }
    return load<std::uint64_t>(p + n - 8) == load<std::uint64_t>(q + n - 8);
  }
  if (n >= 4) {
    return load<std::uint32_t>(p) == load<std::uint32_t>(q) &&
           load<std::uint32_t>(p + n - 4) == load<std::uint32_t>(q + n - 4);
  }
  if (n >= 2) {
    return load<std::uint16_t>(p) == load<std::uint16_t>(q) &&
           load<std::uint16_t>(p + n - 2) == load<std::uint16_t>(q + n - 2);
  }
  return n == 0 || p[0] == q[0];
}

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
      if ((missing >> i & 1) != 0 && same_text(names_[i], text)) return i;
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
