#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere {

// What the relay says about the stream as a whole, beyond single frames: that it refuses the
// cursor, that events were missed, that its numbering jumped or went back. Kept across
// connections, so a gap across a reconnect is seen too. Only reports: nothing is dropped,
// reordered or held back because of it, and the cursor follows the relay as it always does.
// Every call but cursor_refused() comes from the upstream thread.
class RelaySignals {
 public:
  // A first seq more than `seq_jump_threshold` past the cursor a connection resumed from counts
  // as a jump. `cursor_path` is named when the relay refuses the cursor.
  RelaySignals(std::uint64_t seq_jump_threshold, std::filesystem::path cursor_path)
      : seq_jump_threshold_(seq_jump_threshold), cursor_path_(std::move(cursor_path)) {}

  // A connection is being opened, resuming after `cursor` (none: from the live stream).
  void connecting(std::optional<std::int64_t> cursor);

  // The relay answered with an error frame named `error`. FutureCursor means it does not know
  // the cursor: that is logged once per connection with what to do about it.
  void error_frame(std::string_view error);
  // Whether the connection just ended was ended by an error frame; asked once per connection.
  bool take_error_frame_end() { return std::exchange(error_frame_end_, false); }

  // A frame decoded: the #info `info_name` when it is one, and the frame's seq when it has one.
  void frame(std::optional<std::string_view> info_name, std::optional<std::int64_t> seq);

  // While true /health says so: the relay refused the cursor, and no connection since has
  // delivered a frame. Read from any thread.
  bool cursor_refused() const { return cursor_refused_.load(std::memory_order_relaxed); }

 private:
  void seq(std::int64_t seq);

  const std::uint64_t seq_jump_threshold_;
  const std::filesystem::path cursor_path_;
  std::optional<std::int64_t> cursor_;    // the one this connection resumed from
  std::optional<std::int64_t> previous_;  // the last seq seen, or the cursor resumed from
  bool first_seq_ = true;                 // no seq yet on this connection
  bool outdated_ = false;                 // this connection's cursor was outdated
  bool error_frame_end_ = false;
  std::atomic<bool> cursor_refused_{false};
};

}  // namespace quillmere
