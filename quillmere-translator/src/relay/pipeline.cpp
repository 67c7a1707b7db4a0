/*
 * Takes one upstream message at a time from raw bytes to the outputs: decode, encode the wanted
 * events, note the sequence number, hand over, count. The encoded list runs parallel to the
 * frame's events, with null for a filtered one, and both the hand-over and the counting rely on
 * that pairing. The decoded events view the decoder's buffers, so they must be finished with
 * before the next decode or before those buffers are released.
 */
#include "relay/pipeline.hpp"

#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ops/log.hpp"
#include "ops/metrics.hpp"
#include "quillmere/decode.hpp"
#include "relay/relay_signals.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kTarget = "quillmere_translator::upstream";

// The label under which an event is counted before the collection filter.
std::string_view collection_label(const Event& event) {
  switch (event.kind) {
    case EventKind::Commit:
      return event.commit ? event.commit->collection : "<kind:commit_no_body>";
    case EventKind::Identity:
      return "<kind:identity>";
    case EventKind::Account:
      return "<kind:account>";
    case EventKind::Sync:
      return "<kind:sync>";
  }
  return "<kind:commit_no_body>";
}

// The child of `family` for the fixed label of `kind`, remembered in `cache`.
template <std::size_t N, class Kind>
metrics::Counter& counter(std::array<metrics::Counter*, N>& cache, metrics::CounterFamily& family,
                          Kind kind, std::string_view label) {
  // The enum value is the index, so each kind must be below N. The slot is null until first use,
  // which makes the lookup by label happen once per pipeline.
  metrics::Counter*& slot = cache[static_cast<std::size_t>(kind)];
  if (!slot) slot = &family.with(label);
  return *slot;
}

}  // namespace

std::int64_t wall_clock_us() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return us < 0 ? 0 : us;
}

std::optional<DecodeError> FramePipeline::encode_wanted(const DecodedFrame& frame) {
  pending_.clear();
  std::uint64_t total = 0;
  for (const Event& event : frame.events) {
    // A null entry marks an event the filter drops, so publishing need not ask the filter again.
    if (!wanted(event)) {
      pending_.emplace_back();
      continue;
    }
    json_.clear();
    append_event(json_, event);
    total += json_.size();
    // Tested before the copy, so the event that passes the limit never gets a block of its own.
    // With a limit of 100, events of 60 and 40 bytes pass; 60 and 50 make 110 and refuse the whole
    // frame, the first event included.
    if (total <= max_output_bytes_) {
      pending_.push_back(OutgoingEvent::make(json_, find_route(json_, event)));
    }
    // Clearing would keep the capacity; swapping with an empty string frees it. It comes before
    // the refusal below so that a refused event gives its space back too.
    if (json_.capacity() > kKeptJsonBytes) std::string().swap(json_);  // a rare huge event
    if (total > max_output_bytes_) {
      pending_.clear();
      return DecodeError::FrameOutputTooLarge{max_output_bytes_};
    }
  }
  return std::nullopt;
}

// Must run after the frame has been handled, because releasing the decoder invalidates the views
// its events hold.
void FramePipeline::give_back_after_huge_frame() {
  if (decoder_.capacity_bytes() <= kDecoderSpaceBound) return;
  decoder_.release();
  ::malloc_trim(0);
}

FramePipeline::Next FramePipeline::take_frame(std::span<const std::uint8_t> payload,
                                              std::int64_t now_us) {
  metrics::upstream_bytes_received().add(payload.size());

  auto decoded = decoder_.decode(payload, now_us);
  // Encoded in full before anything is counted or published: a frame goes out whole or not at
  // all, and one refused for its size is a bad frame like any other.
  if (decoded) {
    // A refusal replaces the decoded frame with an error, so both kinds of failure share the
    // branch below and neither moves the cursor.
    if (auto refused = encode_wanted(*decoded)) decoded = std::unexpected(std::move(*refused));
  }
  if (!decoded) {
    const DecodeError& error = decoded.error();
    metrics::parse_errors().with(error.class_label()).increment();
    // Only an error frame sent by the upstream ends the connection; any other bad frame is counted
    // and skipped.
    if (const auto* upstream = std::get_if<DecodeError::UpstreamError>(&error.variant())) {
      QM_LOG(log::Level::Warn, kTarget, "upstream #error frame \u2014 aborting connection",
             log::display("error", upstream->error), log::display("message", upstream->message));
      if (signals_) signals_->error_frame(upstream->error);
      return Next::EndConnection;
    }
    QM_LOG(log::Level::Debug, kTarget, "parse error", log::display("err", error.text()));
    return Next::Continue;
  }

  const DecodedFrame& frame = *decoded;
  counter(received_, metrics::events_received(), frame.kind, label(frame.kind)).increment();
  if (frame.kind == FrameKind::CommitTooBig) {
    QM_LOG_LIMITED(log::Level::Warn, kTarget, "upstream sent tooBig commit; dropping");
    metrics::events_dropped().with("too_big").increment();
  }
  if (signals_) signals_->frame(frame.info_name, frame.seq);
  // A negative number is turned down by the tracker and leaves the gauge as it was.
  if (frame.seq && tracker_.note_seq(*frame.seq)) metrics::cursor_seq().set(*frame.seq);
  if (frame.time_us) {
    // Whole seconds, truncated toward zero: 2,900,000 microseconds of lag shows as 2.
    metrics::upstream_lag_seconds().set((now_us - *frame.time_us) / 1'000'000);
  }

  for (Output* output : outputs_) {
    output->take(FrameEvents{.seq = frame.seq, .events = frame.events, .encoded = pending_});
  }
  // Has to precede the clear, as the null entries tell which events were filtered.
  count_events(frame);
  pending_.clear();
  if (pending_.capacity() > kKeptPending)
    std::vector<std::shared_ptr<const OutgoingEvent>>().swap(pending_);
  return Next::Continue;
}

void FramePipeline::count_events(const DecodedFrame& frame) {
  auto outgoing = pending_.begin();
  for (const Event& event : frame.events) {
    metrics::upstream_events().with(collection_label(event)).increment();
    // The iterator advances for delivered and filtered events alike, which keeps it in step with
    // the loop. A null entry implies a commit body, since the filter lets events without one
    // through, so the dereference below holds.
    if (!*outgoing++) {
      metrics::events_filtered().with(event.commit->collection).increment();
      continue;
    }
    counter(emitted_, metrics::events_emitted(), event.kind, to_string(event.kind)).increment();
  }
}

}  // namespace quillmere
