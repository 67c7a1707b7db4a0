#include "quillmere/record.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "multibase.hpp"
#include "quillmere/cbor_head.hpp"
#include "quillmere/utf8.hpp"

namespace quillmere {
namespace {

// Every value takes one unit and every array or map one more for its contents, so 127 enclosing
// containers are the most a value can have.
constexpr int kNestingBudget = 256;

constexpr std::uint64_t kLinkTag = 42;

class RecordReader {
 public:
  RecordReader(std::span<const std::uint8_t> in, JsonBuilder& out, const Cid& cid)
      : in_(in), out_(out), cid_(cid) {}

  // Reads the single item of the block into `root`; what it refused, if anything.
  std::optional<RecordError> read_record(std::uint32_t root) {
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

  bool read_value(std::uint32_t slot, int budget) {
    const std::size_t start = pos_;
    if (budget < 1) return fail(RecordErrorCode::TooDeep, start);
    CborHead head;
    if (!read_head(head)) return false;
    switch (head.major) {
      case 0:
        out_.set_uint(slot, head.argument);
        return true;
      case 1:
        return read_negative(slot, head.argument);
      case 2: {
        std::span<const std::uint8_t> bytes;
        if (!take(head.argument, bytes)) return false;
        return set_wrapped(slot, "$bytes", [&] { detail::append_base64(out_.text(), bytes); });
      }
      case 3: {
        std::string_view text;
        if (!take_text(head, text)) return false;
        out_.set_string(slot, text);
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

  bool read_negative(std::uint32_t slot, std::uint64_t n) {
    // The value is -1 - n.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out_.set_int(slot, -1 - static_cast<std::int64_t>(n));
      return true;
    }
    // Below -2^63: the decimal text, which JSON numbers of 64 bits cannot hold.
    std::string& text = out_.text();
    const std::size_t offset = text.size();
    if (n == std::numeric_limits<std::uint64_t>::max()) {
      text.append("-18446744073709551616");
    } else {
      char buf[24] = {'-'};
      const auto r = std::to_chars(buf + 1, buf + sizeof buf, n + 1);
      text.append(buf, r.ptr);
    }
    out_.set_string_from(slot, offset);
    return true;
  }

  // {"key": string}, the string written straight into the text by `write`.
  template <class Write>
  bool set_wrapped(std::uint32_t slot, std::string_view key, Write write) {
    const std::uint32_t member = out_.add_slots(1);
    out_.set_object(slot, member, 1);
    out_.set_key(member, key);
    const std::size_t offset = out_.text().size();
    write();
    out_.set_string_from(member, offset);
    return true;
  }

  bool read_array(std::uint32_t slot, std::uint64_t count, int budget) {
    if (!reserve_items(count, 1)) return false;
    const auto n = static_cast<std::uint32_t>(count);
    const std::uint32_t first = out_.add_slots(n);
    out_.set_array(slot, first, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      owed_ -= 1;
      if (!read_value(first + i, budget - 2)) return false;
    }
    return true;
  }

  bool read_map(std::uint32_t slot, std::uint64_t count, int budget) {
    if (!reserve_items(count, 2)) return false;
    const auto n = static_cast<std::uint32_t>(count);
    const std::uint32_t first = out_.add_slots(n);
    out_.set_object(slot, first, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      owed_ -= 2;
      const std::size_t key_start = pos_;
      CborHead head;
      if (!read_head(head)) return false;
      if (head.major != 3) return fail(RecordErrorCode::KeyNotText, key_start);
      std::string_view key;
      if (!take_text(head, key)) return false;
      out_.set_key(first + i, key);
      if (!read_value(first + i, budget - 2)) return false;
    }
    std::string_view duplicate;
    if (!out_.sort_members(slot, duplicate)) {
      refuse(RecordErrorCode::DuplicateKey, pos_).key = duplicate;
      return false;
    }
    return true;
  }

  bool read_link(std::uint32_t slot) {
    const std::size_t start = pos_;
    CborHead head;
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
    return set_wrapped(slot, "$link", [&] { append_cid_string(out_.text(), parsed->cid); });
  }

  bool read_simple(std::uint32_t slot, const CborHead& head, std::size_t start) {
    switch (head.info) {
      case 20:
        out_.set_bool(slot, false);
        return true;
      case 21:
        out_.set_bool(slot, true);
        return true;
      case 22:
        out_.set_null(slot);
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

  bool set_float(std::uint32_t slot, double d) {
    if (std::isfinite(d)) {
      out_.set_float(slot, d);
    } else {
      out_.set_null(slot);
    }
    return true;
  }

  std::span<const std::uint8_t> in_;
  JsonBuilder& out_;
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
  RecordReader reader(block, builder, cid);
  if (auto error = reader.read_record(0)) return std::unexpected(std::move(*error));
  return std::move(builder).finish();
}

std::expected<std::uint32_t, RecordError> decode_record(std::span<const std::uint8_t> block,
                                                        const Cid& cid, JsonBuilder& builder) {
  const std::uint32_t root = builder.add_slots(1);
  RecordReader reader(block, builder, cid);
  if (auto error = reader.read_record(root)) return std::unexpected(std::move(*error));
  return root;
}

}  // namespace quillmere
