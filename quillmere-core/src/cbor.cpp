#include "cbor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "quillmere/cbor_head.hpp"
#include "utf8_valid.hpp"

namespace quillmere {
namespace {

constexpr std::uint8_t kBreak = 0xff;
constexpr std::uint8_t kIndefinite = CborHead::kIndefinite;

// Checks one item without building anything. Failures record their code and offset in `error`
// and return false; the text is only formatted if someone asks for it.
class Validator {
 public:
  Validator(std::span<const std::uint8_t> input, CborMapIndex& index)
      : data_(input.data()), size_(input.size()), index_(index) {}

  CborError error;
  // Items noted in the index: those directly inside the item, and the break that ends it when it
  // is indefinite. More than fit are counted but not noted. Set when `item` succeeds.
  std::size_t noted = 0;

  // On success, `at` is left just past the item.
  bool item(std::size_t& at) {
    struct Level {
      std::uint64_t remaining;  // items left; for indefinite containers, items seen
      bool indefinite;
      bool map;
    };
    // The innermost level is kept apart from the ones enclosing it, in registers: counted down in
    // memory at every item, it made each item wait for the store of the one before. At the root,
    // it stands for the item itself, as a container of one.
    Level top{1, false, false};
    std::array<Level, kMaxCborNesting> enclosing;
    std::size_t depth = 0;  // containers and tags open, their enclosing levels saved
    // A local position, written back once: through the reference, every step would be a store
    // and a reload.
    std::size_t pos = at;
    // The input, the index's slots and the count kept in locals too: a store into the slots, of
    // pointer type, could alias the members as far as the compiler knows, and made it reload them
    // on every item. The count is written back on success, the only time it is read.
    const std::uint8_t* const data = data_;
    const std::size_t size = size_;
    const std::uint8_t** const slots = index_.bounds.data();
    constexpr std::size_t kSlots = std::tuple_size_v<decltype(CborMapIndex::bounds)>;
    std::size_t count = 0;
    const auto open = [&](Level level) {
      enclosing[depth++] = top;
      top = level;
    };
    for (;;) {
      if (pos >= size) [[unlikely]]
        return end_of_input();
      const std::size_t start = pos;
      if (depth == 1) {
        if (count < kSlots) slots[count] = data + pos;
        ++count;
      }
      if (data[pos] == kBreak) {
        if (!top.indefinite) return fail(CborErrorCode::UnexpectedBreak, start);
        if (top.map && top.remaining % 2 != 0) {
          return fail(CborErrorCode::MapKeyWithoutValue, start);
        }
        ++pos;
        top = enclosing[--depth];
      } else {
        CborHead head;
        if (!read_head(data, size, pos, head)) [[unlikely]]
          return false;
        pos += head.length;
        const bool indefinite = head.info == kIndefinite;
        switch (head.major) {
          case 0:
          case 1:
            break;
          case 2:
          case 3:
            if (!string(data, size, head, pos)) return false;
            break;
          case 4:
          case 5: {
            const bool map = head.major == 5;
            if (depth == kMaxCborNesting) return too_deep(start);
            if (indefinite) {
              open({0, true, map});
              continue;
            }
            // Every item takes at least one byte, so a count beyond the input is truncation.
            const std::uint64_t room = size - pos;
            if (head.argument > (map ? room / 2 : room)) return end_of_input();
            const std::uint64_t items = map ? 2 * head.argument : head.argument;
            if (items == 0) break;
            open({items, false, map});
            continue;
          }
          case 6:
            if (depth == kMaxCborNesting) return too_deep(start);
            open({1, false, false});
            continue;
          default:
            if (head.info < 20 || head.info == 24) {
              return fail(CborErrorCode::UnsupportedSimpleValue, start, head.argument);
            }
            break;
        }
      }
      // One item is complete; close every definite container it completes.
      for (;;) {
        if (top.indefinite) {
          ++top.remaining;
          break;
        }
        if (--top.remaining > 0) break;
        if (depth == 0) {
          at = pos;
          noted = count;
          return true;
        }
        top = enclosing[--depth];
      }
    }
  }

 private:
  bool fail(CborErrorCode code, std::size_t at, std::uint64_t argument = 0) {
    error = {code, at, argument};
    return false;
  }
  bool end_of_input() { return fail(CborErrorCode::EndOfInput, 0); }
  bool malformed(std::size_t at) { return fail(CborErrorCode::Malformed, at); }
  bool too_deep(std::size_t at) { return fail(CborErrorCode::TooDeep, at); }

  // The one head check, then what general CBOR adds: an indefinite length only for strings,
  // arrays and maps, and no two-byte simple value below 32. Its callers have seen the byte at
  // `pos`, so the check starts from there.
  bool read_head(const std::uint8_t* data, std::size_t size, std::size_t pos, CborHead& h) {
    if (const auto refused = read_cbor_head(data + pos, size - pos, h)) [[unlikely]]
      return *refused == CborHeadError::Truncated ? end_of_input() : malformed(pos);
    // Tested on the initial byte, not on the head's fields side by side: GCC merges such tests
    // into one load of both fields, and that kept every head in memory instead of registers.
    const std::uint8_t initial = data[pos];
    if ((initial & 0x1f) == kIndefinite && (h.major < 2 || h.major > 5)) return malformed(pos);
    if (initial == 0xf8 && h.argument < 32) return malformed(pos);  // two-byte simple value
    return true;
  }

  // A byte or text string whose content starts at `pos`; moves `pos` past it.
  bool string(const std::uint8_t* data, std::size_t size, const CborHead& head,
              std::size_t& pos) {
    if (head.info != kIndefinite) return content(data, size, head, pos);
    for (;;) {
      if (pos >= size) return end_of_input();
      if (data[pos] == kBreak) {
        ++pos;
        return true;
      }
      CborHead chunk;
      if (!read_head(data, size, pos, chunk)) return false;
      // Chunks are definite strings of the enclosing string's own type.
      if (chunk.major != head.major || chunk.info == kIndefinite) return malformed(pos);
      pos += chunk.length;
      if (!content(data, size, chunk, pos)) return false;
    }
  }

  bool content(const std::uint8_t* data, std::size_t size, const CborHead& head,
               std::size_t& pos) {
    if (head.argument > size - pos) return end_of_input();
    if (head.major == 3 &&
        !detail::valid_utf8({reinterpret_cast<const char*>(data + pos), head.argument})) {
      return fail(CborErrorCode::InvalidUtf8, pos);
    }
    pos += head.argument;
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  CborMapIndex& index_;
};

double half_to_double(std::uint16_t bits) {
  const int exponent = (bits >> 10) & 0x1f;
  const int mantissa = bits & 0x3ff;
  double value;
  if (exponent == 0) {
    value = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::quiet_NaN();
  } else {
    value = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (bits & 0x8000) ? -value : value;
}

}  // namespace

// Walked item by item with a cursor of its own: each level of nesting one call deeper, at most
// as deep as validation allowed.
const std::uint8_t* CborCursor::end_of_nested(const std::uint8_t* p, const CborHead& head) {
  CborCursor inner = inside(p, head);
  while (!inner.done()) inner.skip();
  return inner.end();
}

std::optional<std::int64_t> CborValue::as_i64() const {
  if (argument_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  const auto v = static_cast<std::int64_t>(argument_);
  return negative_ ? -1 - v : v;
}

double CborValue::as_float() const {
  switch (head_length_) {
    case 3:
      return half_to_double(static_cast<std::uint16_t>(argument_));
    case 5:
      return std::bit_cast<float>(static_cast<std::uint32_t>(argument_));
    default:
      return std::bit_cast<double>(argument_);
  }
}

std::string_view CborValue::text(std::string& scratch) const {
  if (!indefinite_) {
    return {reinterpret_cast<const char*>(begin_ + head_length_),
            static_cast<std::size_t>(argument_)};
  }
  scratch.clear();
  for (const std::uint8_t* p = begin_ + 1; *p != kBreak;) {
    const CborHead chunk = cbor_head_unchecked(p);
    scratch.append(reinterpret_cast<const char*>(p + chunk.length), chunk.argument);
    p += chunk.length + chunk.argument;
  }
  return scratch;
}

std::span<const std::uint8_t> CborValue::byte_string(std::string& scratch) const {
  const std::string_view s = text(scratch);
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string CborValue::to_string() const {
  std::string scratch;
  const std::string_view s = text(scratch);
  if (indefinite_) return scratch;
  return std::string(s);
}

bool CborValue::text_equals(std::string_view s) const {
  if (!indefinite_) {
    return argument_ == s.size() &&
           (s.empty() || std::memcmp(begin_ + head_length_, s.data(), s.size()) == 0);
  }
  std::size_t at = 0;
  for (const std::uint8_t* p = begin_ + 1; *p != kBreak;) {
    const CborHead chunk = cbor_head_unchecked(p);
    if (chunk.argument > s.size() - at) return false;
    if (chunk.argument != 0 && std::memcmp(p + chunk.length, s.data() + at, chunk.argument) != 0) {
      return false;
    }
    at += chunk.argument;
    p += chunk.length + chunk.argument;
  }
  return at == s.size();
}

CborValue CborValue::tag_content() const {
  CborCursor cursor(begin_ + head_length_, 1, false);
  return cursor.next();
}

std::optional<std::uint64_t> CborValue::count() const {
  if (indefinite_) return std::nullopt;
  return argument_;
}

CborValue::Elements CborValue::elements() const { return Elements(element_cursor()); }

CborValue::Entries CborValue::entries() const {
  return Entries(CborCursor(begin_ + head_length_, 2 * argument_, indefinite_));
}

std::string CborError::message() const {
  switch (code) {
    case CborErrorCode::EndOfInput:
      break;
    case CborErrorCode::UnexpectedBreak:
      return fmt::format("unexpected break at byte {}", offset);
    case CborErrorCode::MapKeyWithoutValue:
      return fmt::format("map key without a value at byte {}", offset);
    case CborErrorCode::UnsupportedSimpleValue:
      return fmt::format("unsupported simple value {} at byte {}", argument, offset);
    case CborErrorCode::Malformed:
      return fmt::format("malformed item at byte {}", offset);
    case CborErrorCode::TooDeep:
      return fmt::format("nesting deeper than {} at byte {}", kMaxCborNesting, offset);
    case CborErrorCode::InvalidUtf8:
      return fmt::format("invalid UTF-8 in text string at byte {}", offset);
  }
  return "unexpected end of input";
}

std::expected<CborItem, CborError> read_cbor(std::span<const std::uint8_t> input,
                                             std::size_t offset) {
  CborMapIndex unused;
  return read_cbor(input, offset, unused);
}

std::expected<CborItem, CborError> read_cbor(std::span<const std::uint8_t> input,
                                             std::size_t offset, CborMapIndex& index) {
  index.complete = false;
  Validator validator(input, index);
  std::size_t end = offset;
  if (!validator.item(end)) return std::unexpected(validator.error);
  const CborItem item{CborCursor::item(input.data() + offset, input.data() + end), end};
  if (item.value.type() != CborType::Map) return item;
  // An indefinite map's break was noted where its last value ends; a definite map ends there.
  std::size_t bounds = validator.noted;
  if (item.value.count()) {
    if (bounds < index.bounds.size()) index.bounds[bounds] = input.data() + end;
    ++bounds;
  }
  index.complete = bounds <= index.bounds.size();
  index.entries = bounds / 2;
  index.end = input.data() + end;
  return item;
}

}  // namespace quillmere
