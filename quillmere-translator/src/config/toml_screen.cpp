#include "config/toml_screen.hpp"

#include <string_view>
#include <vector>

#include "quillmere/utf8.hpp"

namespace quillmere {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// What may stand in a bare key, taken broadly: anything that does not end one. A byte the reader
// refuses in a key makes the file fail there anyway.
bool is_bare(char c) {
  return std::string_view(" \t\r\n.=[]{},#\"'").find(c) == std::string_view::npos && c != '\0';
}

// The code points toml++ 3.3's is_non_ascii_horizontal_whitespace sends to a switch case it
// declares unreachable: those of its 1018-wide blocks that hold some white space, other than the
// white space it names.
bool is_mishandled(char32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x2FFF) ||
         (c >= 0x3001 && c <= 0x3057) || (c >= 0xFB26 && c <= 0xFEFE);
}

// The non-ASCII characters toml++ 3.3 takes for white space (horizontal and vertical): it skips
// them where it skips white space, and asks again of the character after.
bool is_reader_space(char32_t c) {
  return c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) ||
         c == 0x202F || (c >= 0x205F && c <= 0x2060) || c == 0x3000 || c == 0xFEFF || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

// One pass over the text with a cursor, in the grammar's three places: the start of a line (a
// header or a key), a key, and a value with the arrays and inline tables it opens.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  std::optional<Unreadable> run() {
    std::size_t table_depth = 0;  // of the table the last header named; 0 for the root table
    for (;;) {
      skip_space(/*newlines=*/true);
      if (found_ || at_end()) return found_;
      const Mark start = here();
      if (peek() == '[') {
        advance();
        const bool array_of_tables = peek() == '[';
        if (array_of_tables) advance();
        // The elements of an array of tables are tables one level below the array.
        table_depth = key() + (array_of_tables ? 1 : 0);
        if (table_depth > limit_) return too_deep(start);
        skip_space(/*newlines=*/false);
        for (int i = 0; i < 2 && peek() == ']'; ++i) advance();
        rest_of_line();
        continue;
      }
      const std::size_t parts = key();
      if (parts == 0) {  // not a key; the reader stops here
        look_at_character();
        advance();
        continue;
      }
      if (table_depth + parts > limit_) return too_deep(start);
      skip_space(/*newlines=*/false);
      if (peek() == '=') {
        advance();
        if (auto deep = value(table_depth + parts)) return deep;
      }
      rest_of_line();
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }

  // A place in the text; its column is counted only for the one that is reported, as counting
  // it for every key of a long line would take time quadratic in the line's length.
  struct Mark {
    std::size_t pos;
    std::size_t line;
    std::size_t line_start;
  };
  Mark here() const { return {pos_, line_, line_start_}; }
  Unreadable reported(Unreadable::Why why, const Mark& mark, char32_t character = U'\0') const {
    std::size_t column = 1;
    for (std::size_t i = mark.line_start; i < mark.pos; ++i) {
      column += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;  // not a continuation
    }
    return {why, mark.line, column, character};
  }
  std::optional<Unreadable> too_deep(const Mark& mark) const {
    return reported(Unreadable::Why::TooDeep, mark);
  }

  // The reader asks whether the character here is white space: remembers the first on which
  // that question goes astray.
  void look_at_character() {
    if (found_) return;
    const auto c = non_ascii_here();
    if (c && is_mishandled(*c)) found_ = reported(Unreadable::Why::Character, here(), *c);
  }

  // The non-ASCII character here, decoded; nothing for ASCII, the end, or bytes that are not
  // UTF-8 (which the reader refuses before asking anything of them).
  std::optional<char32_t> non_ascii_here() const {
    if (at_end() || static_cast<unsigned char>(peek()) < 0x80) return std::nullopt;
    const std::size_t length = utf8_sequence_length(text_, pos_);
    if (length == 0) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(text_[pos_ + i]) & 0xFF; };
    char32_t c = byte(0) & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3Fu);
    return c;
  }

  // Blanks; with `newlines`, line ends and comments too.
  void skip_space(bool newlines) {
    while (!at_end()) {
      const char c = peek();
      if (is_blank(c) || (newlines && c == '\n')) {
        advance();
      } else if (newlines && c == '#') {
        skip_line();
      } else {
        return;
      }
    }
  }

  // The rest of the line, its line feed included.
  void skip_line() {
    while (!at_end() && peek() != '\n') advance();
    if (!at_end()) advance();
  }

  // After a header or a key's value: blanks and a comment, or else something the reader refuses.
  // It may look ahead before it refuses it, so every character up to the line's end counts.
  void rest_of_line() {
    skip_space(/*newlines=*/false);
    if (peek() == '#') {
      skip_line();
      return;
    }
    while (!at_end() && peek() != '\n') {
      look_at_character();
      advance();
    }
    if (!at_end()) advance();
  }

  // A string of any kind, from its opening quote. An unterminated one-line string ends at the
  // line feed, an unterminated multi-line one at the end of the text.
  void skip_string() {
    const char quote = peek();
    const bool escapes = quote == '"';
    if (peek(1) == quote && peek(2) == quote) {
      for (int i = 0; i < 3; ++i) advance();
      while (!at_end()) {
        if (escapes && peek() == '\\') {
          skip_multi_line_escape();
        } else if (peek() == quote && peek(1) == quote && peek(2) == quote) {
          // Up to two quotes right before the closing three belong to the string.
          for (int i = 0; i < 5 && peek() == quote; ++i) advance();
          return;
        } else {
          advance();
        }
      }
      return;
    }
    advance();
    while (!at_end() && peek() != '\n') {
      const char c = peek();
      advance();
      if (c == quote) return;
      if (escapes && c == '\\' && !at_end() && peek() != '\n') advance();
    }
  }

  // A backslash in a multi-line basic string, and what it escapes. The reader asks whether the
  // escaped character is white space; when it is, the backslash ends the line, and the reader asks
  // again of the first character after the white space and line ends that follow.
  void skip_multi_line_escape() {
    advance();
    if (is_blank(peek()) || peek() == '\n') {
      // The reader skips its own non-ASCII white space too, asking of each character.
      for (;;) {
        while (is_blank(peek()) || peek() == '\n') advance();
        look_at_character();
        const auto c = non_ascii_here();
        if (found_ || !c || !is_reader_space(*c)) return;
        const std::size_t length = utf8_sequence_length(text_, pos_);
        for (std::size_t i = 0; i < length; ++i) advance();
      }
    }
    look_at_character();
    if (!at_end()) advance();
  }

  // A number, boolean or date, up to what may follow a value.
  void skip_plain() {
    while (!at_end() && std::string_view(",]}#\n").find(peek()) == std::string_view::npos) {
      look_at_character();
      advance();
    }
  }

  // A dotted key; returns how many components it has (0 when none starts here).
  std::size_t key() {
    std::size_t parts = 0;
    for (;;) {
      skip_space(/*newlines=*/false);
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else if (is_bare(peek())) {
        while (is_bare(peek())) {
          look_at_character();
          advance();
        }
      } else {
        return parts;
      }
      ++parts;
      skip_space(/*newlines=*/false);
      if (peek() != '.') return parts;
      advance();
    }
  }

  // A value at `depth` with everything it opens, without recursion: each open array or inline
  // table is an entry on a stack that never grows past the limit.
  std::optional<Unreadable> value(std::size_t depth) {
    struct Open {
      char closer;        // ']' or '}'
      std::size_t depth;  // of the array or table itself
    };
    std::vector<Open> open;
    enum class Step { Value, Item, Next } step = Step::Value;
    for (;;) {
      if (found_) return found_;
      switch (step) {
        case Step::Value:  // the start of a value at `depth`, which is within the limit
          skip_space(/*newlines=*/false);
          if (peek() == '[' || peek() == '{') {
            open.push_back({peek() == '[' ? ']' : '}', depth});
            advance();
            step = Step::Item;
            break;
          }
          if (peek() == '"' || peek() == '\'') {
            skip_string();
          } else {
            skip_plain();
          }
          step = Step::Next;
          break;
        case Step::Item: {  // after an opening bracket or a comma
          // Arrays may span lines and hold comments; inline tables may not, which is the
          // reader's to refuse.
          skip_space(/*newlines=*/true);
          if (at_end()) return found_;
          const Open& inner = open.back();
          if (peek() == inner.closer) {  // empty, or after a trailing comma
            advance();
            open.pop_back();
            step = Step::Next;
            break;
          }
          const Mark start = here();
          if (inner.closer == ']') {
            depth = inner.depth + 1;
          } else {
            depth = inner.depth + key();
            skip_space(/*newlines=*/false);
            if (peek() == '=') advance();
          }
          if (depth > limit_) return too_deep(start);
          step = Step::Value;
          break;
        }
        case Step::Next:  // after a value: a comma, a closing bracket, or the end of the value
          if (open.empty()) return found_;
          skip_space(/*newlines=*/true);
          if (at_end()) return found_;
          if (peek() == open.back().closer) {
            advance();
            open.pop_back();
          } else {
            // A comma, or something the reader refuses: either way the next item comes.
            look_at_character();
            advance();
            step = Step::Item;
          }
          break;
      }
    }
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::optional<Unreadable> found_;  // the first character the reader would go astray on
};

}  // namespace

std::optional<Unreadable> screen_toml(std::string_view text, std::size_t max_nesting) {
  return Scanner(text, max_nesting).run();
}

}  // namespace quillmere
