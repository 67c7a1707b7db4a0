#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/error.hpp"

namespace quillmere {

// An IPC frame: a 4-byte little-endian payload length, then the payload.

// The largest payload one IPC frame may carry.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{4} * 1024 * 1024;

// Refuses a payload that cannot be framed, before any byte is written.
Result<void> check_frame_size(std::size_t length);

// The 4-byte little-endian length prefix of a frame.
std::array<std::uint8_t, 4> frame_length_prefix(std::size_t length);

// Appends `payload` to `batch` as one frame, unless it is too large for a frame.
Result<void> append_frame(std::string& batch, std::string_view payload);

// Takes frames out of a byte stream that arrives in pieces of any size.
class FrameDecoder {
 public:
  // A length prefix above `max_length` is an error.
  explicit FrameDecoder(std::size_t max_length = kMaxFrameBytes) : max_length_(max_length) {}

  // Adds bytes after those fed before; payloads handed out earlier become invalid.
  void feed(std::string_view bytes);

  // The payload of the next complete frame, nothing until one is complete. A length over the
  // limit fails, and keeps failing: the stream cannot be resynchronised.
  Result<std::optional<std::string_view>> next();

  // Bytes fed but not yet taken as whole frames: a partial frame, when the stream ends here.
  std::size_t buffered() const { return buffer_.size() - taken_; }
  // Bytes taken as whole frames since the start of the stream.
  std::size_t consumed() const { return consumed_; }

 private:
  std::string buffer_;
  std::size_t taken_ = 0;  // of buffer_, already handed out
  std::size_t consumed_ = 0;
  std::size_t max_length_;
};

}  // namespace quillmere
