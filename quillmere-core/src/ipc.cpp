#include "quillmere/ipc.hpp"

#include <fmt/format.h>

#include <limits>

namespace quillmere {

Result<void> check_frame_size(std::size_t length) {
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error("frame exceeds u32"));
  }
  if (length > MAX_FRAME_BYTES) {
    return std::unexpected(
        Error(fmt::format("frame {} bytes exceeds MAX_FRAME_BYTES={}", length, MAX_FRAME_BYTES)));
  }
  return {};
}

std::array<std::uint8_t, 4> frame_length_prefix(std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

}  // namespace quillmere
