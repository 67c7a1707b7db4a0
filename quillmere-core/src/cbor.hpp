#pragma once

// The CBOR reader: validation of one item (RFC 8949), then zero-copy views into what it
// validated. Private to the library: a view is only ever built over validated bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillmere/cbor_head.hpp"
#include "quillmere/decode_error.hpp"

namespace quillmere {

enum class CborType : std::uint8_t { Integer, Bytes, Text, Float, Bool, Null, Tag, Array, Map };

class CborCursor;
class FieldNames;
struct CborItem;
struct CborMapIndex;

// One CBOR data item, as a view into the bytes it was read from; those bytes must outlive it.
// Only items that `read_cbor` validated can be viewed, so the accessors never fail. Nested items
// are reached by walking the encoded bytes; nothing is copied or allocated. `undefined` reads as
// null. Each accessor is meant for the type named in its comment.
class CborValue {
 public:
  class Elements;
  class Entries;

  CborValue() = default;  // null, viewing nothing

  CborType type() const { return type_; }
  std::span<const std::uint8_t> encoded() const { return {begin_, end_}; }

  // Integer: -1 - argument when negative, else the argument itself (-2^64 .. 2^64-1).
  bool negative() const { return negative_; }
  std::uint64_t argument() const { return argument_; }
  // Integer in -2^63 .. 2^63-1, else nothing.
  std::optional<std::int64_t> as_i64() const;

  bool as_bool() const { return argument_ != 0; }  // Bool
  double as_float() const;                         // Float, 16, 32 or 64 bits wide

  // Bytes, Text: whether the string is indefinite-length (chunked). A definite string is viewed
  // in place; a chunked one is assembled into `scratch`, which the result then points into.
  bool chunked() const { return indefinite_; }
  std::string_view text(std::string& scratch) const;
  std::span<const std::uint8_t> byte_string(std::string& scratch) const;
  std::string to_string() const;  // an owned copy of a text or byte string
  // Text: compares the content with `s` without assembling chunks.
  bool text_equals(std::string_view s) const;

  std::uint64_t tag_number() const { return argument_; }  // Tag
  CborValue tag_content() const;                          // Tag

  // Array, Map: the number of elements or entries, nothing when indefinite-length.
  std::optional<std::uint64_t> count() const;
  Elements elements() const;          // Array
  CborCursor element_cursor() const;  // Array: at its first element, for walks of one's own
  Entries entries() const;            // Map, in wire order, duplicates kept

 private:
  friend class CborCursor;
  const std::uint8_t* begin_ = nullptr;  // the item's first byte
  const std::uint8_t* end_ = nullptr;    // one past its last byte
  std::uint64_t argument_ = 0;           // the head's argument (length, count, tag, value bits)
  CborType type_ = CborType::Null;
  std::uint8_t head_length_ = 1;
  bool indefinite_ = false;
  bool negative_ = false;
};

struct CborEntry {
  CborValue key;
  CborValue value;
};

// Walks validated items one after another, each skipped over exactly once. Made only from a
// validated value, so its position is always the start of a validated item. Inline: a view
// returned through memory from another function is written field by field and then read back
// whole, and that read waits for the writes to retire.
class CborCursor {
 public:
  CborCursor() = default;  // done at once
  // A walk over `item` alone.
  explicit CborCursor(const CborValue& item) : position_(item.begin_), remaining_(1) {}

  bool done() const { return indefinite_ ? *position_ == 0xff : remaining_ == 0; }
  CborValue next();                 // the item at the position; advances past it
  void skip();                      // advances past the item at the position
  void skip(const CborHead& head);  // the same, its head read already

 private:
  friend class CborValue;
  friend class FieldNames;
  friend std::expected<CborItem, CborError> read_cbor(std::span<const std::uint8_t>, std::size_t,
                                                      CborMapIndex&);
  friend bool take_fields(CborCursor& items, const FieldNames& names,
                          std::span<std::optional<CborValue>> found, const CborMapIndex* index);

  CborCursor(const std::uint8_t* position, std::uint64_t remaining, bool indefinite)
      : position_(position), remaining_(remaining), indefinite_(indefinite) {}

  // A walk over the items inside the container, tag or chunked string at `p`, whose head is `h`.
  static CborCursor inside(const std::uint8_t* p, const CborHead& h);
  // Moves past the item at the position, which ends at `end`.
  void pass(const std::uint8_t* end) {
    position_ = end;
    if (!indefinite_) --remaining_;
  }
  // Where a walk that is done leaves off: past the break of an indefinite one.
  const std::uint8_t* end() const { return indefinite_ ? position_ + 1 : position_; }

  // The view of the validated item at `begin` whose end is known to be `end`, found without
  // walking the item again.
  static CborValue item(const std::uint8_t* begin, const std::uint8_t* end);
  // The end of the validated container, tag or chunked string at `p`, whose head is `head`.
  static const std::uint8_t* end_of_nested(const std::uint8_t* p, const CborHead& head);
  // Whether an item whose first byte is `initial` is a byte or text string of definite length.
  static bool starts_definite_string(std::uint8_t initial) {
    const int major = initial >> 5;
    return (major == 2 || major == 3) && (initial & 0x1f) != CborHead::kIndefinite;
  }

  const std::uint8_t* position_ = nullptr;
  std::uint64_t remaining_ = 0;  // items left in a definite walk
  bool indefinite_ = false;      // ends at a break byte instead
};

inline void CborCursor::skip(const CborHead& h) {
  // Scalars and empty containers end right after their head; strings after their content; a
  // tag around a string, as every link is, after the string's.
  if (h.major <= 1 || h.major == 7 || ((h.major == 4 || h.major == 5) && h.info == 0)) {
    position_ += h.length;
  } else if (h.major <= 3 && h.info != CborHead::kIndefinite) {
    position_ += h.length + h.argument;
  } else if (h.major == 6 && starts_definite_string(position_[h.length])) {
    const CborHead content = cbor_head_unchecked(position_ + h.length);
    position_ += h.length + content.length + content.argument;
  } else {
    position_ = end_of_nested(position_, h);
  }
  if (!indefinite_) --remaining_;
}

inline void CborCursor::skip() { skip(cbor_head_unchecked(position_)); }

inline CborValue CborCursor::next() {
  const std::uint8_t* const begin = position_;
  skip();
  return item(begin, position_);
}

inline CborCursor CborCursor::inside(const std::uint8_t* p, const CborHead& h) {
  // A map's entries are its keys and values in turn; a tag holds one item.
  const std::uint64_t items = h.major == 5 ? 2 * h.argument : h.major == 6 ? 1 : h.argument;
  return CborCursor(p + h.length, items, h.indefinite());
}

inline CborValue CborCursor::item(const std::uint8_t* begin, const std::uint8_t* end) {
  CborValue v;
  const CborHead h = cbor_head_unchecked(begin);
  v.begin_ = begin;
  v.end_ = end;
  v.head_length_ = h.length;
  v.argument_ = h.argument;
  v.indefinite_ = h.info == CborHead::kIndefinite;
  switch (h.major) {
    case 0:
      v.type_ = CborType::Integer;
      break;
    case 1:
      v.type_ = CborType::Integer;
      v.negative_ = true;
      break;
    case 2:
      v.type_ = CborType::Bytes;
      break;
    case 3:
      v.type_ = CborType::Text;
      break;
    case 4:
      v.type_ = CborType::Array;
      break;
    case 5:
      v.type_ = CborType::Map;
      break;
    case 6:
      v.type_ = CborType::Tag;
      break;
    default:
      if (h.info == 20 || h.info == 21) {
        v.type_ = CborType::Bool;
        v.argument_ = h.info == 21;
      } else if (h.info >= 25) {
        v.type_ = CborType::Float;
      } else {
        v.type_ = CborType::Null;
      }
      break;
  }
  return v;
}

inline CborCursor CborValue::element_cursor() const {
  return CborCursor(begin_ + head_length_, argument_, indefinite_);
}

// The items of an array (`Item` = CborValue) or the entries of a map (`Item` = CborEntry), read
// as the loop reaches them.
template <class Item>
class CborItems {
 public:
  class iterator {
   public:
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(CborCursor cursor) : cursor_(cursor) { advance(); }
    const Item& operator*() const { return current_; }
    const Item* operator->() const { return &current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(std::default_sentinel_t) const { return at_end_; }

   private:
    void advance() {
      at_end_ = cursor_.done();
      if (at_end_) return;
      if constexpr (std::is_same_v<Item, CborEntry>) {
        current_ = {cursor_.next(), cursor_.next()};  // key, then value
      } else {
        current_ = cursor_.next();
      }
    }
    CborCursor cursor_{};
    Item current_;
    bool at_end_ = true;
  };
  explicit CborItems(CborCursor cursor) : cursor_(cursor) {}
  iterator begin() const { return iterator(cursor_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  CborCursor cursor_;
};

class CborValue::Elements : public CborItems<CborValue> {
  using CborItems::CborItems;
};

class CborValue::Entries : public CborItems<CborEntry> {
  using CborItems::CborItems;
};

// Arrays, maps and tags may enclose one another this deep; one level more is refused.
inline constexpr int kMaxCborNesting = 256;

struct CborItem {
  CborValue value;
  std::size_t end;  // offset in the input just past the item
};

// Where the entries of a map begin and end, noted while read_cbor validates it, so that looking
// names up takes no second walk over the map. A map of more than kMaxEntries entries is not noted.
struct CborMapIndex {
  static constexpr std::size_t kMaxEntries = 32;

  // The first bytes of the keys and values in turn, then the end of the last value.
  std::array<const std::uint8_t*, 2 * kMaxEntries + 1> bounds;
  std::size_t entries = 0;
  const std::uint8_t* end = nullptr;  // past the map, its break included
  bool complete = false;              // false too when the item is no map
};

// Reads and validates one CBOR item (RFC 8949) starting at `offset`; bytes after it are left
// alone. Accepts every integer, byte and text string (text must be UTF-8; strings may be chunked),
// 16/32/64-bit float, false, true, null, undefined, tag, array and map, definite or indefinite.
// Refuses other simple values, reserved encodings, truncation and nesting beyond
// kMaxCborNesting. The error names the failure and its byte offset in `input`.
std::expected<CborItem, CborError> read_cbor(std::span<const std::uint8_t> input,
                                             std::size_t offset = 0);
// The value views its input, so a temporary buffer would leave it dangling.
std::expected<CborItem, CborError> read_cbor(std::vector<std::uint8_t>&& input,
                                             std::size_t offset = 0) = delete;
// read_cbor, noting in `index` the entries of the item when it is a map.
std::expected<CborItem, CborError> read_cbor(std::span<const std::uint8_t> input,
                                             std::size_t offset, CborMapIndex& index);

}  // namespace quillmere
