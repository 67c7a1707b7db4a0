#include "decode_record.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "record_reader.hpp"

namespace quillmere {
namespace {

// The tree in a JsonBuilder: a container takes the slots of its items before they are read.
class TreeSink {
 public:
  using Slot = std::uint32_t;
  explicit TreeSink(JsonBuilder& out) : out_(out) {}

  void null(Slot slot) { out_.set_null(slot); }
  void boolean(Slot slot, bool b) { out_.set_bool(slot, b); }
  void uint(Slot slot, std::uint64_t u) { out_.set_uint(slot, u); }
  void negative(Slot slot, std::int64_t i) { out_.set_int(slot, i); }
  void finite(Slot slot, double d) { out_.set_float(slot, d); }
  void string(Slot slot, std::string_view text) { out_.set_string(slot, text); }
  // A string that `write` appends to the text given to it, and that needs no escaping.
  template <class Write>
  void plain_string(Slot slot, Write write) {
    const std::size_t offset = out_.text().size();
    write(out_.text());
    out_.set_string_from(slot, offset);
  }
  // {"key": string}, the string as plain_string takes it.
  template <class Write>
  void wrapped(Slot slot, std::string_view key, Write write) {
    const std::uint32_t member = out_.add_slots(1);
    out_.set_object(slot, member, 1);
    out_.set_key(member, key);
    plain_string(member, write);
  }

  // The slot of the first item; element() and member() give each item's.
  Slot array(Slot slot, std::uint32_t count) {
    const std::uint32_t first = out_.add_slots(count);
    out_.set_array(slot, first, count);
    return first;
  }
  Slot element(Slot first, std::uint32_t i) { return first + i; }
  void array_end(Slot /*first*/) {}
  Slot map(Slot slot, std::uint32_t count) {
    const std::uint32_t first = out_.add_slots(count);
    out_.set_object(slot, first, count);
    return first;
  }
  Slot member(Slot first, std::uint32_t i, std::string_view key) {
    out_.set_key(first + i, key);
    return first + i;
  }
  // Puts the members in byte order of their keys; false, naming it, when a key repeats.
  bool map_end(Slot slot, Slot /*first*/, std::string_view& duplicate) {
    return out_.sort_members(slot, duplicate);
  }

 private:
  JsonBuilder& out_;
};

}  // namespace

std::expected<JsonValue, RecordError> decode_record(std::span<const std::uint8_t> block,
                                                    const Cid& cid) {
  // Nodes and text grow as needed; these guesses cover a typical record in one allocation each.
  JsonBuilder builder(block.size() / 4 + 4, block.size() + block.size() / 2);
  detail::RecordReader reader(block, TreeSink(builder), cid);
  if (auto error = reader.read_record(0)) return std::unexpected(std::move(*error));
  return std::move(builder).finish();
}

}  // namespace quillmere
