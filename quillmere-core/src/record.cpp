/*
 * Runs a RecordReader over one block with a sink that appends each value's JSON to the caller's
 * string as soon as it is read. Only maps need a second step: their members are noted on one stack
 * shared by all open maps, then checked for repeated keys and sorted when the map ends. The writer
 * lends the sink that stack and a scratch string, so their capacity serves the next record. A
 * refusal comes back as a RecordError, which message() puts into words.
 */
#include "record.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "buffers.hpp"
#include "json_numbers.hpp"
#include "key_order.hpp"
#include "quillmere/json.hpp"
#include "record_reader.hpp"

namespace quillmere {
namespace {

// Compact JSON text appended to a string, exactly what the tests' JSON tree writes. A map's
// members are written in wire order, each noted; when the map ends they are put in byte order
// of their keys, through a copy, unless they already are.
class TextSink {
 public:
  using Slot = std::uint32_t;
  using Member = RecordJsonWriter::Member;
  // Holds references only, so the copy that RecordReader keeps works on the same output and
  // buffers.
  TextSink(std::string& out, std::vector<Member>& members, std::string& scratch)
      : out_(out), members_(members), scratch_(scratch) {}

  void null(Slot /*slot*/) { out_.append("null"); }
  void boolean(Slot /*slot*/, bool b) { out_.append(b ? "true" : "false"); }
  void uint(Slot /*slot*/, std::uint64_t u) { append_json_integer(out_, u); }
  void negative(Slot /*slot*/, std::int64_t i) { append_json_integer(out_, i); }
  void finite(Slot /*slot*/, double d) { append_json_float(out_, d); }
  void string(Slot /*slot*/, std::string_view text) { append_json_string(out_, text); }
  template <class Write>
  void plain_string(Slot /*slot*/, Write write) {
    out_.push_back('"');
    write(out_);
    out_.push_back('"');
  }
  // The key is written without escaping, so it must not need any; the reader passes "$bytes" and
  // "$link".
  template <class Write>
  void wrapped(Slot slot, std::string_view key, Write write) {
    out_.append("{\"");
    out_.append(key);
    out_.append("\":");
    plain_string(slot, write);
    out_.push_back('}');
  }

  Slot array(Slot /*slot*/, std::uint32_t /*count*/) {
    out_.push_back('[');
    return 0;
  }
  // Text has no nodes to address, so the slot handed back is a dummy; the call matters for its
  // comma.
  Slot element(Slot /*first*/, std::uint32_t i) {
    if (i > 0) out_.push_back(',');
    return 0;
  }
  void array_end(Slot /*first*/) { out_.push_back(']'); }
  // The slot returned is where the map's members are noted.
  Slot map(Slot /*slot*/, std::uint32_t /*count*/) {
    out_.push_back('{');
    // A nested map notes its members after this index and cuts the stack back when it ends, so at
    // map_end everything from here on belongs to this map.
    return static_cast<Slot>(members_.size());
  }
  Slot member(Slot /*first*/, std::uint32_t i, std::string_view key) {
    if (i > 0) out_.push_back(',');
    // Begin is taken after the comma and before the key, so the range covers key and value without
    // a separator. The key views the input block, not the output, and so survives the output
    // growing.
    members_.push_back(Member{.key = key, .begin = out_.size(), .end = 0});
    append_json_string(out_, key);
    out_.push_back(':');
    return 0;
  }
  // An empty map skips order(), which needs a first member. On a repeated key the members stay
  // noted and the text stays unfinished; the next write() clears the stack.
  bool map_end(Slot /*slot*/, Slot first, std::string_view& duplicate) {
    const std::span<Member> members(members_.data() + first, members_.size() - first);
    if (!members.empty() && !order(members, duplicate)) return false;
    members_.resize(first);
    out_.push_back('}');
    return true;
  }

 private:
  // Writes the members again in byte order of their keys when they are not in it already.
  bool order(std::span<Member> members, std::string_view& duplicate) {
    // Taken before sorting, while the first member noted is still the first in the text. For
    // {"b":1,"a":2} at the start of the output, the members begin at 1 and 7, so their ends are 6
    // and 12.
    const std::size_t begin = members.front().begin;
    const std::size_t end = out_.size();
    // Each member ends where the comma before the next one is.
    for (std::size_t i = 0; i + 1 < members.size(); ++i) members[i].end = members[i + 1].begin - 1;
    members.back().end = end;
    const auto key = [](const Member& m) { return m.key; };
    const bool moved = detail::sort_by_key(members, key);
    if (const auto repeated = detail::repeated_key(std::span<const Member>(members), key)) {
      duplicate = *repeated;
      return false;
    }
    if (!moved) return true;
    // Members can differ in length, so moving them in place would overwrite text still to be read.
    // Begin is subtracted below because the copy starts at 0 while the offsets count from the
    // start of the output.
    scratch_.assign(out_, begin, end - begin);
    out_.resize(begin);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_.push_back(',');
      out_.append(scratch_, members[i].begin - begin, members[i].end - members[i].begin);
    }
    return true;
  }

  std::string& out_;
  std::vector<Member>& members_;
  std::string& scratch_;
};

}  // namespace

std::string RecordError::message() const {
  switch (code) {
    case RecordErrorCode::EndOfInput:
      return fmt::format("unexpected end of input at byte {}", offset);
    case RecordErrorCode::TrailingBytes:
      return fmt::format("trailing bytes after the record at byte {}", offset);
    case RecordErrorCode::InvalidAdditionalInfo:
      return fmt::format("invalid additional information {} at byte {}", argument, offset);
    case RecordErrorCode::UnexpectedBreak:
      return fmt::format("unexpected break at byte {}", offset);
    case RecordErrorCode::Indefinite:
      return fmt::format("indefinite length item at byte {}", offset);
    case RecordErrorCode::InvalidUtf8:
      return fmt::format("invalid UTF-8 in text string at byte {}", offset);
    case RecordErrorCode::TooDeep:
      return fmt::format("nesting too deep at byte {}", offset);
    case RecordErrorCode::UnsupportedTag:
      return fmt::format("unsupported tag {} at byte {}", argument, offset);
    case RecordErrorCode::KeyNotText:
      return fmt::format("map key is not a text string at byte {}", offset);
    // The key comes from the input, so it is quoted and escaped as JSON. This message gives the
    // key instead of an offset.
    case RecordErrorCode::DuplicateKey: {
      std::string text = "duplicate map key ";
      append_json_string(text, key);
      return text;
    }
    case RecordErrorCode::LinkNotBytes:
      return fmt::format("link is not a byte string at byte {}", offset);
    case RecordErrorCode::LinkWithoutPrefix:
      return fmt::format("link without its 0x00 prefix at byte {}", offset);
    case RecordErrorCode::LinkCid:
      return fmt::format("link at byte {}: {}", offset, link.message());
    case RecordErrorCode::LinkTrailingBytes:
      return fmt::format("link at byte {} has {} bytes after its CID", offset, argument);
    case RecordErrorCode::Undefined:
      return fmt::format("undefined at byte {}", offset);
    case RecordErrorCode::Float16:
      return fmt::format("16-bit float at byte {}", offset);
    case RecordErrorCode::UnsupportedSimpleValue:
      break;
  }
  // Reached by the break above, and also by a code that matches no case.
  return fmt::format("unsupported simple value at byte {}", offset);
}

std::optional<RecordError> RecordJsonWriter::write(std::span<const std::uint8_t> block,
                                                   const Cid& cid, std::string& out) {
  // A refused record can leave members behind, and their keys would view a block that may be gone.
  members_.clear();
  detail::RecordReader reader(block, TextSink(out, members_, scratch_), cid);
  // The root slot is 0 because the text sink ignores it.
  return reader.read_record(0);
}

std::size_t RecordJsonWriter::capacity_bytes() const {
  return members_.capacity() * sizeof(Member) + scratch_.capacity();
}

// The limit goes to each buffer separately, so together they may keep twice `kept_bytes`.
void RecordJsonWriter::clear(std::size_t kept_bytes) {
  detail::clear_keeping(members_, kept_bytes);
  detail::clear_keeping(scratch_, kept_bytes);
}

}  // namespace quillmere
