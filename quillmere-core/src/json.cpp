#include "quillmere/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "key_order.hpp"

namespace quillmere {
namespace {

std::string_view slice(const std::string& text, std::uint32_t offset, std::uint32_t length) {
  return std::string_view(text).substr(offset, length);
}

// For every byte: 0 when it is copied as it is, else the letter after the backslash ('u' for
// \u00xx).
constexpr std::array<char, 256> escape_table = [] {
  std::array<char, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Whether any of the eight bytes of `w` needs escaping: below 0x20, '"' or '\\'. Exact as a
// yes/no answer, so a clean word can be copied without looking at its bytes one by one.
constexpr bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  return ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) |
         has_zero(w ^ (ones * '\\'));
}

}  // namespace

// ---- JsonValue ----

JsonValue::JsonValue() : nodes_(1) {}

JsonValue::Type JsonValue::Ref::type() const { return doc_->nodes_[index_].type; }
bool JsonValue::Ref::as_bool() const { return doc_->nodes_[index_].b; }
std::uint64_t JsonValue::Ref::as_uint() const { return doc_->nodes_[index_].u; }
std::int64_t JsonValue::Ref::as_int() const { return doc_->nodes_[index_].i; }
double JsonValue::Ref::as_float() const { return doc_->nodes_[index_].f; }

std::string_view JsonValue::Ref::as_string() const {
  const Node& n = doc_->nodes_[index_];
  return slice(doc_->text_, n.str.offset, n.str.length);
}

std::size_t JsonValue::Ref::size() const { return doc_->nodes_[index_].kids.count; }

JsonValue::Ref JsonValue::Ref::element(std::size_t i) const {
  return Ref(doc_, doc_->nodes_[index_].kids.first + static_cast<std::uint32_t>(i));
}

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
  const std::uint32_t first = builder.add_slots(count);
  builder.set_array(0, first, count);
  std::uint32_t slot = first;
  for (const JsonValue& item : items) builder.copy_from(slot++, item, 0);
  return std::move(builder).finish();
}

JsonValue JsonValue::object(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  std::vector<const std::pair<std::string_view, JsonValue>*> sorted;
  for (const auto& m : members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  // Of a run of equal keys, the last one given wins.
  std::vector<const std::pair<std::string_view, JsonValue>*> unique;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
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
  value_.nodes_.reserve(std::max<std::size_t>(node_capacity, 1));
  value_.text_.reserve(text_capacity);
}

std::uint32_t JsonBuilder::add_slots(std::uint32_t count) {
  const auto first = static_cast<std::uint32_t>(value_.nodes_.size());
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
  const std::size_t offset = value_.text_.size();
  value_.text_.append(s);
  set_string_from(slot, offset);
}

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

bool JsonBuilder::sort_members(std::uint32_t slot, std::string_view& duplicate) {
  const JsonValue::Node& object = node(slot);
  const std::span<JsonValue::Node> members(value_.nodes_.data() + object.kids.first,
                                           object.kids.count);
  const auto key = [&text = value_.text_](const JsonValue::Node& n) {
    return slice(text, n.key_offset, n.key_length);
  };
  detail::sort_by_key(members, key);
  const auto repeated = detail::repeated_key(std::span<const JsonValue::Node>(members), key);
  if (repeated) duplicate = *repeated;
  return !repeated;
}

void JsonBuilder::copy_from(std::uint32_t slot, const JsonValue& source, std::uint32_t index) {
  const JsonValue::Node& from = source.nodes_[index];
  switch (from.type) {
    case JsonValue::Type::String:
      set_string(slot, slice(source.text_, from.str.offset, from.str.length));
      return;
    case JsonValue::Type::Array:
    case JsonValue::Type::Object: {
      const std::uint32_t count = from.kids.count;
      const std::uint32_t first = add_slots(count);
      auto& n = node(slot);
      n.type = from.type;
      n.kids.first = first;
      n.kids.count = count;
      for (std::uint32_t i = 0; i < count; ++i) {
        const JsonValue::Node& member = source.nodes_[from.kids.first + i];
        if (from.type == JsonValue::Type::Object) {
          set_key(first + i, slice(source.text_, member.key_offset, member.key_length));
        }
        copy_from(first + i, source, from.kids.first + i);
      }
      return;
    }
    default: {
      auto& n = node(slot);
      n.type = from.type;
      n.u = from.u;
      return;
    }
  }
}

// ---- writer ----

namespace {

#if defined(__SSE2__)
// Bit k set when byte k of the sixteen at `p` needs escaping: one compare per kind of byte, where
// the word checks above take a dozen operations per eight bytes.
[[gnu::always_inline]] inline unsigned escapes_in_16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i below_space = _mm_set1_epi8(0x1f);
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

// The length of the longest front of `p[0, n)` that needs no escaping, copied to `to` when it is
// not null (bytes of `to` after that front may be written too, never beyond `n`). Sixteen bytes
// at a time where the machine can, the last block overlapping the one before it; shorter texts
// are checked as one word made of two overlapping halves, so that most keys and values take no
// loop over bytes.
[[gnu::always_inline]] inline std::size_t clean_front(char* to, const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      const unsigned escapes = escapes_in_16(p + i);
      if (to != nullptr) std::memcpy(to + i, p + i, 16);
      if (escapes != 0) return i + static_cast<std::size_t>(std::countr_zero(escapes));
    }
    if (i == n) return n;
    // The bytes before `i` are clean, so the first escape found here is at `i` or after.
    const unsigned escapes = escapes_in_16(p + n - 16);
    if (to != nullptr) std::memcpy(to + n - 16, p + n - 16, 16);
    if (escapes == 0) return n;
    return n - 16 + static_cast<std::size_t>(std::countr_zero(escapes));
  }
#endif
  for (std::uint64_t w; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    if (needs_escape(w)) break;
    if (to != nullptr) std::memcpy(to + i, &w, 8);
  }
  if (i == n) return n;
  if (n >= 8 && i + 8 > n) {
    // The last word overlaps the ones copied already.
    std::uint64_t w;
    std::memcpy(&w, p + n - 8, 8);
    if (!needs_escape(w)) {
      if (to != nullptr) std::memcpy(to + n - 8, &w, 8);
      return n;
    }
  } else if (n >= 4 && n < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    if (!needs_escape(std::uint64_t{tail} << 32 | head)) {
      if (to != nullptr) {
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
      }
      return n;
    }
  }
  for (; i < n && escape_table[static_cast<unsigned char>(p[i])] == 0; ++i) {
    if (to != nullptr) to[i] = p[i];
  }
  return i;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  const std::size_t size = at + s.size() + 2;
  std::size_t clean = 0;
  // Room for the common case, where every byte is copied as it is, made in one step. The size
  // the operation is handed is not used: GCC 12's library passes the grown capacity instead.
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    buf[at] = '"';
    clean = clean_front(buf + at + 1, s.data(), s.size());
    if (clean < s.size()) return at + 1 + clean;
    buf[size - 1] = '"';
    return size;
  });
  if (clean == s.size()) return;
  const char* p = s.data() + clean;
  const char* const end = s.data() + s.size();
  while (p < end) {
    const std::size_t run = clean_front(nullptr, p, static_cast<std::size_t>(end - p));
    out.append(p, run);
    p += run;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    const char e = escape_table[c];
    if (e == 'u') {
      constexpr char hex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
      out.append(u, sizeof u);
    } else {
      const char pair[2] = {'\\', e};
      out.append(pair, sizeof pair);
    }
  }
  out.push_back('"');
}

void append_json_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  if (d < 0) {
    out.push_back('-');
    d = -d;
  }
  // The shortest round-trip digits, from the scientific form "D[.DDD]e±XX".
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, r.ptr);
  const std::size_t e_pos = sci.find('e');
  char digits[24];
  std::size_t n = 0;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[n++] = c;
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exponent);

  // Positional between 1e-7 and 1e16, where it reads naturally and stays short.
  if (exponent >= -7 && exponent < 16) {
    if (exponent >= 0) {
      const auto int_digits = static_cast<std::size_t>(exponent) + 1;
      if (n <= int_digits) {
        out.append(digits, n);
        out.append(int_digits - n, '0');
        out.append(".0");
      } else {
        out.append(digits, int_digits);
        out.push_back('.');
        out.append(digits + int_digits, n - int_digits);
      }
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  append_json_integer(out, exponent < 0 ? -exponent : exponent);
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
