#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillmere {

// What keeps a TOML text from the TOML reader (toml++ 3.3), and where it stands.
struct Unreadable {
  enum class Why {
    // A value nested deeper than the limit: the reader recurses once per level, and a deep
    // enough text exhausts the stack.
    TooDeep,
    // A character on which the reader's white-space test reaches a branch it declares
    // unreachable (undefined behaviour): one of U+00A1 to U+0499, U+2C5E to U+2FFF, U+3001 to
    // U+3057 or U+FB26 to U+FEFE where the reader asks whether it is white space. That is outside
    // strings and comments, and in a multi-line basic string right after a backslash or as the
    // first character after a line-ending backslash. No valid setting puts one there.
    Character,
  };
  Why why;
  std::size_t line = 0;        // from 1
  std::size_t column = 0;      // from 1, in characters
  char32_t character = U'\0';  // for Character
};

// The first thing in a TOML text the reader must not see, if any. Depth is counted as written:
// one level for each component of a value's dotted key and of its table's header (one more for an
// array of tables), and one for each array and inline table around it, so `a.b = [{ c = 1 }]`
// puts `1` at depth 4. A header that extends an array of tables (`[[a]]`, then `[a.b]`) sits one
// level deeper than written for each such array, so the reader's tree is at most twice as deep.
//
// One pass, without recursion. Strings of all four kinds (quoted keys included) and comments are
// told apart from the rest, so the dots, brackets and characters in them count only where the
// reader looks at them. Text that is not TOML is looked at as well as it goes; what is wrong with
// it is the reader's to say.
std::optional<Unreadable> screen_toml(std::string_view text, std::size_t max_nesting);

}  // namespace quillmere
