#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>

#include "broadcast.hpp"
#include "cursor.hpp"

namespace quillmere::metrics {
class Counter;
}

namespace quillmere {

// The collections whose commit events are delivered; empty delivers everything.
using WantedSet = std::unordered_set<std::string>;

// The receipt time of a frame: microseconds since the Unix epoch, 0 before it.
std::int64_t wall_clock_us();

// What happens to one binary upstream message: count, decode, remember the cursor, filter and
// publish. Lives as long as one connection.
class FramePipeline {
 public:
  enum class Next { Continue, EndConnection };

  FramePipeline(const WantedSet& wanted, EventSender& sender, CursorTracker& tracker)
      : wanted_(wanted), sender_(sender), tracker_(tracker) {}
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

 private:
  const WantedSet& wanted_;
  EventSender& sender_;
  CursorTracker& tracker_;
  // Series with a fixed label, looked up on first use and then reused for every frame.
  std::array<metrics::Counter*, 7> received_{};  // by FrameKind
  std::array<metrics::Counter*, 3> emitted_{};   // by EventKind
  std::size_t unwoken_ = 0;                      // events published since the last wake-up
};

}  // namespace quillmere
