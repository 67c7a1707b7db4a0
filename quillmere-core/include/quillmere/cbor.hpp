#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillmere/cbor_head.hpp"

namespace quillmere {

enum class CborType : std::uint8_t { Integer, Bytes, Text, Float, Bool, Null, Tag, Array, Map };

struct CborCursor;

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
  friend struct CborCursor;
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

// Walks the items of an array or map one after another, each skipped over exactly once. Inline:
// a view returned through memory from another function is written field by field and then read
// back whole, and that read waits for the writes to retire.
struct CborCursor {
  const std::uint8_t* position;
  std::uint64_t remaining;  // items left in a definite container
  bool indefinite;          // ends at a break byte instead

  bool done() const { return indefinite ? *position == 0xff : remaining == 0; }
  CborValue next();                 // the item at `position`; advances past it
  void skip();                      // advances past the item at `position`
  void skip(const CborHead& head);  // the same, its head read already

  // The view of the validated item at `begin` whose end is known to be `end`, found without
  // walking the item again.
  static CborValue item(const std::uint8_t* begin, const std::uint8_t* end);

 private:
  // The end of the validated container, tag or chunked string at `p`.
  static const std::uint8_t* end_of_nested(const std::uint8_t* p);
  // Whether an item whose first byte is `initial` is a byte or text string of definite length.
  static bool starts_definite_string(std::uint8_t initial) {
    const int major = initial >> 5;
    return (major == 2 || major == 3) && (initial & 0x1f) != CborHead::INDEFINITE;
  }
};

inline void CborCursor::skip(const CborHead& h) {
  // Scalars and empty containers end right after their head; strings after their content; a
  // tag around a string, as every link is, after the string's.
  if (h.major <= 1 || h.major == 7 || ((h.major == 4 || h.major == 5) && h.info == 0)) {
    position += h.length;
  } else if (h.major <= 3 && h.info != CborHead::INDEFINITE) {
    position += h.length + h.argument;
  } else if (h.major == 6 && starts_definite_string(position[h.length])) {
    const CborHead content = cbor_head_unchecked(position + h.length);
    position += h.length + content.length + content.argument;
  } else {
    position = end_of_nested(position);
  }
  if (!indefinite) --remaining;
}

inline void CborCursor::skip() { skip(cbor_head_unchecked(position)); }

inline CborValue CborCursor::next() {
  const std::uint8_t* const begin = position;
  skip();
  return item(begin, position);
}

inline CborValue CborCursor::item(const std::uint8_t* begin, const std::uint8_t* end) {
  CborValue v;
  const CborHead h = cbor_head_unchecked(begin);
  v.begin_ = begin;
  v.end_ = end;
  v.head_length_ = h.length;
  v.argument_ = h.argument;
  v.indefinite_ = h.info == CborHead::INDEFINITE;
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
  return CborCursor{begin_ + head_length_, argument_, indefinite_};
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
inline constexpr int MAX_CBOR_NESTING = 256;

struct CborItem {
  CborValue value;
  std::size_t end;  // offset in the input just past the item
};

enum class CborErrorCode : std::uint8_t {
  EndOfInput,
  UnexpectedBreak,
  MapKeyWithoutValue,
  UnsupportedSimpleValue,
  Malformed,
  TooDeep,
  InvalidUtf8,
};

// Why `read_cbor` refused its input. Holds only numbers, so failing costs no allocation; the
// text is built when asked for.
struct CborError {
  CborErrorCode code = CborErrorCode::EndOfInput;
  std::size_t offset = 0;      // where the offending item starts; unused for EndOfInput
  std::uint64_t argument = 0;  // UnsupportedSimpleValue: the simple value

  // E.g. "unexpected end of input", "malformed item at byte 5".
  std::string message() const;

  friend bool operator==(const CborError&, const CborError&) = default;
};

// Reads and validates one CBOR item (RFC 8949) starting at `offset`; bytes after it are left
// alone. Accepts every integer, byte and text string (text must be UTF-8; strings may be chunked),
// 16/32/64-bit float, false, true, null, undefined, tag, array and map, definite or indefinite.
// Refuses other simple values, reserved encodings, truncation and nesting beyond
// MAX_CBOR_NESTING. The error names the failure and its byte offset in `input`.
std::expected<CborItem, CborError> read_cbor(std::span<const std::uint8_t> input,
                                             std::size_t offset = 0);
// The value views its input, so a temporary buffer would leave it dangling.
std::expected<CborItem, CborError> read_cbor(std::vector<std::uint8_t>&& input,
                                             std::size_t offset = 0) = delete;

// Where the entries of a map begin and end, noted while read_cbor validates it, so that looking
// names up takes no second walk over the map. A map of more than kMaxEntries entries is not noted.
struct CborMapIndex {
  static constexpr std::size_t kMaxEntries = 32;

  // The first bytes of the keys and values in turn, then the end of the last value.
  std::array<const std::uint8_t*, 2 * kMaxEntries + 1> bounds;
  std::size_t entries = 0;
  bool complete = false;  // false too when the item is no map
};

// read_cbor, noting in `index` the entries of the item when it is a map.
std::expected<CborItem, CborError> read_cbor(std::span<const std::uint8_t> input,
                                             std::size_t offset, CborMapIndex& index);

// The value of the first entry of `map` (wire order) whose key is the text `name`; entries with
// other keys are skipped. Nothing when `map` is no map or has no such entry.
std::optional<CborValue> map_get(const CborValue& map, std::string_view name);

// Names looked up together, arranged once in a small table keyed by size and first byte, so that
// each key of a map is looked up there rather than compared with every name. Where the names are
// constants the table is built at compile time, not at every lookup. At most kMax names; the
// names must outlive the table.
class CborNames {
 public:
  static constexpr std::size_t kMax = 32;

  constexpr explicit CborNames(std::span<const std::string_view> names) : names_(names) {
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
  // `key`, whose head is `head`, equals; size() for none.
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

// map_get of several names in one pass over `map`: found[i] becomes map_get(map, names[i]).
void map_get_many(const CborValue& map, std::span<const std::string_view> names,
                  std::span<std::optional<CborValue>> found);
// The same over the entries read_cbor noted in `index` when it read `map`; a map it could not
// note whole is walked.
void map_get_many(const CborValue& map, const CborMapIndex& index,
                  std::span<const std::string_view> names,
                  std::span<std::optional<CborValue>> found);
void map_get_many(const CborValue& map, const CborMapIndex& index, const CborNames& names,
                  std::span<std::optional<CborValue>> found);

// map_get_many of the map at `items.position`, with `items` then moved past it: one walk over its
// entries, where next() and a lookup in what it returns take two. False, `items` left as it is,
// when the item there is no map.
bool next_map_get_many(CborCursor& items, const CborNames& names,
                       std::span<std::optional<CborValue>> found);

// The typed readings of a looked-up value: a value of another type counts as absent, and so
// does an integer outside -2^63 .. 2^63-1.
// Inline, so that the copy it returns is made in registers where it is used.
inline std::optional<CborValue> typed(const std::optional<CborValue>& value, CborType type) {
  if (!value || value->type() != type) return std::nullopt;
  return value;
}
std::optional<std::int64_t> i64_of(const std::optional<CborValue>& value);
std::optional<bool> bool_of(const std::optional<CborValue>& value);
std::optional<std::string> text_of(const std::optional<CborValue>& value);

// map_get restricted to one type: a first entry of another type counts as absent, and later
// entries with the same key are not consulted.
std::optional<CborValue> map_get(const CborValue& map, std::string_view name, CborType type);
std::optional<bool> map_get_bool(const CborValue& map, std::string_view name);
std::optional<std::string> map_get_text(const CborValue& map, std::string_view name);

}  // namespace quillmere
