#include "quillmere/record.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "buffers.hpp"
#include "key_order.hpp"
#include "multibase.hpp"
#include "quillmere/cbor_head.hpp"
#include "quillmere/utf8.hpp"

namespace quillmere {
namespace {

// Every value takes one unit and every array or map one more for its contents, so 127 enclosing
// containers are the most a value can have.
constexpr int kNestingBudget = 256;

constexpr std::uint64_t kLinkTag = 42;

// Where the reader puts what it reads: a JSON tree (TreeSink) or JSON text (TextSink). Both
// see the same calls in the same order, so a record reads the same, and fails the same, either
// way. A slot is a node of the tree; the text sink writes in reading order and uses a map's slot
// for where its members are noted.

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

// Compact JSON text appended to a string, exactly what append_json writes for the tree. A map's
// members are written in wire order, each noted; when the map ends they are put in byte order
// of their keys, through a copy, unless they already are.
class TextSink {
 public:
  using Slot = std::uint32_t;
  using Member = RecordJsonWriter::Member;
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
  Slot element(Slot /*first*/, std::uint32_t i) {
    if (i > 0) out_.push_back(',');
    return 0;
  }
  void array_end(Slot /*first*/) { out_.push_back(']'); }
  // The slot returned is where the map's members are noted.
  Slot map(Slot /*slot*/, std::uint32_t /*count*/) {
    out_.push_back('{');
    return static_cast<Slot>(members_.size());
  }
  Slot member(Slot /*first*/, std::uint32_t i, std::string_view key) {
    if (i > 0) out_.push_back(',');
    members_.push_back(Member{.key = key, .begin = out_.size(), .end = 0});
    append_json_string(out_, key);
    out_.push_back(':');
    return 0;
  }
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

template <class Sink>
class RecordReader {
 public:
  using Slot = typename Sink::Slot;
  RecordReader(std::span<const std::uint8_t> in, Sink out, const Cid& cid)
      : in_(in), out_(out), cid_(cid) {}

  // Reads the single item of the block into `root`; what it refused, if anything.
  std::optional<RecordError> read_record(Slot root) {
    if (read_value(root, kNestingBudget) && pos_ != in_.size()) {
      fail(RecordErrorCode::TrailingBytes, pos_);
    }
    return std::move(error_);
  }

 private:
  // Only a failure builds the error, so a record that reads cleanly never touches it. Returned
  // for the callers that add more than a number. Out of line, to keep the readers small.
  [[gnu::cold, gnu::noinline]] RecordError& refuse(RecordErrorCode code, std::size_t at,
                                                   std::uint64_t argument = 0) {
    return error_.emplace(
        RecordError{.cid = cid_, .code = code, .offset = at, .argument = argument});
  }
  bool fail(RecordErrorCode code, std::size_t at, std::uint64_t argument = 0) {
    refuse(code, at, argument);
    return false;
  }
  bool end_of_input() { return fail(RecordErrorCode::EndOfInput, pos_); }
  std::size_t remaining() const { return in_.size() - pos_; }

  // Slots are taken for a container's items before they are read. Each item owes at least one
  // byte (a map entry two), and the debt of all open containers together must fit in the input,
  // so forged counts at every level cannot make the tree larger than the block.
  bool reserve_items(std::uint64_t items, std::uint64_t bytes_each) {
    // An item with a long head can consume more than it owed; then nothing more fits.
    const std::size_t available = remaining() > owed_ ? remaining() - owed_ : 0;
    if (items > available / bytes_each) return end_of_input();
    owed_ += static_cast<std::size_t>(items * bytes_each);
    return true;
  }

  bool read_head(CborHead& head) {
    // Most heads carry their argument in the first byte.
    if (pos_ < in_.size() && (in_[pos_] & 0x1f) < 24) {
      head = cbor_head_unchecked(in_.data() + pos_);
      ++pos_;
      return true;
    }
    const std::size_t start = pos_;
    const auto read = read_cbor_head(in_.subspan(pos_));
    if (!read) {
      // A missing argument is reported where it should have started.
      if (read.error() == CborHeadError::Truncated) {
        if (pos_ < in_.size()) ++pos_;
        return end_of_input();
      }
      return fail(RecordErrorCode::InvalidAdditionalInfo, start, in_[start] & 0x1f);
    }
    head = *read;
    if (head.indefinite()) {
      if (head.major == 7) return fail(RecordErrorCode::UnexpectedBreak, start);
      return fail(RecordErrorCode::Indefinite, start);
    }
    pos_ += head.length;
    return true;
  }

  // The payload of a string whose head was just read; its length is checked against the input
  // before anything is taken.
  bool take(std::uint64_t length, std::span<const std::uint8_t>& bytes) {
    if (length > remaining()) return end_of_input();
    bytes = in_.subspan(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return true;
  }

  bool take_text(const CborHead& head, std::string_view& text) {
    const std::size_t start = pos_;
    std::span<const std::uint8_t> bytes;
    if (!take(head.argument, bytes)) return false;
    if (!is_valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) {
      return fail(RecordErrorCode::InvalidUtf8, start);
    }
    text = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    return true;
  }

  bool read_value(Slot slot, int budget) {
    const std::size_t start = pos_;
    if (budget < 1) return fail(RecordErrorCode::TooDeep, start);
    CborHead head{};  // read_head sets it; zeroed because GCC cannot see that at -O3
    if (!read_head(head)) return false;
    switch (head.major) {
      case 0:
        out_.uint(slot, head.argument);
        return true;
      case 1:
        return read_negative(slot, head.argument);
      case 2: {
        std::span<const std::uint8_t> bytes;
        if (!take(head.argument, bytes)) return false;
        out_.wrapped(slot, "$bytes",
                     [&](std::string& text) { detail::append_base64(text, bytes); });
        return true;
      }
      case 3: {
        std::string_view text;
        if (!take_text(head, text)) return false;
        out_.string(slot, text);
        return true;
      }
      case 4:
        return read_array(slot, head.argument, budget);
      case 5:
        return read_map(slot, head.argument, budget);
      case 6:
        if (head.argument != kLinkTag) {
          return fail(RecordErrorCode::UnsupportedTag, start, head.argument);
        }
        return read_link(slot);
      default:
        return read_simple(slot, head, start);
    }
  }

  bool read_negative(Slot slot, std::uint64_t n) {
    // The value is -1 - n.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out_.negative(slot, -1 - static_cast<std::int64_t>(n));
      return true;
    }
    // Below -2^63: the decimal text, which JSON numbers of 64 bits cannot hold.
    out_.plain_string(slot, [n](std::string& text) {
      if (n == std::numeric_limits<std::uint64_t>::max()) {
        text.append("-18446744073709551616");
      } else {
        char buf[24] = {'-'};
        const auto r = std::to_chars(buf + 1, buf + sizeof buf, n + 1);
        text.append(buf, r.ptr);
      }
    });
    return true;
  }

  bool read_array(Slot slot, std::uint64_t count, int budget) {
    if (!reserve_items(count, 1)) return false;
    const auto n = static_cast<std::uint32_t>(count);
    const Slot first = out_.array(slot, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      owed_ -= 1;
      if (!read_value(out_.element(first, i), budget - 2)) return false;
    }
    out_.array_end(first);
    return true;
  }

  bool read_map(Slot slot, std::uint64_t count, int budget) {
    if (!reserve_items(count, 2)) return false;
    const auto n = static_cast<std::uint32_t>(count);
    const Slot first = out_.map(slot, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      owed_ -= 2;
      const std::size_t key_start = pos_;
      CborHead head{};
      if (!read_head(head)) return false;
      if (head.major != 3) return fail(RecordErrorCode::KeyNotText, key_start);
      std::string_view key;
      if (!take_text(head, key)) return false;
      if (!read_value(out_.member(first, i, key), budget - 2)) return false;
    }
    std::string_view duplicate;
    if (!out_.map_end(slot, first, duplicate)) {
      refuse(RecordErrorCode::DuplicateKey, pos_).key = duplicate;
      return false;
    }
    return true;
  }

  bool read_link(Slot slot) {
    const std::size_t start = pos_;
    CborHead head{};
    if (!read_head(head)) return false;
    if (head.major != 2) return fail(RecordErrorCode::LinkNotBytes, start);
    std::span<const std::uint8_t> bytes;
    if (!take(head.argument, bytes)) return false;
    if (bytes.size() < 2 || bytes[0] != 0x00) {
      return fail(RecordErrorCode::LinkWithoutPrefix, start);
    }
    const auto parsed = parse_cid(bytes.subspan(1));
    if (!parsed) {
      refuse(RecordErrorCode::LinkCid, start).link = parsed.error();
      return false;
    }
    // A link is exactly one CID; anything after it would silently vanish from the output.
    if (parsed->length != bytes.size() - 1) {
      return fail(RecordErrorCode::LinkTrailingBytes, start, bytes.size() - 1 - parsed->length);
    }
    out_.wrapped(slot, "$link", [&](std::string& text) { append_cid_string(text, parsed->cid); });
    return true;
  }

  bool read_simple(Slot slot, const CborHead& head, std::size_t start) {
    switch (head.info) {
      case 20:
        out_.boolean(slot, false);
        return true;
      case 21:
        out_.boolean(slot, true);
        return true;
      case 22:
        out_.null(slot);
        return true;
      case 23:
        return fail(RecordErrorCode::Undefined, start);
      case 25:
        return fail(RecordErrorCode::Float16, start);
      case 26:
        return set_float(slot, std::bit_cast<float>(static_cast<std::uint32_t>(head.argument)));
      case 27:
        return set_float(slot, std::bit_cast<double>(head.argument));
      default:
        return fail(RecordErrorCode::UnsupportedSimpleValue, start);
    }
  }

  bool set_float(Slot slot, double d) {
    if (std::isfinite(d)) {
      out_.finite(slot, d);
    } else {
      out_.null(slot);
    }
    return true;
  }

  std::span<const std::uint8_t> in_;
  Sink out_;
  std::size_t pos_ = 0;
  std::size_t owed_ = 0;  // bytes the items of open containers still need at least
  const Cid& cid_;
  std::optional<RecordError> error_;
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
  return fmt::format("unsupported simple value at byte {}", offset);
}

std::expected<JsonValue, RecordError> decode_record(std::span<const std::uint8_t> block,
                                                    const Cid& cid) {
  // Nodes and text grow as needed; these guesses cover a typical record in one allocation each.
  JsonBuilder builder(block.size() / 4 + 4, block.size() + block.size() / 2);
  RecordReader reader(block, TreeSink(builder), cid);
  if (auto error = reader.read_record(0)) return std::unexpected(std::move(*error));
  return std::move(builder).finish();
}

std::optional<RecordError> RecordJsonWriter::write(std::span<const std::uint8_t> block,
                                                   const Cid& cid, std::string& out) {
  members_.clear();
  RecordReader reader(block, TextSink(out, members_, scratch_), cid);
  return reader.read_record(0);
}

std::size_t RecordJsonWriter::capacity_bytes() const {
  return members_.capacity() * sizeof(Member) + scratch_.capacity();
}

void RecordJsonWriter::clear(std::size_t kept_bytes) {
  detail::clear_keeping(members_, kept_bytes);
  detail::clear_keeping(scratch_, kept_bytes);
}

}  // namespace quillmere
