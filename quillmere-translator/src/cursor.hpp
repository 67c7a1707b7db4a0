#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "quillmere/error.hpp"

namespace quillmere {

// The resume point kept in the cursor file: no cursor when the file is missing or holds only
// white space; an error (with the reason as its text) when it cannot be read or parsed.
Result<std::optional<std::int64_t>> read_cursor(const std::filesystem::path& path);

// Replaces the cursor file with `seq` and a line feed, through "cursor.tmp" in the same directory
// (written, synced, then renamed over the file); missing parent directories are created.
Result<void> write_cursor(const std::filesystem::path& path, std::int64_t seq);

// Decides, per connection, when the latest sequence number is written to the cursor file.
class CursorTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  CursorTracker(std::filesystem::path cursor_path, std::uint64_t cursor_flush_secs,
                Clock clock = std::chrono::steady_clock::now);

  void note_seq(std::int64_t seq) { last_seq_ = seq; }

  // Writes the latest number when an interval has passed since the last decision and it differs
  // from what this connection last wrote. Failures are logged; the next decision retries.
  void maybe_flush();

  // Writes the latest number, if any, unless this connection already wrote it.
  void final_flush();

 private:
  std::filesystem::path cursor_path_;
  std::chrono::nanoseconds interval_;
  Clock clock_;
  std::optional<std::int64_t> last_seq_;
  std::optional<std::int64_t> last_flushed_;
  std::chrono::steady_clock::time_point last_flush_at_;
};

}  // namespace quillmere
