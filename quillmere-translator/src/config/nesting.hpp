#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillmere {

// Where a TOML text first nests a value deeper than the limit.
struct DeepNesting {
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // from 1, in characters
};

// Finds the first value of a TOML text that lies deeper than `limit`, counting as written: one
// level for each component of the value's dotted key and of its table's header (one more for an
// array of tables), and one for each array and inline table around it. So `a.b = [{ c = 1 }]`
// puts `1` at depth 4. A header that extends an array of tables (`[[a]]`, then `[a.b]`) sits one
// level deeper than written for each such array, so the parser's tree is at most twice as deep.
//
// The parser recurses once per level, and a deep enough text exhausts the stack; this runs in one
// pass with no recursion and stops at the first value too deep. Strings of all four kinds (quoted
// keys included) and comments are skipped, so the dots and brackets in them never count. Text
// that is not TOML is looked at as well as it goes; what is wrong with it is the parser's to say.
std::optional<DeepNesting> find_deep_nesting(std::string_view text, std::size_t limit);

}  // namespace quillmere
