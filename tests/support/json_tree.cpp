/*
 * Builds, reads, compares and prints JSON trees whose nodes refer to their children by index and
 * to their text by offset, so both buffers can grow without breaking earlier nodes. JsonBuilder
 * takes a container's child slots first, fills them in place, and finish() moves the result out;
 * the static constructors other than null() go through it. Ref reads the finished nodes, and
 * comparison and printing both recurse through it. Both go by position, so an object's members
 * have to be sorted by then.
 */
#include "json_tree.hpp"

#include <algorithm>
#include <bit>
#include <span>

#include "json_numbers.hpp"
#include "key_order.hpp"
#include "quillmere/json.hpp"

namespace quillmere {
namespace {

// The result views the buffer itself, so it must not be kept across a change to that text.
std::string_view slice(const std::string& text, std::uint32_t offset, std::uint32_t length) {
  return std::string_view(text).substr(offset, length);
}

}  // namespace

// One default node, which is Null, so that index 0 exists from the start for root() to view and a
// builder to fill.
JsonValue::JsonValue() : nodes_(1) {}

JsonValue::Type JsonValue::Ref::type() const { return doc_->nodes_[index_].type; }
// The accessors from here on read one member of the node's union without looking at its type;
// callers check type() first.
bool JsonValue::Ref::as_bool() const { return doc_->nodes_[index_].b; }
std::uint64_t JsonValue::Ref::as_uint() const { return doc_->nodes_[index_].u; }
std::int64_t JsonValue::Ref::as_int() const { return doc_->nodes_[index_].i; }
double JsonValue::Ref::as_float() const { return doc_->nodes_[index_].f; }

std::string_view JsonValue::Ref::as_string() const {
  const Node& n = doc_->nodes_[index_];
  return slice(doc_->text_, n.str.offset, n.str.length);
}

// Meaningful for arrays and objects only, as other types keep something else in the union.
std::size_t JsonValue::Ref::size() const { return doc_->nodes_[index_].kids.count; }

// Children are contiguous, so with first at 5, element(2) is node 7. The index is not checked and
// must be below size().
JsonValue::Ref JsonValue::Ref::element(std::size_t i) const {
  return Ref(doc_, doc_->nodes_[index_].kids.first + static_cast<std::uint32_t>(i));
}

// A key is stored in the child node beside its value, so key(i) and value(i) read the same node.
std::string_view JsonValue::Ref::key(std::size_t i) const {
  const Node& member = doc_->nodes_[doc_->nodes_[index_].kids.first + i];
  return slice(doc_->text_, member.key_offset, member.key_length);
}

JsonValue::Ref JsonValue::Ref::value(std::size_t i) const { return element(i); }

JsonValue JsonValue::null() { return JsonValue(); }

JsonValue JsonValue::boolean(bool b) {
  JsonBuilder builder(1, 0);
  builder.set_bool(0, b);
  return std::move(builder).finish();
}

JsonValue JsonValue::integer(std::uint64_t u) {
  JsonBuilder builder(1, 0);
  builder.set_uint(0, u);
  return std::move(builder).finish();
}

JsonValue JsonValue::integer(std::int64_t i) {
  JsonBuilder builder(1, 0);
  // One number has one representation: equality compares types first, so a 5 stored as Int would
  // differ from a 5 stored as Uint.
  if (i >= 0) {
    builder.set_uint(0, static_cast<std::uint64_t>(i));
  } else {
    builder.set_int(0, i);
  }
  return std::move(builder).finish();
}

JsonValue JsonValue::floating(double d) {
  JsonBuilder builder(1, 0);
  builder.set_float(0, d);
  return std::move(builder).finish();
}

JsonValue JsonValue::string(std::string_view s) {
  JsonBuilder builder(1, s.size());
  builder.set_string(0, s);
  return std::move(builder).finish();
}

JsonValue JsonValue::array(std::initializer_list<JsonValue> items) {
  JsonBuilder builder(1 + items.size(), 0);
  const auto count = static_cast<std::uint32_t>(items.size());
  // The root already holds slot 0, so three items get slots 1 to 3.
  const std::uint32_t first = builder.add_slots(count);
  builder.set_array(0, first, count);
  std::uint32_t slot = first;
  // Items of an initializer list are const and cannot be moved from, so each tree is copied,
  // starting at its root, index 0.
  for (const JsonValue& item : items) builder.copy_from(slot++, item, 0);
  return std::move(builder).finish();
}

JsonValue JsonValue::object(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  // Pointers spare copying whole trees while sorting; the list outlives them.
  std::vector<const std::pair<std::string_view, JsonValue>*> sorted;
  for (const auto& m : members) sorted.push_back(&m);
  // Stability matters: equal keys stay in the order given, which the choice of the last one below
  // relies on.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  // Of a run of equal keys, the last one given wins.
  std::vector<const std::pair<std::string_view, JsonValue>*> unique;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Given a:1, b:2, a:3, the sorted run is a:1, a:3, b:2; a:1 is skipped because the next key is
    // the same, leaving a:3 and b:2.
    if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;
    unique.push_back(sorted[i]);
  }
  JsonBuilder builder(1 + unique.size(), 0);
  const auto count = static_cast<std::uint32_t>(unique.size());
  const std::uint32_t first = builder.add_slots(count);
  builder.set_object(0, first, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    builder.set_key(first + i, unique[i]->first);
    builder.copy_from(first + i, unique[i]->second, 0);
  }
  return std::move(builder).finish();
}

namespace {

bool equal(JsonValue::Ref a, JsonValue::Ref b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonValue::Type::Null:
      return true;
    case JsonValue::Type::Bool:
      return a.as_bool() == b.as_bool();
    case JsonValue::Type::Uint:
      return a.as_uint() == b.as_uint();
    case JsonValue::Type::Int:
      return a.as_int() == b.as_int();
    case JsonValue::Type::Float:
      // Bitwise, so that 0.0 and -0.0 differ as their JSON texts do.
      return std::bit_cast<std::uint64_t>(a.as_float()) ==
             std::bit_cast<std::uint64_t>(b.as_float());
    case JsonValue::Type::String:
      return a.as_string() == b.as_string();
    case JsonValue::Type::Array:
    case JsonValue::Type::Object:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        // Comparing keys by position is enough because members are kept in key order, and the
        // sizes are already known to match.
        if (a.type() == JsonValue::Type::Object && a.key(i) != b.key(i)) return false;
        if (!equal(a.element(i), b.element(i))) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

bool operator==(const JsonValue& a, const JsonValue& b) { return equal(a.root(), b.root()); }

// ---- JsonBuilder ----

JsonBuilder::JsonBuilder(std::size_t node_capacity, std::size_t text_capacity) {
  // The root node exists by now. Both capacities are only hints, and the buffers grow past them.
  value_.nodes_.reserve(std::max<std::size_t>(node_capacity, 1));
  value_.text_.reserve(text_capacity);
}

// With one node present, a count of 3 returns 1 and leaves four nodes. A count of 0 adds nothing
// and returns the current size.
std::uint32_t JsonBuilder::add_slots(std::uint32_t count) {
  const auto first = static_cast<std::uint32_t>(value_.nodes_.size());
  // This may move the whole vector, so a reference obtained from node() must not be used after it.
  value_.nodes_.resize(value_.nodes_.size() + count);
  return first;
}

void JsonBuilder::set_bool(std::uint32_t slot, bool b) {
  auto& n = node(slot);
  n.type = JsonValue::Type::Bool;
  n.b = b;
}

void JsonBuilder::set_uint(std::uint32_t slot, std::uint64_t u) {
  auto& n = node(slot);
  n.type = JsonValue::Type::Uint;
  n.u = u;
}

void JsonBuilder::set_int(std::uint32_t slot, std::int64_t i) {
  auto& n = node(slot);
  n.type = JsonValue::Type::Int;
  n.i = i;
}

void JsonBuilder::set_float(std::uint32_t slot, double d) {
  auto& n = node(slot);
  n.type = JsonValue::Type::Float;
  n.f = d;
}

void JsonBuilder::set_string(std::uint32_t slot, std::string_view s) {
  // Taken before appending, so that the growth is the string: with 10 characters held, "abc" gets
  // offset 10 and length 3.
  const std::size_t offset = value_.text_.size();
  value_.text_.append(s);
  set_string_from(slot, offset);
}

// The string runs to the end of the buffer, so no key or other string may be appended between
// taking the offset and this call.
void JsonBuilder::set_string_from(std::uint32_t slot, std::size_t offset) {
  auto& n = node(slot);
  n.type = JsonValue::Type::String;
  n.str.offset = static_cast<std::uint32_t>(offset);
  n.str.length = static_cast<std::uint32_t>(value_.text_.size() - offset);
}

void JsonBuilder::set_array(std::uint32_t slot, std::uint32_t first, std::uint32_t count) {
  auto& n = node(slot);
  n.type = JsonValue::Type::Array;
  n.kids.first = first;
  n.kids.count = count;
}

// Only records the range. Keys are set separately, and sort_members has to follow unless they were
// given in order.
void JsonBuilder::set_object(std::uint32_t slot, std::uint32_t first, std::uint32_t count) {
  auto& n = node(slot);
  n.type = JsonValue::Type::Object;
  n.kids.first = first;
  n.kids.count = count;
}

void JsonBuilder::set_key(std::uint32_t slot, std::string_view key) {
  const std::size_t offset = value_.text_.size();
  value_.text_.append(key);
  auto& n = node(slot);
  n.key_offset = static_cast<std::uint32_t>(offset);
  n.key_length = static_cast<std::uint32_t>(key.size());
}

// Nodes move between slots, carrying their key, value and child range, while the text stays put.
// Slot numbers handed out for members stop matching them, so fill every member first.
bool JsonBuilder::sort_members(std::uint32_t slot, std::string_view& duplicate) {
  const JsonValue::Node& object = node(slot);
  const std::span<JsonValue::Node> members(value_.nodes_.data() + object.kids.first,
                                           object.kids.count);
  const auto key = [&text = value_.text_](const JsonValue::Node& n) {
    return slice(text, n.key_offset, n.key_length);
  };
  detail::sort_by_key(members, key);
  const auto repeated = detail::repeated_key(std::span<const JsonValue::Node>(members), key);
  // Left untouched when no key repeats; the members are sorted either way.
  if (repeated) duplicate = *repeated;
  return !repeated;
}

void JsonBuilder::copy_from(std::uint32_t slot, const JsonValue& source, std::uint32_t index) {
  // The source is never the tree being built, so this reference survives the growth of the
  // builder's own vector.
  const JsonValue::Node& from = source.nodes_[index];
  switch (from.type) {
    case JsonValue::Type::String:
      set_string(slot, slice(source.text_, from.str.offset, from.str.length));
      return;
    case JsonValue::Type::Array:
    case JsonValue::Type::Object: {
      const std::uint32_t count = from.kids.count;
      // Taking all child slots before copying any keeps them contiguous, as deeper levels land
      // behind them. Copying [[7],8] into slot 0 of a new builder puts the children in 1 and 2,
      // and the 7 in 3.
      const std::uint32_t first = add_slots(count);
      // Fetched only after add_slots, which may have moved the nodes, and not used once the
      // recursion below adds more.
      auto& n = node(slot);
      n.type = from.type;
      n.kids.first = first;
      n.kids.count = count;
      for (std::uint32_t i = 0; i < count; ++i) {
        const JsonValue::Node& member = source.nodes_[from.kids.first + i];
        if (from.type == JsonValue::Type::Object) {
          // The recursive call copies the value but not its key, so the key is set here.
          set_key(first + i, slice(source.text_, member.key_offset, member.key_length));
        }
        copy_from(first + i, source, from.kids.first + i);
      }
      return;
    }
    case JsonValue::Type::Null:
      set_null(slot);
      return;
    case JsonValue::Type::Bool:
      set_bool(slot, from.b);
      return;
    case JsonValue::Type::Uint:
      set_uint(slot, from.u);
      return;
    case JsonValue::Type::Int:
      set_int(slot, from.i);
      return;
    case JsonValue::Type::Float:
      set_float(slot, from.f);
      return;
  }
}

void append_json(std::string& out, JsonValue::Ref value) {
  switch (value.type()) {
    case JsonValue::Type::Null:
      out.append("null");
      return;
    case JsonValue::Type::Bool:
      out.append(value.as_bool() ? "true" : "false");
      return;
    case JsonValue::Type::Uint:
      append_json_integer(out, value.as_uint());
      return;
    case JsonValue::Type::Int:
      append_json_integer(out, value.as_int());
      return;
    case JsonValue::Type::Float:
      append_json_float(out, value.as_float());
      return;
    case JsonValue::Type::String:
      append_json_string(out, value.as_string());
      return;
    case JsonValue::Type::Array: {
      out.push_back('[');
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json(out, value.element(i));
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Type::Object: {
      out.push_back('{');
      // Members go out in stored order, with no sorting here; an empty object gives just the
      // braces.
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, value.key(i));
        out.push_back(':');
        append_json(out, value.value(i));
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_json(const JsonValue& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace quillmere
