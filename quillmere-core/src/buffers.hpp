#pragma once

#include <cstddef>

namespace quillmere::detail {

// Empties `buffer` (a vector or a string), giving its memory back when it holds more than
// `kept_bytes`; swapped, not assigned, since a moved-in empty one may leave the buffer in place.
template <class Buffer>
void clear_keeping(Buffer& buffer, std::size_t kept_bytes) {
  buffer.clear();
  if (buffer.capacity() * sizeof(typename Buffer::value_type) > kept_bytes) Buffer().swap(buffer);
}

}  // namespace quillmere::detail
