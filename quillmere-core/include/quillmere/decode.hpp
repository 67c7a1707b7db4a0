#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quillmere/decode_error.hpp"
#include "quillmere/event.hpp"

namespace quillmere {

enum class FrameKind : std::uint8_t {
  Commit,
  CommitTooBig,
  Identity,
  Account,
  Sync,
  Info,
  Unknown
};

// "commit", "commit_too_big", "identity", "account", "sync", "info", "unknown".
std::string_view label(FrameKind kind);

struct DecodedFrame {
  std::optional<std::int64_t> seq;      // the body's "seq"
  std::optional<std::int64_t> time_us;  // the body's "time", in microseconds since the epoch
  FrameKind kind = FrameKind::Unknown;
  // An #info body's "name" ("OutdatedCursor", ...) when it is text; read for #info frames only.
  std::optional<std::string_view> info_name;
  // They view the frame's bytes and the decoder's buffers: valid while both are, until the
  // decoder's next call.
  std::span<const Event> events;
};

// Decodes upstream frames one after another. What one frame needs (its events, the CAR's index,
// the records' JSON, texts made while decoding) stays with the decoder for the next frame, so a
// frame costs no allocation once the buffers have grown to the usual size; a buffer that one
// frame made larger than kKeptBytes is given back at the next call, or at once by release().
// Pure: no I/O, no clock, no logging.
class RelayDecoder {
 public:
  // A buffer is kept between frames up to this size.
  static constexpr std::size_t kKeptBytes = std::size_t{256} * 1024;

  RelayDecoder();
  ~RelayDecoder();
  // Events view the decoder's buffers, which therefore stay where they are.
  RelayDecoder(const RelayDecoder&) = delete;
  RelayDecoder& operator=(const RelayDecoder&) = delete;

  // Decodes one upstream frame (a header and a body item; bytes after them are ignored). Every
  // event is stamped with `now_us`, the receipt time.
  std::expected<DecodedFrame, DecodeError> decode(std::span<const std::uint8_t> frame,
                                                  std::int64_t now_us);

  // Whether a #sync frame yields an event of kind sync; without it the frame yields none and its
  // body is not read, so a stream decodes exactly as before.
  void emit_sync_events(bool on);

  // The bytes its buffers hold, used or not, and the texts it keeps for the last frame.
  std::size_t capacity_bytes() const;

  // Forgets the last frame's events and gives back every buffer that frame left larger than
  // kKeptBytes now rather than at the next call: for a caller done with a huge frame's events,
  // as the relay may send nothing more for a long time.
  void release();

 private:
  class State;  // the buffers and the readers of the message types, private to the library
  std::unique_ptr<State> state_;
};

}  // namespace quillmere
