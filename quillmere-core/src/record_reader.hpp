#pragma once

// The DAG-CBOR record reader, written once for every place a record goes: the JSON text the
// decoder hands on (record.cpp) and the JSON tree the tests compare it with. A sink sees the same
// calls in the same order either way, so a record reads the same, and fails the same, into both.
//
// A Sink has a Slot type, a node of a tree or nothing much for text, and these members:
//   null, boolean, uint, negative (below 0), finite (a double), string (text to escape);
//   plain_string(slot, write): a string that `write` appends and that needs no escaping;
//   wrapped(slot, key, write): {"key": plain string};
//   array(slot, count) -> first, element(first, i) -> slot, array_end(first);
//   map(slot, count) -> first, member(first, i, key) -> slot,
//   map_end(slot, first, duplicate) -> false with the repeated key when a key repeats.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "car.hpp"
#include "multibase.hpp"
#include "quillmere/cbor_head.hpp"
#include "quillmere/decode_error.hpp"
#include "utf8_valid.hpp"

namespace quillmere::detail {

// Every value takes one unit and every array or map one more for its contents, so 127 enclosing
// containers are the most a value can have.
inline constexpr int kNestingBudget = 256;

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

  // The one head check, then what DAG-CBOR adds: no indefinite length at all.
  bool read_head(CborHead& head) {
    const std::size_t start = pos_;
    if (const auto error = read_cbor_head(in_.subspan(pos_), head)) [[unlikely]] {
      // A missing argument is reported where it should have started.
      if (*error == CborHeadError::Truncated) {
        if (pos_ < in_.size()) ++pos_;
        return end_of_input();
      }
      return fail(RecordErrorCode::InvalidAdditionalInfo, start, in_[start] & 0x1f);
    }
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
    if (!valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) {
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

}  // namespace quillmere::detail
