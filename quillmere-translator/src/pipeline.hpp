#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "broadcast.hpp"
#include "cursor.hpp"
#include "quillmere/decode.hpp"

namespace quillmere::metrics {
class Counter;
}

namespace quillmere {

class AckTracker;
class NatsOutput;

// The NATS output, when one is configured: the pipeline publishes every delivered event of a
// frame with a sequence number to it, and the reader reads no further while it cannot take more.
struct NatsSink {
  NatsOutput& output;
  AckTracker& acks;
  std::string prefix;
  std::size_t max_pending;
};

// Hashes std::string and std::string_view alike, so a set of strings is searched with a view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// The collections whose commit events are delivered; empty delivers everything.
using WantedSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The receipt time of a frame: microseconds since the Unix epoch, 0 before it.
std::int64_t wall_clock_us();

// What happens to one binary upstream message: count, decode, remember the cursor, filter and
// publish. Lives as long as one connection.
class FramePipeline {
 public:
  enum class Next { Continue, EndConnection };

  // A frame whose delivered events would make more than `max_output_bytes` of JSON together is
  // refused as a whole, the way a frame that fails to decode is.
  FramePipeline(const WantedSet& wanted, EventSender& sender, CursorTracker& tracker,
                std::uint64_t max_output_bytes, NatsSink* nats_sink = nullptr)
      : wanted_(wanted),
        sender_(sender),
        tracker_(tracker),
        max_output_bytes_(max_output_bytes),
        nats_(nats_sink) {}
  // Whatever the connection's end, no published event is left unannounced.
  ~FramePipeline() { wake_subscribers(); }
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  Next handle_binary(std::span<const std::uint8_t> payload) {
    return handle_binary(payload, wall_clock_us());
  }
  // The same with the receipt time given, so tests can pin it.
  Next handle_binary(std::span<const std::uint8_t> payload, std::int64_t now_us);

  // Wakes the subscribers for the events published since the last wake-up. Events go out
  // quietly, and the reader calls this whenever it is about to wait for the network; under a
  // steady stream that never pauses, the pipeline wakes them itself every `kWakeEvery` events,
  // and once more when it goes.
  void wake_subscribers() {
    unwoken_ = 0;
    sender_.notify();
  }

  static constexpr std::size_t kWakeEvery = 256;

  NatsSink* nats() const { return nats_; }

 private:
  // Room for this many pending events is kept after a frame; a rare huge frame gives it back.
  static constexpr std::size_t kKeptPending = 4096;
  static constexpr std::size_t kKeptJsonBytes = std::size_t{1} << 20;

  bool wanted(const Event& event) const {
    return wanted_.empty() || !event.commit || wanted_.contains(event.commit->collection);
  }
  // Encodes the frame's wanted events into `pending_`, one entry per event (null for those the
  // filter drops); refuses the frame, leaving `pending_` empty, as soon as their JSON passes the
  // limit, so no more than the limit and one event is ever held. Each event is written into
  // `json_` first and then copied once into its own block of exactly its size.
  std::optional<DecodeError> encode_wanted(const DecodedFrame& frame);
  // Publishes the frame's delivered events to the NATS output; false when it refused one.
  bool publish_to_nats(const DecodedFrame& frame, std::int64_t seq);

  const WantedSet& wanted_;
  EventSender& sender_;
  CursorTracker& tracker_;
  const std::uint64_t max_output_bytes_;
  NatsSink* const nats_;
  // Its events view its buffers, which it keeps from one frame to the next.
  RelayDecoder decoder_;
  std::string json_;  // the event being encoded; kept for its capacity, up to kKeptJsonBytes
  // The events of the frame at hand, encoded and not yet published; kept between frames for its
  // capacity.
  std::vector<std::shared_ptr<const OutgoingEvent>> pending_;
  std::string subject_;  // the NATS subject of the event being published, reused
  // Series with a fixed label, looked up on first use and then reused for every frame.
  std::array<metrics::Counter*, 7> received_{};  // by FrameKind
  std::array<metrics::Counter*, 3> emitted_{};   // by EventKind
  std::size_t unwoken_ = 0;                      // events published since the last wake-up
};

}  // namespace quillmere
