#include "relay/relay_signals.hpp"

#include <fmt/format.h>

#include "ops/log.hpp"
#include "ops/metrics.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kTarget = "quillmere_translator::upstream";

void count_gap(std::string_view reason) { metrics::upstream_gaps().with(reason).increment(); }

}  // namespace

void RelaySignals::connecting(std::optional<std::int64_t> cursor) {
  cursor_ = cursor;
  // A resume asks for what follows the cursor, so a replay of what came after it last time is
  // no step back. From the live stream there is nothing to compare the first seq with.
  previous_ = cursor;
  first_seq_ = true;
  outdated_ = false;
  error_frame_end_ = false;
}

void RelaySignals::error_frame(std::string_view error) {
  error_frame_end_ = true;
  if (error != "FutureCursor") return;
  cursor_refused_.store(true, std::memory_order_relaxed);
  if (!cursor_) {
    QM_LOG(log::Level::Error, kTarget, "relay refuses the cursor",
           log::display("path", cursor_path_.native()));
    return;
  }
  QM_LOG(log::Level::Error, kTarget, "relay refuses the cursor", log::i64("cursor", *cursor_),
         log::display("path", cursor_path_.native()),
         log::str("hint", fmt::format("the relay does not know seq {}; if this cursor file "
                                      "belongs to another relay, remove it to start from the "
                                      "live stream",
                                      *cursor_)));
}

void RelaySignals::frame(std::optional<std::string_view> info_name,
                         std::optional<std::int64_t> seq) {
  // Read first: the health endpoint's thread reads the flag, and a store on every frame would
  // take its cache line away each time.
  if (cursor_refused_.load(std::memory_order_relaxed)) {
    cursor_refused_.store(false, std::memory_order_relaxed);
  }
  if (info_name == "OutdatedCursor" && !outdated_) {
    outdated_ = true;
    count_gap("outdated_cursor");
    QM_LOG(log::Level::Warn, kTarget, "relay cursor outdated, events were missed",
           log::display("cursor", cursor_ ? std::to_string(*cursor_) : std::string("None")));
  }
  if (seq) this->seq(*seq);
}

void RelaySignals::seq(std::int64_t seq) {
  const bool first = std::exchange(first_seq_, false);
  if (first && outdated_) {
    QM_LOG(log::Level::Warn, kTarget, "first seq after an outdated cursor",
           log::display("cursor", cursor_ ? std::to_string(*cursor_) : std::string("None")),
           log::i64("seq", seq));
  }
  if (previous_ && seq <= *previous_) {
    count_gap("seq_backwards");
    QM_LOG_LIMITED(log::Level::Warn, kTarget, "upstream seq went backwards",
                   log::i64("previous", *previous_), log::i64("seq", seq));
  } else if (first && cursor_ && !outdated_ &&
             static_cast<std::uint64_t>(seq) - static_cast<std::uint64_t>(*cursor_) >
                 seq_jump_threshold_) {
    // seq > cursor >= 0 here, so the difference is exact.
    count_gap("seq_jump");
    QM_LOG(log::Level::Warn, kTarget, "upstream seq jumped far past the cursor",
           log::i64("cursor", *cursor_), log::i64("seq", seq),
           log::u64("threshold", seq_jump_threshold_));
  }
  previous_ = seq;
}

}  // namespace quillmere
