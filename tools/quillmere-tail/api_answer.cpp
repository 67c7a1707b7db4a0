#include "api_answer.hpp"

#include <cstdint>

namespace {

// Reads one JSON text front to back; a member it does not want is checked and skipped.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }

  bool take(char c) {
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool peek(char c) {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  bool take_literal(std::string_view word) {
    skip_space();
    if (!text_.substr(pos_).starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }

  // A string, unescaped into `out` (UTF-8; the server escapes <, > and & as \u00XX).
  bool string(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ == text_.size()) return false;
      switch (text_[pos_++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          if (!escaped_code_point(out)) return false;
          break;
        default:
          return false;
      }
    }
    return false;
  }

  // Any value, checked but not kept.
  bool skip_value(int depth = 0) {
    // Far deeper than any answer of the server; a bound keeps the recursion bounded.
    constexpr int MAX_DEPTH = 64;
    if (depth > MAX_DEPTH) return false;
    std::string ignored;
    if (peek('"')) return string(ignored);
    if (take('{')) {
      if (take('}')) return true;
      do {
        if (!string(ignored) || !take(':') || !skip_value(depth + 1)) return false;
      } while (take(','));
      return take('}');
    }
    if (take('[')) {
      if (take(']')) return true;
      do {
        if (!skip_value(depth + 1)) return false;
      } while (take(','));
      return take(']');
    }
    if (take_literal("true") || take_literal("false") || take_literal("null")) return true;
    return number();
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool number() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    return pos_ > start;
  }

  std::optional<std::uint32_t> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }

  bool escaped_code_point(std::string& out) {
    auto cp = hex4();
    if (!cp) return false;
    if (*cp >= 0xD800 && *cp < 0xDC00) {
      if (!text_.substr(pos_).starts_with("\\u")) return false;
      pos_ += 2;
      const auto low = hex4();
      if (!low || *low < 0xDC00 || *low >= 0xE000) return false;
      cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    } else if (*cp >= 0xDC00 && *cp < 0xE000) {
      return false;
    }
    const auto byte = [&out](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
    if (*cp < 0x80) {
      byte(*cp);
    } else if (*cp < 0x800) {
      byte(0xC0 | (*cp >> 6));
      byte(0x80 | (*cp & 0x3F));
    } else if (*cp < 0x10000) {
      byte(0xE0 | (*cp >> 12));
      byte(0x80 | ((*cp >> 6) & 0x3F));
      byte(0x80 | (*cp & 0x3F));
    } else {
      byte(0xF0 | (*cp >> 18));
      byte(0x80 | ((*cp >> 12) & 0x3F));
      byte(0x80 | ((*cp >> 6) & 0x3F));
      byte(0x80 | (*cp & 0x3F));
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The "error" member: {"code":N,"err_code":N,"description":"…"}.
bool read_error(JsonScanner& json, std::optional<std::string>& error) {
  if (!json.take('{')) return false;
  error.emplace();
  if (json.take('}')) return true;
  std::string key;
  do {
    if (!json.string(key) || !json.take(':')) return false;
    if (key == "description") {
      if (!json.string(*error)) return false;
    } else if (!json.skip_value()) {
      return false;
    }
  } while (json.take(','));
  return json.take('}');
}

// The "streams" member: an array of names, or null when none matched.
bool read_streams(JsonScanner& json, std::vector<std::string>& streams) {
  if (json.take_literal("null")) return true;
  if (!json.take('[')) return false;
  if (json.take(']')) return true;
  do {
    if (!json.string(streams.emplace_back())) return false;
  } while (json.take(','));
  return json.take(']');
}

}  // namespace

std::optional<ApiAnswer> read_api_answer(std::string_view json) {
  JsonScanner scanner(json);
  ApiAnswer answer;
  if (!scanner.take('{')) return std::nullopt;
  if (!scanner.take('}')) {
    std::string key;
    do {
      if (!scanner.string(key) || !scanner.take(':')) return std::nullopt;
      bool ok = true;
      if (key == "error") {
        ok = read_error(scanner, answer.error);
      } else if (key == "streams") {
        ok = read_streams(scanner, answer.streams);
      } else {
        ok = scanner.skip_value();
      }
      if (!ok) return std::nullopt;
    } while (scanner.take(','));
    if (!scanner.take('}')) return std::nullopt;
  }
  if (!scanner.at_end()) return std::nullopt;
  return answer;
}
