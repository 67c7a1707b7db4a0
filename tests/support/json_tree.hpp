#pragma once

// The JSON tree of a record: the oracle the tests and fuzz targets hold the decoder's JSON text
// against. The product writes text straight from the record and never builds this tree.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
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

  // Convenience constructors, for small values; the record reader builds through JsonBuilder.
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

}  // namespace quillmere
