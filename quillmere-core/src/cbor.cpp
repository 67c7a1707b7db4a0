#include "quillmere/cbor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "quillmere/cbor_head.hpp"
#include "quillmere/utf8.hpp"

namespace quillmere {
namespace {

constexpr std::uint8_t BREAK = 0xff;
constexpr std::uint8_t INDEFINITE = CborHead::INDEFINITE;

// The end of the validated item at `p`. Definite containers only add to a count of items still to
// pass; indefinite ones recurse, at most as deep as validation allowed.
const std::uint8_t* skip_item(const std::uint8_t* p) {
  std::uint64_t pending = 1;
  while (pending > 0) {
    const CborHead h = cbor_head_unchecked(p);
    p += h.length;
    --pending;
    const bool indefinite = h.info == INDEFINITE;
    switch (h.major) {
      case 2:
      case 3:
        if (!indefinite) {
          p += h.argument;
          break;
        }
        while (*p != BREAK) {
          const CborHead chunk = cbor_head_unchecked(p);
          p += chunk.length + chunk.argument;
        }
        ++p;
        break;
      case 4:
      case 5:
        if (!indefinite) {
          pending += h.major == 5 ? 2 * h.argument : h.argument;
          break;
        }
        while (*p != BREAK) p = skip_item(p);
        ++p;
        break;
      case 6:
        ++pending;
        break;
      default:
        break;
    }
  }
  return p;
}

// Checks one item without building anything. Failures record their code and offset in `error`
// and return false; the text is only formatted if someone asks for it.
class Validator {
 public:
  Validator(std::span<const std::uint8_t> input, CborMapIndex& index)
      : data_(input.data()), size_(input.size()), index_(index) {}

  CborError error;
  // Items noted in the index: those directly inside the item, and the break that ends it when it
  // is indefinite. More than fit are counted but not noted.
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
    std::array<Level, MAX_CBOR_NESTING> enclosing;
    std::size_t depth = 0;  // containers and tags open, their enclosing levels saved
    // A local position, written back once: through the reference, every step would be a store
    // and a reload.
    std::size_t pos = at;
    const auto open = [&](Level level) {
      enclosing[depth++] = top;
      top = level;
    };
    for (;;) {
      if (pos >= size_) [[unlikely]]
        return end_of_input();
      const std::size_t start = pos;
      if (depth == 1) {
        if (noted < index_.bounds.size()) index_.bounds[noted] = data_ + pos;
        ++noted;
      }
      if (data_[pos] == BREAK) {
        if (!top.indefinite) return fail(CborErrorCode::UnexpectedBreak, start);
        if (top.map && top.remaining % 2 != 0) {
          return fail(CborErrorCode::MapKeyWithoutValue, start);
        }
        ++pos;
        top = enclosing[--depth];
      } else {
        CborHead head;
        if (!read_head(pos, head)) [[unlikely]]
          return false;
        pos += head.length;
        const bool indefinite = head.info == INDEFINITE;
        switch (head.major) {
          case 0:
          case 1:
            break;
          case 2:
          case 3:
            if (!string(head, pos)) return false;
            break;
          case 4:
          case 5: {
            const bool map = head.major == 5;
            if (depth == MAX_CBOR_NESTING) return too_deep(start);
            if (indefinite) {
              open({0, true, map});
              continue;
            }
            // Every item takes at least one byte, so a count beyond the input is truncation.
            const std::uint64_t room = size_ - pos;
            if (head.argument > (map ? room / 2 : room)) return end_of_input();
            const std::uint64_t items = map ? 2 * head.argument : head.argument;
            if (items == 0) break;
            open({items, false, map});
            continue;
          }
          case 6:
            if (depth == MAX_CBOR_NESTING) return too_deep(start);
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

  // The checks of read_cbor_head, made here so that the head stays in registers: its result,
  // written field by field and then copied whole, stalled every long head on the store.
  bool read_head(std::size_t pos, CborHead& h) {
    const std::uint8_t info = data_[pos] & 0x1f;
    if (info >= 24) {
      if (info < 28) {
        if (size_ - pos - 1 < (std::size_t{1} << (info - 24))) return end_of_input();
      } else if (info != INDEFINITE) {
        return malformed(pos);
      }
    }
    h = cbor_head_unchecked(data_ + pos);
    if (info == INDEFINITE && (h.major < 2 || h.major > 5)) return malformed(pos);
    // A two-byte simple value below 32 is not well-formed.
    if (h.major == 7 && info == 24 && h.argument < 32) return malformed(pos);
    return true;
  }

  // A byte or text string whose content starts at `pos`; moves `pos` past it.
  bool string(const CborHead& head, std::size_t& pos) {
    if (head.info != INDEFINITE) return content(head, pos);
    for (;;) {
      if (pos >= size_) return end_of_input();
      if (data_[pos] == BREAK) {
        ++pos;
        return true;
      }
      CborHead chunk;
      if (!read_head(pos, chunk)) return false;
      // Chunks are definite strings of the enclosing string's own type.
      if (chunk.major != head.major || chunk.info == INDEFINITE) return malformed(pos);
      pos += chunk.length;
      if (!content(chunk, pos)) return false;
    }
  }

  bool content(const CborHead& head, std::size_t& pos) {
    if (head.argument > size_ - pos) return end_of_input();
    if (head.major == 3 &&
        !is_valid_utf8({reinterpret_cast<const char*>(data_ + pos), head.argument})) {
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

// The `Word` at `p`, read from bytes of any alignment.
template <class Word>
Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether `a` and `b` hold the same bytes. Keys and names are a few bytes long, and those that get
// here mostly equal: two overlapping loads from each beat a loop over bytes or a call to memcmp.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* const p = a.data();
  const char* const q = b.data();
  const std::size_t n = a.size();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load<std::uint64_t>(p + i) != load<std::uint64_t>(q + i)) return false;
    }
    return load<std::uint64_t>(p + n - 8) == load<std::uint64_t>(q + n - 8);
  }
  if (n >= 4) {
    return load<std::uint32_t>(p) == load<std::uint32_t>(q) &&
           load<std::uint32_t>(p + n - 4) == load<std::uint32_t>(q + n - 4);
  }
  if (n >= 2) {
    return load<std::uint16_t>(p) == load<std::uint16_t>(q) &&
           load<std::uint16_t>(p + n - 2) == load<std::uint16_t>(q + n - 2);
  }
  return n == 0 || p[0] == q[0];
}

}  // namespace

// Inline, and defined here only: find_entries, its one caller, runs it for every key of every map
// looked in.
[[gnu::always_inline]] inline std::size_t CborNames::match(const std::uint8_t* key,
                                                           const CborHead& head,
                                                           std::uint64_t missing) const {
  if (head.major != 3) return size();
  if (head.info != INDEFINITE) {
    const std::string_view text(reinterpret_cast<const char*>(key + head.length), head.argument);
    for (std::size_t slot = slot_of(text); table_[slot] != 0; slot = (slot + 1) % kSlots) {
      const std::size_t i = table_[slot] - 1u;
      if ((missing >> i & 1) != 0 && same_text(names_[i], text)) return i;
    }
    return size();
  }
  const CborValue chunked = CborCursor{key, 1, false}.next();
  for (std::size_t i = 0; i < size(); ++i) {
    if ((missing >> i & 1) != 0 && chunked.text_equals(names_[i])) return i;
  }
  return size();
}

namespace {

// Names looked for in one pass over a map; callers have far fewer.
constexpr std::size_t kNamesPerPass = CborNames::kMax;

// Bit i set for each of the first `count` names.
std::uint64_t all_of(std::size_t count) { return (std::uint64_t{1} << count) - 1; }

// map_get_many for at most kNamesPerPass names, in one pass over the map at `begin`. With
// `to_end` the walk goes on once every name is found, and returns where the map ends; without,
// it stops there and returns null.
const std::uint8_t* find_entries(const std::uint8_t* begin, const CborNames& names,
                                 std::span<std::optional<CborValue>> found, bool to_end) {
  std::uint64_t missing = all_of(names.size());
  const CborHead map_head = cbor_head_unchecked(begin);
  CborCursor cursor{begin + map_head.length, 2 * map_head.argument, map_head.info == INDEFINITE};
  // Keys are compared in place; only the values asked for are turned into views.
  while (!cursor.done()) {
    const CborHead key = cbor_head_unchecked(cursor.position);
    const std::size_t match =
        missing == 0 ? names.size() : names.match(cursor.position, key, missing);
    cursor.skip(key);
    if (match == names.size()) {
      cursor.skip();
      continue;
    }
    found[match] = cursor.next();
    missing &= ~(std::uint64_t{1} << match);
    if (missing == 0 && !to_end) return nullptr;
  }
  // An indefinite map ends with its break.
  return cursor.indefinite ? cursor.position + 1 : cursor.position;
}

// The same over the entries `index` recorded: no walk at all.
void find_entries(const CborMapIndex& index, const CborNames& names,
                  std::span<std::optional<CborValue>> found) {
  std::uint64_t missing = all_of(names.size());
  for (std::size_t e = 0; e < index.entries && missing != 0; ++e) {
    const std::uint8_t* const key = index.bounds[2 * e];
    const std::size_t match = names.match(key, cbor_head_unchecked(key), missing);
    if (match == names.size()) continue;
    found[match] = CborCursor::item(index.bounds[2 * e + 1], index.bounds[2 * e + 2]);
    missing &= ~(std::uint64_t{1} << match);
  }
}

}  // namespace

const std::uint8_t* CborCursor::end_of_nested(const std::uint8_t* p) { return skip_item(p); }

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
  for (const std::uint8_t* p = begin_ + 1; *p != BREAK;) {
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
  for (const std::uint8_t* p = begin_ + 1; *p != BREAK;) {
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
  CborCursor cursor{begin_ + head_length_, 1, false};
  return cursor.next();
}

std::optional<std::uint64_t> CborValue::count() const {
  if (indefinite_) return std::nullopt;
  return argument_;
}

CborValue::Elements CborValue::elements() const { return Elements(element_cursor()); }

CborValue::Entries CborValue::entries() const {
  return Entries(CborCursor{begin_ + head_length_, 2 * argument_, indefinite_});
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
      return fmt::format("nesting deeper than {} at byte {}", MAX_CBOR_NESTING, offset);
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
  return item;
}

std::optional<CborValue> map_get(const CborValue& map, std::string_view name) {
  if (map.type() != CborType::Map) return std::nullopt;
  for (const CborEntry& entry : map.entries()) {
    if (entry.key.type() == CborType::Text && entry.key.text_equals(name)) return entry.value;
  }
  return std::nullopt;
}

void map_get_many(const CborValue& map, std::span<const std::string_view> names,
                  std::span<std::optional<CborValue>> found) {
  for (auto& f : found) f.reset();
  if (map.type() != CborType::Map) return;
  for (std::size_t first = 0; first < names.size(); first += kNamesPerPass) {
    const std::size_t count = std::min(kNamesPerPass, names.size() - first);
    find_entries(map.encoded().data(), CborNames(names.subspan(first, count)),
                 found.subspan(first, count), false);
  }
}

bool next_map_get_many(CborCursor& items, const CborNames& names,
                       std::span<std::optional<CborValue>> found) {
  for (auto& f : found) f.reset();
  if (cbor_head_unchecked(items.position).major != 5) return false;
  items.position = find_entries(items.position, names, found, true);
  if (!items.indefinite) --items.remaining;
  return true;
}

void map_get_many(const CborValue& map, const CborMapIndex& index,
                  std::span<const std::string_view> names,
                  std::span<std::optional<CborValue>> found) {
  for (auto& f : found) f.reset();
  for (std::size_t first = 0; first < names.size(); first += kNamesPerPass) {
    const std::size_t count = std::min(kNamesPerPass, names.size() - first);
    map_get_many(map, index, CborNames(names.subspan(first, count)), found.subspan(first, count));
  }
}

void map_get_many(const CborValue& map, const CborMapIndex& index, const CborNames& names,
                  std::span<std::optional<CborValue>> found) {
  for (auto& f : found) f.reset();
  if (map.type() != CborType::Map) return;
  if (!index.complete) {
    find_entries(map.encoded().data(), names, found, false);
    return;
  }
  find_entries(index, names, found);
}

std::optional<std::int64_t> i64_of(const std::optional<CborValue>& value) {
  const auto v = typed(value, CborType::Integer);
  return v ? v->as_i64() : std::nullopt;
}

std::optional<bool> bool_of(const std::optional<CborValue>& value) {
  const auto v = typed(value, CborType::Bool);
  return v ? std::optional<bool>(v->as_bool()) : std::nullopt;
}

std::optional<std::string> text_of(const std::optional<CborValue>& value) {
  const auto v = typed(value, CborType::Text);
  return v ? std::optional<std::string>(v->to_string()) : std::nullopt;
}

std::optional<CborValue> map_get(const CborValue& map, std::string_view name, CborType type) {
  return typed(map_get(map, name), type);
}

std::optional<bool> map_get_bool(const CborValue& map, std::string_view name) {
  return bool_of(map_get(map, name));
}

std::optional<std::string> map_get_text(const CborValue& map, std::string_view name) {
  return text_of(map_get(map, name));
}

}  // namespace quillmere
