#pragma once

#include <cstddef>
#include <string_view>

namespace quillmere {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.

// The length of the well-formed sequence starting at `s[at]`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t at = 0);

bool is_valid_utf8(std::string_view s);

}  // namespace quillmere
