/*
 * Lays out JSON text in a single pass from token to token, without building a tree or validating.
 * A stack of open containers gives the indentation and, with a flag, tells keys from string
 * values, which differ only in colour. Malformed input is still copied through, not rejected.
 */
#include "pretty.hpp"

#include <vector>

#include "quillmere/json_fields.hpp"

namespace {

constexpr std::string_view kKeyColour = "\x1b[1;34m";
constexpr std::string_view kStringColour = "\x1b[32m";
constexpr std::string_view kNumberColour = "\x1b[36m";
constexpr std::string_view kLiteralColour = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

void append_pretty(std::string& out, std::string_view json, bool colour) {
  std::vector<bool> in_object;  // one per open container: object or array
  bool expect_key = false;
  const auto newline = [&] {
    out.push_back('\n');
    out.append(in_object.size() * 2, ' ');
  };
  const auto painted = [&](std::string_view code, std::string_view text) {
    if (colour) out.append(code);
    out.append(text);
    if (colour) out.append(kReset);
  };
  std::size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    switch (c) {
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        out.push_back(c);
        // An empty container stays on one line as `{}` or `[]` and never reaches the stack; this
        // needs the brackets to be adjacent.
        if (i + 1 < json.size() && json[i + 1] == close) {
          out.push_back(close);
          i += 2;
          break;
        }
        in_object.push_back(c == '{');
        expect_key = c == '{';
        newline();
        ++i;
        break;
      }
      case '}':
      case ']':
        // Popped before the line break, so the bracket aligns with the line that opened it; a
        // stray closer finds the stack empty and stays at level 0.
        if (!in_object.empty()) in_object.pop_back();
        newline();
        out.push_back(c);
        ++i;
        break;
      case ',':
        out.push_back(',');
        // In `{"a":[1,2],"b":3}` the comma after 1 sees the array, so a value follows; the one
        // after `]` sees the object again, so `"b"` is a key.
        expect_key = !in_object.empty() && in_object.back();
        newline();
        ++i;
        break;
      case ':':
        out.append(": ");
        expect_key = false;
        ++i;
        break;
      case '"': {
        // A string cut short runs to the end of the text; its bytes are copied as they are.
        const auto scanned = quillmere::json_string_end(json, i);
        const std::size_t end = scanned ? scanned->end : json.size();
        painted(expect_key ? kKeyColour : kStringColour, json.substr(i, end - i));
        i = end;
        break;
      }
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      default: {
        // The cases above take every delimiter listed here, so the token has at least one byte and
        // the loop advances.
        std::size_t end = json.find_first_of(",:]} \t\n\r", i);
        if (end == std::string_view::npos) end = json.size();
        const bool literal = c == 't' || c == 'f' || c == 'n';
        painted(literal ? kLiteralColour : kNumberColour, json.substr(i, end - i));
        i = end;
        break;
      }
    }
  }
}
