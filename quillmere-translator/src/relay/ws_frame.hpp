#pragma once

// The frames of a WebSocket connection as the client side reads and writes them (RFC 6455,
// section 5): the header of the relay's next frame read from the bytes at hand, the payload of a
// close frame, and the masked control frames a client sends. No I/O: the upstream reader feeds
// it the bytes it has buffered.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::ws {

enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

struct FrameHeader {
  bool fin = true;
  Opcode opcode = Opcode::Binary;
  std::size_t header_bytes = 2;     // 2, 4 or 10: a server's frames carry no mask
  std::uint64_t payload_bytes = 0;  // below 2^63

  bool is_control() const { return static_cast<std::uint8_t>(opcode) >= 8; }
};

// The ways a server's frame header breaks the protocol.
enum class FrameError : std::uint8_t {
  ReservedBits,       // an extension bit set, with no extension agreed
  UnknownOpcode,      // 3-7 or 11-15
  Masked,             // a server must not mask its frames
  ControlTooLong,     // a control frame with more than 125 bytes of payload
  ControlFragmented,  // a control frame without FIN
  LengthNotMinimal,   // a 16- or 64-bit length that fits a shorter form
  LengthTooLarge,     // a 64-bit length with the top bit set
};

// E.g. "WebSocket protocol error: masked frame from the server".
std::string_view message(FrameError error);

// The header at the front of `bytes`, nothing while more bytes are needed to complete it, or the
// way it breaks the protocol.
std::expected<std::optional<FrameHeader>, FrameError> read_frame_header(
    std::span<const std::uint8_t> bytes);

// A close frame's payload: no code when it is empty. Refused: a single byte, a code a peer must
// not send, a reason that is not UTF-8.
struct CloseReason {
  std::optional<std::uint16_t> code;
  std::string_view reason;  // a view into the payload
};
std::optional<CloseReason> read_close_payload(std::span<const std::uint8_t> payload);

// A control frame from the client: FIN set, masked with `mask`, at most 125 bytes of payload
// (longer payloads are cut there).
std::string client_control_frame(Opcode opcode, std::span<const std::uint8_t> payload,
                                 std::array<std::uint8_t, 4> mask);

// A close frame's payload for `code`, with no reason.
std::array<std::uint8_t, 2> close_payload(std::uint16_t code);

}  // namespace quillmere::ws
