/*
 * Decodes a server's frame header and a close frame's payload, and builds the masked control
 * frames that go back. Nothing is kept between calls: an incomplete header yields nothing, and the
 * caller must pass the same bytes again from the front once more have arrived. Broken header rules
 * come back as a FrameError, a bad close payload as nothing.
 */
#include "relay/ws_frame.hpp"

#include <algorithm>

#include "quillmere/utf8.hpp"

namespace quillmere::ws {

std::string_view message(FrameError error) {
  switch (error) {
    case FrameError::ReservedBits:
      return "WebSocket protocol error: reserved bits set";
    case FrameError::UnknownOpcode:
      return "WebSocket protocol error: unknown opcode";
    case FrameError::Masked:
      return "WebSocket protocol error: masked frame from the server";
    case FrameError::ControlTooLong:
      return "WebSocket protocol error: control frame longer than 125 bytes";
    case FrameError::ControlFragmented:
      return "WebSocket protocol error: fragmented control frame";
    case FrameError::LengthNotMinimal:
      return "WebSocket protocol error: frame length not in its shortest form";
    case FrameError::LengthTooLarge:
      break;
  }
  return "WebSocket protocol error: frame length too large";
}

std::expected<std::optional<FrameHeader>, FrameError> read_frame_header(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const std::uint8_t first = bytes[0];
  const std::uint8_t second = bytes[1];
  // These three errors show in the first two bytes, so they are reported without waiting for an
  // extended length.
  if ((first & 0x70) != 0) return std::unexpected(FrameError::ReservedBits);
  const std::uint8_t op = first & 0x0f;
  if ((op > 2 && op < 8) || op > 10) return std::unexpected(FrameError::UnknownOpcode);
  if ((second & 0x80) != 0) return std::unexpected(FrameError::Masked);

  FrameHeader header;
  header.fin = (first & 0x80) != 0;
  header.opcode = static_cast<Opcode>(op);
  const std::uint8_t length = second & 0x7f;
  if (length < 126) {
    header.payload_bytes = length;
  } else if (length == 126) {
    if (bytes.size() < 4) return std::nullopt;
    header.header_bytes = 4;
    // Big-endian: 0x01 0x00 gives 256, while 0x00 0x7d gives 125, which belongs in the seven-bit
    // field and is refused.
    header.payload_bytes = static_cast<std::uint64_t>(bytes[2]) << 8 | bytes[3];
    if (header.payload_bytes < 126) return std::unexpected(FrameError::LengthNotMinimal);
  } else {
    if (bytes.size() < 10) return std::nullopt;
    header.header_bytes = 10;
    std::uint64_t n = 0;
    for (std::size_t i = 2; i < 10; ++i) n = n << 8 | bytes[i];
    if ((n >> 63) != 0) return std::unexpected(FrameError::LengthTooLarge);
    // 65535 still fits the 16-bit form, so 65536 is the smallest length accepted here.
    if (n <= 0xffff) return std::unexpected(FrameError::LengthNotMinimal);
    header.payload_bytes = n;
  }
  if (header.is_control()) {
    // Checked on the decoded length, so a ping announcing 200 bytes is refused only once its four
    // header bytes are in.
    if (header.payload_bytes > 125) return std::unexpected(FrameError::ControlTooLong);
    if (!header.fin) return std::unexpected(FrameError::ControlFragmented);
  }
  return header;
}

namespace {

// The codes a peer may put in a close frame: those defined for use on the wire, and the ranges
// for libraries and applications.
bool is_sendable_close_code(std::uint16_t code) {
  // 1005 and 1006 stand for a missing code and a lost connection; they are reported locally and
  // must not appear in a frame.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

std::optional<CloseReason> read_close_payload(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return CloseReason{};
  if (payload.size() == 1) return std::nullopt;
  const auto code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
  if (!is_sendable_close_code(code)) return std::nullopt;
  const std::string_view reason(reinterpret_cast<const char*>(payload.data()) + 2,
                                payload.size() - 2);
  if (!is_valid_utf8(reason)) return std::nullopt;
  return CloseReason{code, reason};
}

std::string client_control_frame(Opcode opcode, std::span<const std::uint8_t> payload,
                                 std::array<std::uint8_t, 4> mask) {
  // A length of 126 would be read as the marker of a 16-bit length, so the cut at 125 keeps the
  // header at two bytes plus the mask.
  const std::size_t n = std::min<std::size_t>(payload.size(), 125);
  std::string frame;
  frame.reserve(6 + n);
  frame += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  frame += static_cast<char>(0x80 | n);
  for (const std::uint8_t b : mask) frame += static_cast<char>(b);
  // The mask repeats every four bytes: payload byte 5 is combined with mask byte 1.
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// High byte first, the order read_close_payload expects: 1000 becomes 0x03 0xe8.
std::array<std::uint8_t, 2> close_payload(std::uint16_t code) {
  return {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xff)};
}

}  // namespace quillmere::ws
