#pragma once

// is_valid_utf8, inline for the readers: every text string the decoder reads passes through here.

#include <cstddef>
#include <string_view>

#include "byte_scan.hpp"
#include "quillmere/utf8.hpp"

namespace quillmere::detail {

// Text on the wire is mostly ASCII: runs of it are passed over by the block scan, and only the
// sequences between them are decoded.
inline bool valid_utf8(std::string_view s) {
  std::size_t i = ascii_front(s);
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
    i += ascii_front(s.substr(i));
  }
  return true;
}

}  // namespace quillmere::detail
