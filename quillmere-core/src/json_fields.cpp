/*
 * Reads fields out of JSON text without building a tree. Scanner walks the text with a moving
 * position, checks its structure and returns each value as a view; json_member, json_elements,
 * json_members and json_each_element drive it over one object or array. Those views are raw text,
 * which json_integer, json_string and json_true then interpret. Malformed text shows up as nullopt
 * or false. The caller's text must outlive the views.
 */
#include "quillmere/json_fields.hpp"

#include <charconv>
#include <cstddef>
#include <utility>

namespace quillmere {
namespace {

// Deeper nesting than any answer of a NATS server, and shallow enough for the stack.
constexpr int kMaxDepth = 32;

// json_string_end, inlined into the reader of answers, which meets a string at every key.
[[gnu::always_inline]] inline std::optional<JsonStringEnd> scan_string(std::string_view text,
                                                                       std::size_t quote) {
  if (quote >= text.size() || text[quote] != '"') return std::nullopt;
  bool control_bytes = false;
  for (std::size_t i = quote + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return JsonStringEnd{.end = i + 1, .control_bytes = control_bytes};
    if (c == '\\') {
      // Steps over the escaped byte, so that the quote in \" does not end the string.
      ++i;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      control_bytes = true;
    }
  }
  return std::nullopt;
}

// Cursor over text_, with pos_ at the next unread byte. A failed read may leave pos_ part-way
// through a value, so callers give up at the first nullopt instead of trying another reading.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool eat(char c) {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool peek(char c) {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  // A string, its quotes included; escapes are skipped, not resolved.
  std::optional<std::string_view> string() {
    skip_space();
    const auto scanned = scan_string(text_, pos_);
    if (!scanned || scanned->control_bytes) return std::nullopt;
    const std::size_t start = std::exchange(pos_, scanned->end);
    return text_.substr(start, pos_ - start);
  }

  // Any value, surrounding space excluded.
  std::optional<std::string_view> value(int depth = 0) {
    skip_space();
    // Depth 32 is still read and 33 refused. Callers that ate the outer bracket themselves start
    // at 1, so that bracket is counted for them too.
    if (pos_ >= text_.size() || depth > kMaxDepth) return std::nullopt;
    const std::size_t start = pos_;
    const char c = text_[pos_];
    if (c == '"') return string();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      // Empty containers are settled here because the loop demands an item on each turn, which is
      // also what refuses a trailing comma as in [1,].
      if (eat(close)) return text_.substr(start, pos_ - start);
      do {
        if (c == '{' && (!string() || !eat(':'))) return std::nullopt;
        if (!value(depth + 1)) return std::nullopt;
      } while (eat(','));
      if (!eat(close)) return std::nullopt;
      return text_.substr(start, pos_ - start);
    }
    for (const std::string_view literal : {"true", "false", "null"}) {
      if (text_.substr(pos_).starts_with(literal)) {
        pos_ += literal.size();
        // This view refers to the constant, not to text_, so its data() gives no position in the
        // input.
        return literal;
      }
    }
    return number();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  std::optional<std::string_view> number() {
    const std::size_t start = pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    const auto next_is = [&](std::string_view set) {
      return pos_ < text_.size() && set.find(text_[pos_]) != std::string_view::npos;
    };
    if (next_is("-")) ++pos_;
    const std::size_t int_start = pos_;
    const std::size_t int_digits = digits();
    if (int_digits == 0 || (int_digits > 1 && text_[int_start] == '0')) return std::nullopt;
    if (next_is(".")) {
      ++pos_;
      if (digits() == 0) return std::nullopt;
    }
    if (next_is("eE")) {
      ++pos_;
      if (next_is("+-")) ++pos_;
      if (digits() == 0) return std::nullopt;
    }
    return text_.substr(start, pos_ - start);
  }

  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Spreads cp over one to four bytes, with six bits in each byte after the first: 0xE9 becomes C3
// A9. Surrogates must be ruled out beforehand.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  const char* first = s.data() + at;
  // from_chars stops without an error at the first non-hex character, so the end is compared too:
  // "12G4" parses as 12 and is refused.
  if (auto [p, ec] = std::from_chars(first, first + 4, v, 16);
      ec != std::errc{} || p != first + 4) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<JsonStringEnd> json_string_end(std::string_view text, std::size_t quote) {
  return scan_string(text, quote);
}

std::optional<std::string_view> json_member(std::string_view object, std::string_view key) {
  Scanner in(object);
  if (!in.eat('{')) return std::nullopt;
  std::optional<std::string_view> found;
  if (!in.peek('}')) {
    do {
      const auto name = in.string();
      if (!name || !in.eat(':')) return std::nullopt;
      const auto v = in.value(1);
      if (!v) return std::nullopt;
      // The first of several equal keys wins, and the scan goes on so that a broken tail still
      // fails. Names are compared unresolved, so a key written with escapes does not match its
      // plain form.
      if (!found && name->substr(1, name->size() - 2) == key) found = v;
    } while (in.eat(','));
  }
  if (!in.eat('}') || !in.at_end()) return std::nullopt;
  return found;
}

std::optional<std::int64_t> json_integer(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::int64_t n = 0;
  const char* end = value->data() + value->size();
  // The whole text has to be consumed, so 1.0, 1e3 and quoted numbers give nullopt, as do values
  // beyond int64.
  if (auto [p, ec] = std::from_chars(value->data(), end, n); ec != std::errc{} || p != end) {
    return std::nullopt;
  }
  return n;
}

std::optional<std::string> json_string(std::optional<std::string_view> value) {
  // The size check keeps a single quote mark from counting as both ends.
  if (!value || value->size() < 2 || value->front() != '"' || value->back() != '"') {
    return std::nullopt;
  }
  const std::string_view s = value->substr(1, value->size() - 2);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto cp = hex4(s, i + 1);
        if (!cp) return std::nullopt;
        // i stood on the 'u' and now stands on the last hex digit; the loop's ++i moves past it.
        i += 4;
        if (*cp >= 0xD800 && *cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' &&
            s[i + 2] == 'u') {
          if (const auto low = hex4(s, i + 3); low && *low >= 0xDC00 && *low < 0xE000) {
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        // A lone surrogate cannot be UTF-8.
        if (*cp >= 0xD800 && *cp < 0xE000) return std::nullopt;
        append_utf8(out, *cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

bool json_true(std::optional<std::string_view> value) { return value && *value == "true"; }

// peek leaves the brace unread for value(), which needs to see it; at_end refuses anything but
// space after the object.
bool json_is_object(std::string_view text) {
  Scanner in(text);
  return in.peek('{') && in.value() && in.at_end();
}

// An empty array gives an empty vector, unlike the nullopt for an absent or malformed one.
std::optional<std::vector<std::string_view>> json_elements(std::optional<std::string_view> array) {
  if (!array) return std::nullopt;
  Scanner in(*array);
  if (!in.eat('[')) return std::nullopt;
  std::vector<std::string_view> elements;
  if (!in.peek(']')) {
    do {
      const auto v = in.value(1);
      if (!v) return std::nullopt;
      elements.push_back(*v);
    } while (in.eat(','));
  }
  if (!in.eat(']') || !in.at_end()) return std::nullopt;
  return elements;
}

std::optional<std::vector<JsonMember>> json_members(std::string_view object) {
  Scanner in(object);
  if (!in.eat('{')) return std::nullopt;
  std::vector<JsonMember> members;
  if (!in.peek('}')) {
    do {
      const auto name = in.string();
      if (!name || !in.eat(':')) return std::nullopt;
      const auto v = in.value(1);
      if (!v) return std::nullopt;
      // The name keeps its quotes and escapes, and repeated names all stay, in text order.
      members.push_back({*name, *v});
    } while (in.eat(','));
  }
  if (!in.eat('}') || !in.at_end()) return std::nullopt;
  return members;
}

// Elements are visited while the scan is under way, so some may have been seen before false
// reports malformed text.
bool json_each_element(std::string_view array,
                       const std::function<bool(std::string_view element)>& visit) {
  Scanner in(array);
  if (!in.eat('[')) return false;
  if (!in.peek(']')) {
    do {
      const auto v = in.value(1);
      if (!v) return false;
      // An early stop by the visitor counts as success, and the rest of the array is left
      // unchecked.
      if (!visit(*v)) return true;
    } while (in.eat(','));
  }
  return in.eat(']') && in.at_end();
}

}  // namespace quillmere
