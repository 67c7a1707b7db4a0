/*
 * Frames payloads for a byte stream as a four-byte little-endian length followed by the payload.
 * append_frame writes that form, and FrameDecoder takes it apart again: feed collects bytes in
 * whatever pieces they arrive, and next is then called until it returns nullopt or an error.
 */
#include "quillmere/ipc.hpp"

#include <fmt/format.h>

#include <limits>

namespace quillmere {

Result<void> check_frame_size(std::size_t length) {
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error("frame exceeds u32"));
  }
  if (length > kMaxFrameBytes) {
    return std::unexpected(
        Error(fmt::format("frame {} bytes exceeds MAX_FRAME_BYTES={}", length, kMaxFrameBytes)));
  }
  return {};
}

std::array<std::uint8_t, 4> frame_length_prefix(std::size_t length) {
  // The cast drops higher bits, so the length must have passed check_frame_size first; 300 becomes
  // 2C 01 00 00.
  const auto n = static_cast<std::uint32_t>(length);
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

Result<void> append_frame(std::string& batch, std::string_view payload) {
  if (auto fits = check_frame_size(payload.size()); !fits) return fits;
  const auto prefix = frame_length_prefix(payload.size());
  batch.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  batch.append(payload);
  return {};
}

// Changes the buffer that views from next() point into, so they must be used up before this call.
void FrameDecoder::feed(std::string_view bytes) {
  // Whole frames already handed out are dropped before the buffer grows.
  buffer_.erase(0, taken_);
  taken_ = 0;
  buffer_.append(bytes);
}

Result<std::optional<std::string_view>> FrameDecoder::next() {
  if (buffered() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + taken_);
  const std::uint32_t length = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                               std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  if (length > max_length_) {
    return std::unexpected(
        Error(fmt::format("frame of {} bytes exceeds the limit of {}", length, max_length_)));
  }
  // Nothing is taken until the whole payload is here, so a later call reads the same prefix again.
  if (buffered() - 4 < length) return std::nullopt;
  const std::string_view payload(buffer_.data() + taken_ + 4, length);
  taken_ += 4 + std::size_t{length};
  consumed_ += 4 + std::size_t{length};
  return payload;
}

}  // namespace quillmere
