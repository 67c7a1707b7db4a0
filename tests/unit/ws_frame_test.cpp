/*
 * Checks the reading of WebSocket frame headers and close payloads, and the building of the
 * control frames a client sends. Header cases are tables of raw bytes whose result has three
 * outcomes: an error, a request for more bytes, or a header. The close and control tests work on
 * whole payloads and frames, byte by byte.
 */
#include "relay/ws_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using quillmere::ws::FrameError;
using quillmere::ws::Opcode;
using Bytes = std::vector<std::uint8_t>;

// Expected header fields are listed as fin, opcode, header size and payload size.
struct HeaderCase {
  const char* name;
  // Header bytes only: the announced payload is left out, so a header must be readable before its
  // payload has arrived.
  Bytes bytes;
  // The header read, or the error; neither when more bytes are needed.
  std::optional<quillmere::ws::FrameHeader> header;
  // When set, the header is not compared.
  std::optional<FrameError> error;
};

// A binary frame header announcing `length`, in the form `size_byte` selects.
Bytes length_header(std::uint8_t size_byte, std::uint64_t length, int length_bytes,
                    std::uint8_t first = 0x82) {
  // The caller must pass a byte count that fits the size byte: 2 with 0x7e, 8 with 0x7f.
  Bytes out{first, size_byte};
  // Highest byte first, so 126 in two bytes gives 82 7e 00 7e.
  for (int i = length_bytes - 1; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  return out;
}

// The length cases sit on the limits of each form: 125 is the last for 7 bits, 126 the first for
// 16, 0xffff the last for 16 and 0x10000 the first for 64. In the second byte the top bit is the
// mask flag, so 0x85 means masked with 5 bytes. The 126-byte ping uses the right length form, so
// only the limit on control frames refuses it.
TEST(WsFrame, ReadsEveryLengthFormAndRefusesWhatBreaksTheProtocol) {
  const std::vector<HeaderCase> cases = {
      {"nothing yet", {}, std::nullopt, std::nullopt},
      {"one byte", {0x82}, std::nullopt, std::nullopt},
      {"binary, 7-bit length", {0x82, 0x05}, {{true, Opcode::Binary, 2, 5}}, std::nullopt},
      {"text fragment", {0x01, 0x03}, {{false, Opcode::Text, 2, 3}}, std::nullopt},
      {"continuation, last", {0x80, 0x00}, {{true, Opcode::Continuation, 2, 0}}, std::nullopt},
      {"ping with payload", {0x89, 0x7d}, {{true, Opcode::Ping, 2, 125}}, std::nullopt},
      {"close", {0x88, 0x02}, {{true, Opcode::Close, 2, 2}}, std::nullopt},
      {"pong", {0x8a, 0x00}, {{true, Opcode::Pong, 2, 0}}, std::nullopt},
      {"16-bit length, partial", {0x82, 0x7e, 0x01}, std::nullopt, std::nullopt},
      {"16-bit length",
       length_header(0x7e, 126, 2),
       {{true, Opcode::Binary, 4, 126}},
       std::nullopt},
      {"16-bit length, largest",
       length_header(0x7e, 0xffff, 2),
       {{true, Opcode::Binary, 4, 0xffff}},
       std::nullopt},
      {"64-bit length, partial", {0x82, 0x7f, 0, 0, 0, 0, 0, 1}, std::nullopt, std::nullopt},
      {"64-bit length",
       length_header(0x7f, 0x10000, 8),
       {{true, Opcode::Binary, 10, 0x10000}},
       std::nullopt},
      {"16-bit form of a short length", length_header(0x7e, 125, 2), std::nullopt,
       FrameError::LengthNotMinimal},
      {"64-bit form of a 16-bit length", length_header(0x7f, 0xffff, 8), std::nullopt,
       FrameError::LengthNotMinimal},
      {"64-bit length with the top bit", length_header(0x7f, std::uint64_t{1} << 63, 8),
       std::nullopt, FrameError::LengthTooLarge},
      {"RSV1 (no compression was agreed)", {0xc2, 0x00}, std::nullopt, FrameError::ReservedBits},
      {"RSV3", {0x92, 0x00}, std::nullopt, FrameError::ReservedBits},
      {"opcode 3", {0x83, 0x00}, std::nullopt, FrameError::UnknownOpcode},
      {"opcode 11", {0x8b, 0x00}, std::nullopt, FrameError::UnknownOpcode},
      {"masked by the server", {0x82, 0x85, 1, 2, 3, 4}, std::nullopt, FrameError::Masked},
      {"ping of 126 bytes", length_header(0x7e, 126, 2, 0x89), std::nullopt,
       FrameError::ControlTooLong},
      {"fragmented ping", {0x09, 0x00}, std::nullopt, FrameError::ControlFragmented},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = quillmere::ws::read_frame_header(c.bytes);
    if (c.error) {
      // Must stop on failure, because error() may only be called when there is no value.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(read.has_value());
    // The outer result says whether the bytes are legal, the inner one whether the header is
    // complete. A mismatch stops here, before the inner value is dereferenced.
    ASSERT_EQ(read->has_value(), c.header.has_value());
    if (!c.header) continue;
    EXPECT_EQ((*read)->fin, c.header->fin);
    EXPECT_EQ((*read)->opcode, c.header->opcode);
    // The offset at which the payload starts: 2, 4 or 10 in these cases.
    EXPECT_EQ((*read)->header_bytes, c.header->header_bytes);
    EXPECT_EQ((*read)->payload_bytes, c.header->payload_bytes);
  }
}

// An empty payload is legal and carries no code. Otherwise two bytes give the code, high byte
// first, so 03 e8 is 1000, and the rest is the reason.
TEST(WsFrame, ReadsCloseCodesAndReasonsAndRefusesBrokenOnes) {
  const auto empty = quillmere::ws::read_close_payload({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->code);

  const Bytes bye = {0x03, 0xe8, 'b', 'y', 'e'};
  const auto read = quillmere::ws::read_close_payload(bye);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->code, 1000);
  EXPECT_EQ(read->reason, "bye");

  const Bytes refused[] = {
      {0x03},              // half a code
      {0x03, 0xed},        // 1005 is never sent
      {0x03, 0xee},        // 1006 neither
      {0x00, 0x00},        // below the defined codes
      {0x13, 0x88},        // 5000, past the application range
      {0x03, 0xe8, 0xc0},  // a reason that is not UTF-8
  };
  for (const auto& payload : refused) EXPECT_FALSE(quillmere::ws::read_close_payload(payload));
  // The lowest code of the application range, accepted without a reason.
  EXPECT_TRUE(quillmere::ws::read_close_payload(Bytes{0x0f, 0xa0}));  // 4000
}

TEST(WsFrame, ClientControlFramesAreMaskedAndBounded) {
  // Five bytes, one more than the mask, so the last one must use the first mask byte again: 0xff ^
  // 1 is 0xfe.
  const Bytes payload = {'h', 'i', '!', 0x00, 0xff};
  const auto frame = quillmere::ws::client_control_frame(Opcode::Pong, payload, {1, 2, 3, 4});
  // Guards the indexing below: two header bytes and four mask bytes come before the payload.
  ASSERT_EQ(frame.size(), 6 + payload.size());
  EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x8a);
  EXPECT_EQ(static_cast<std::uint8_t>(frame[1]), 0x80 | payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The mask is taken from the frame itself, as a receiver would take it.
    const auto mask = static_cast<std::uint8_t>(frame[2 + i % 4]);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[6 + i]) ^ mask, payload[i]);
  }

  // A control frame may carry at most 125 bytes, so the builder cuts the payload, and the length
  // byte must state the cut size.
  const Bytes long_payload(300, 'x');
  const auto cut = quillmere::ws::client_control_frame(Opcode::Ping, long_payload, {0, 0, 0, 0});
  EXPECT_EQ(cut.size(), 6u + 125u);
  EXPECT_EQ(static_cast<std::uint8_t>(cut[1]), 0x80 | 125);

  const auto close = quillmere::ws::client_control_frame(
      Opcode::Close, quillmere::ws::close_payload(1009), {0, 0, 0, 0});
  // 1009 is 0x03f1, sent high byte first. The length 8 is given because the expected bytes contain
  // NULs.
  EXPECT_EQ(close, std::string("\x88\x82\0\0\0\0\x03\xf1", 8));
}

}  // namespace
