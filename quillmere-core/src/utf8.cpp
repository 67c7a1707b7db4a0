#include "quillmere/utf8.hpp"

#include "utf8_valid.hpp"

namespace quillmere {

namespace detail {

// Runs of ASCII are passed over by the block scan; only the sequences between them are decoded.
// A sequence followed by another goes on to it without a scan: in a text in a script other than
// Latin, a scan would stop at once after every character.
bool valid_utf8_sequences(std::string_view s) {
  std::size_t i = ascii_front(s);
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
    if (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
      i += ascii_front(s.substr(i));
    }
  }
  return true;
}

}  // namespace detail

bool is_valid_utf8(std::string_view s) { return detail::valid_utf8(s); }

}  // namespace quillmere
