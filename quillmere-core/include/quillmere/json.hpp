#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmere {

// The JSON tree of a converted record. Immutable once built, and stored flat: every node lives in
// one vector and every string in one text buffer, so a record costs a couple of allocations
// however many fields it has. Object members are kept in ascending byte order of their keys.
class JsonValue {
 public:
  enum class Type : std::uint8_t { Null, Bool, Uint, Int, Float, String, Array, Object };

  // A read-only view of one node; valid while its JsonValue lives.
  class Ref {
   public:
    Type type() const;
    bool as_bool() const;
    std::uint64_t as_uint() const;
    std::int64_t as_int() const;  // only for Type::Int, which holds negative values
    double as_float() const;
    std::string_view as_string() const;
    std::size_t size() const;                   // elements of an array, members of an object
    Ref element(std::size_t i) const;           // arrays
    std::string_view key(std::size_t i) const;  // objects, ascending byte order
    Ref value(std::size_t i) const;             // objects

    // Whether both view the same node of the same tree; contents are compared by JsonValue's ==.
    friend bool operator==(const Ref&, const Ref&) = default;

   private:
    friend class JsonValue;
    friend class JsonBuilder;
    Ref(const JsonValue* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    const JsonValue* doc_;
    std::uint32_t index_;
  };

  JsonValue();  // null

  // Convenience constructors, for tests and small values; the decoder builds through JsonBuilder.
  static JsonValue null();
  static JsonValue boolean(bool b);
  static JsonValue integer(std::uint64_t u);
  static JsonValue integer(std::int64_t i);  // non-negative values are stored as Uint
  static JsonValue floating(double d);
  static JsonValue string(std::string_view s);
  static JsonValue array(std::initializer_list<JsonValue> items);
  // Members are sorted by key; a repeated key keeps its last value.
  static JsonValue object(std::initializer_list<std::pair<std::string_view, JsonValue>> members);

  Ref root() const { return Ref(this, 0); }

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  friend class JsonBuilder;
  struct Node {
    Type type = Type::Null;
    std::uint32_t key_offset = 0;  // object members: the key in text_
    std::uint32_t key_length = 0;
    struct Text {
      std::uint32_t offset, length;
    };
    struct Children {
      std::uint32_t first, count;  // children are contiguous nodes
    };
    union {
      bool b;
      std::uint64_t u;
      std::int64_t i;
      double f;
      Text str;
      Children kids;
    };
    Node() : u(0) {}
  };
  std::vector<Node> nodes_;
  std::string text_;
};

// Builds a JsonValue in one pass, for readers whose containers announce their size: a container
// takes contiguous slots for its children up front, and each child is filled in place. Slot 0 is
// the root. Setting a value leaves a member's key alone.
class JsonBuilder {
 public:
  JsonBuilder(std::size_t node_capacity, std::size_t text_capacity);

  // `count` new, contiguous null slots; returns the first.
  std::uint32_t add_slots(std::uint32_t count);

  void set_null(std::uint32_t slot) { node(slot).type = JsonValue::Type::Null; }
  void set_bool(std::uint32_t slot, bool b);
  void set_uint(std::uint32_t slot, std::uint64_t u);
  void set_int(std::uint32_t slot, std::int64_t i);  // negative values
  void set_float(std::uint32_t slot, double d);
  void set_string(std::uint32_t slot, std::string_view s);
  // The string is the text appended to text() since `offset`, so writers can encode in place.
  void set_string_from(std::uint32_t slot, std::size_t offset);
  void set_array(std::uint32_t slot, std::uint32_t first, std::uint32_t count);
  void set_object(std::uint32_t slot, std::uint32_t first, std::uint32_t count);
  void set_key(std::uint32_t slot, std::string_view key);

  // Puts an object's members in ascending byte order of their keys. Returns false, with the
  // repeated key in `duplicate`, when a key occurs twice.
  bool sort_members(std::uint32_t slot, std::string_view& duplicate);

  // Copies the node at `index` of `source`, with everything below it, into `slot`.
  void copy_from(std::uint32_t slot, const JsonValue& source, std::uint32_t index);

  std::string& text() { return value_.text_; }
  JsonValue finish() && { return std::move(value_); }

 private:
  JsonValue::Node& node(std::uint32_t slot) { return value_.nodes_[slot]; }
  JsonValue value_;
};

// Appends `value` as compact JSON.
void append_json(std::string& out, JsonValue::Ref value);
inline void append_json(std::string& out, const JsonValue& value) {
  append_json(out, value.root());
}
std::string to_json(const JsonValue& value);

namespace detail {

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
    if (magnitude >= 100000000) {
      char* p = buf;
      if (negative) *p++ = '-';
      p = std::to_chars(p, buf + sizeof buf, magnitude / 100000000).ptr;
      detail::write_eight_digits(p, static_cast<std::uint32_t>(magnitude % 100000000));
      out.append(buf, static_cast<std::size_t>(p + 8 - buf));
      return;
    }
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Appends `s` as a JSON string: quotes, \" \\ \b \t \n \f \r, \u00xx (lowercase) for the other
// control bytes, every other byte (UTF-8 included) copied as it is.
void append_json_string(std::string& out, std::string_view s);

// Appends a float the way records carry them: the shortest form that reads back to the same
// value; positional for magnitudes from 1e-7 up to 1e16, where integral values keep ".0" (0.0,
// -0.0, 1.0); exponent form outside that range, with a signed exponent (1e+16, 1.5e-8); NaN and
// infinities as null.
void append_json_float(std::string& out, double d);

}  // namespace quillmere
