#pragma once

// is_valid_utf8 for the readers: every text string the decoder reads passes through here.

#include <cstddef>
#include <string_view>

#include "byte_scan.hpp"
#include "quillmere/utf8.hpp"

namespace quillmere::detail {

// The sequences of `s`, which is not all ASCII, checked one by one. Out of line: inlined into the
// readers, its loop crowded their registers for texts that are mostly ASCII and never get here.
bool valid_utf8_sequences(std::string_view s);

// Text on the wire is mostly ASCII, and that is all a reader inlines: one block scan.
[[gnu::always_inline]] inline bool valid_utf8(std::string_view s) {
  return is_ascii(s) || valid_utf8_sequences(s);
}

}  // namespace quillmere::detail
