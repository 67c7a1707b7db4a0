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

#include "base/text_hash.hpp"
#include "outputs/output.hpp"
#include "relay/cursor.hpp"
#include "quillmere/decode.hpp"

namespace quillmere::metrics {
class Counter;
}

namespace quillmere {

class RelaySignals;

// The collections whose commit events are delivered; empty delivers everything.
using WantedSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The receipt time of a frame: microseconds since the Unix epoch, 0 before it.
std::int64_t wall_clock_us();

// What happens to one binary upstream message: count, decode, remember the cursor, filter, encode
// once and hand the events to every output. Lives as long as one connection.
class FramePipeline {
 public:
  enum class Next { Continue, EndConnection };

  // A frame whose delivered events would make more than `max_output_bytes` of JSON together is
  // refused as a whole, the way a frame that fails to decode is. The outputs outlive the pipeline,
  // and so do `signals`, which hear of error frames, #info names and seqs, when given.
  FramePipeline(const WantedSet& wanted, std::span<Output* const> outputs, CursorTracker& tracker,
                std::uint64_t max_output_bytes, RelaySignals* signals = nullptr)
      : wanted_(wanted),
        outputs_(outputs),
        tracker_(tracker),
        max_output_bytes_(max_output_bytes),
        signals_(signals) {}

  // #sync frames yield events of kind sync (off: none, as the stream always decoded).
  void emit_sync_events(bool on) { decoder_.emit_sync_events(on); }
  // Whatever the connection's end, nothing handed over is left unannounced.
  ~FramePipeline() { flush_outputs(); }
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  Next handle_binary(std::span<const std::uint8_t> payload) {
    return handle_binary(payload, wall_clock_us());
  }
  // The same with the receipt time given, so tests can pin it.
  Next handle_binary(std::span<const std::uint8_t> payload, std::int64_t now_us) {
    const Next next = take_frame(payload, now_us);
    give_back_after_huge_frame();
    return next;
  }

  // A frame that needed more of the decoder's space than this gives it back, and the process
  // gives the memory back to the system, as soon as the frame's events are handed on.
  static constexpr std::size_t kDecoderSpaceBound = std::size_t{32} << 20;
  // What the decoder holds between frames.
  std::size_t decoder_bytes() const { return decoder_.capacity_bytes(); }

  // The reader is about to wait for the network: every output sends what it holds quietly.
  void flush_outputs() {
    for (Output* output : outputs_) output->flush();
  }

 private:
  // Room for this many pending events is kept after a frame; a rare huge frame gives it back.
  static constexpr std::size_t kKeptPending = 4096;
  static constexpr std::size_t kKeptJsonBytes = std::size_t{1} << 20;

  Next take_frame(std::span<const std::uint8_t> payload, std::int64_t now_us);
  // Once after a frame past kDecoderSpaceBound, never for a usual one: the decoder's buffers go
  // now, not at the next frame, which may be long in coming; and the pages that the frame's many
  // small allocations left free go back to the system, which the allocator would keep otherwise.
  void give_back_after_huge_frame();

  bool wanted(const Event& event) const {
    return wanted_.empty() || !event.commit || wanted_.contains(event.commit->collection);
  }
  // Encodes the frame's wanted events into `pending_`, one entry per event (null for those the
  // filter drops); refuses the frame, leaving `pending_` empty, as soon as their JSON passes the
  // limit, so no more than the limit and one event is ever held. Each event is written into
  // `json_` first and then copied once into its own block of exactly its size.
  std::optional<DecodeError> encode_wanted(const DecodedFrame& frame);
  // Counts the frame's events, delivered and filtered.
  void count_events(const DecodedFrame& frame);

  const WantedSet& wanted_;
  const std::span<Output* const> outputs_;
  CursorTracker& tracker_;
  const std::uint64_t max_output_bytes_;
  RelaySignals* const signals_;
  // Its events view its buffers, which it keeps from one frame to the next.
  RelayDecoder decoder_;
  std::string json_;  // the event being encoded; kept for its capacity, up to kKeptJsonBytes
  // The events of the frame at hand, encoded; kept between frames for its capacity.
  std::vector<std::shared_ptr<const OutgoingEvent>> pending_;
  // Series with a fixed label, looked up on first use and then reused for every frame.
  std::array<metrics::Counter*, 7> received_{};  // by FrameKind
  std::array<metrics::Counter*, 4> emitted_{};   // by EventKind
};

}  // namespace quillmere
