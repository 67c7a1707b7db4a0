#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "quillmere/error.hpp"
#include "quillmere/fd.hpp"

namespace quillmere {

// A cursor file holds at most this much; a larger one is not read.
inline constexpr std::size_t kMaxCursorFileBytes = 4096;

// Why a cursor file gives no cursor, and what it holds when it could be read.
struct CursorReadError {
  std::string reason;                  // e.g. "invalid digit found in string"
  std::optional<std::string> content;  // the file's bytes
};

// The resume point kept in the cursor file: no cursor when the file is missing or holds only
// white space; an error when it cannot be read, or holds anything but one non-negative number (a
// relay's seq is never negative, and the relay must not be asked for one).
std::expected<std::optional<std::int64_t>, CursorReadError> read_cursor(
    const std::filesystem::path& path);

// Replaces the cursor file with `seq` and a line feed, through a temporary file in the same
// directory (written, synced, then renamed over the file); missing parent directories are created.
// The temporary file is new, mode 0600, named "<file name>.tmp.<pid>", or "<file name>.tmp.<12
// random characters>" when that name is taken: nothing already in the directory (a link planted
// by someone else who may write there, say) is ever opened or written through. A failed write
// removes its temporary file.
Result<void> write_cursor(const std::filesystem::path& path, std::int64_t seq);

// Refuses a cursor path that is a symbolic link, before the service starts: "cursor path {path}
// is a symbolic link". Anything else, missing included, is left to reading and writing.
Result<void> check_cursor_path(const std::filesystem::path& path);

// Locks "<cursor file>.lock" (flock, exclusive) for as long as the returned descriptor stays open,
// creating missing directories as a write would: a second instance with the same cursor file
// fails with "cursor file {path} is in use by another instance". Where the lock file cannot be
// made, the cursor cannot be written either and the writes say why: the descriptor is then -1.
Result<Fd> hold_cursor_lock(const std::filesystem::path& path);

// Writes the cursor file on a thread of its own, so that a slow or full disk delays the cursor
// and never the reader of the relay. Writes run one at a time and always take the newest value
// asked for; a value replaced before its turn is skipped. Outcomes are logged and failures
// counted here.
class CursorWriter {
 public:
  // Periodic and final writes differ only in what a failure or success logs.
  enum class Kind { Periodic, Final };
  using Clock = std::chrono::steady_clock;
  // What writes the file: write_cursor, unless a test puts a disk that stalls in its place.
  using WriteFunction = std::function<Result<void>(const std::filesystem::path&, std::int64_t)>;

  // First removes the temporary files that writes cut short by a crash left beside the cursor
  // file: regular files of this user, named as write_cursor names them.
  explicit CursorWriter(std::filesystem::path cursor_path, WriteFunction write = write_cursor);
  // Finishes the write in progress and the newest waiting one, then stops the thread.
  ~CursorWriter();
  CursorWriter(const CursorWriter&) = delete;
  CursorWriter& operator=(const CursorWriter&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Asks for `seq` to be written; returns at once.
  void submit(std::int64_t seq, Kind kind);

  // Whether the latest finished write failed, so the same number is worth asking for again.
  bool last_failed() const;

  // While the latest finished write failed: when the first of the failures since the last write
  // that succeeded ended. Writes that keep failing leave it in place; a success clears it.
  std::optional<Clock::time_point> failing_since() const;

  // The newest number asked for that is not on disk: waiting, being written, or whose write
  // failed. The relay is asked to resume from it rather than from the older file (or from the
  // live head, when no write ever succeeded).
  std::optional<std::int64_t> unsettled() const;

  // Whether nothing is waiting or being written.
  bool idle() const;

  // Waits until nothing is waiting or being written, or until `deadline`; true when idle.
  bool wait_idle(std::chrono::steady_clock::time_point deadline =
                     std::chrono::steady_clock::time_point::max());

 private:
  void run();

  const std::filesystem::path path_;
  const WriteFunction write_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::pair<std::int64_t, Kind>> waiting_;  // guarded by mutex_
  std::optional<std::int64_t> writing_;                   // guarded by mutex_
  std::optional<std::int64_t> failed_;                    // guarded by mutex_
  std::optional<Clock::time_point> failing_since_;        // guarded by mutex_
  bool stopping_ = false;                                 // guarded by mutex_
  std::thread thread_;
};

class OutputGate;

// Decides, per connection, when the latest sequence number is written to the cursor file.
class CursorTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  CursorTracker(CursorWriter& writer, std::uint64_t cursor_flush_secs,
                Clock clock = std::chrono::steady_clock::now);

  // Notes the seq of a frame; false for a negative one, which is never taken as the cursor (the
  // first of a connection is logged at WARN).
  bool note_seq(std::int64_t seq);
  // The latest noted, whatever the durable outputs hold.
  std::optional<std::int64_t> noted_seq() const { return last_seq_; }
  // The number the cursor may name: the latest noted, or with a durable output, the latest that
  // output has stored along with everything before it.
  std::optional<std::int64_t> last_seq() const;

  // From now on the cursor follows what the durable outputs behind `gate` hold, not what was read.
  void follow(const OutputGate* gate) { durable_ = gate; }

  // Asks for the latest number to be written when an interval has passed since the last decision
  // and it differs from what this connection last asked for, or that write failed.
  void maybe_flush();

  // Asks for the latest number, if any, unless this connection already had it written.
  void final_flush();

 private:
  CursorWriter& writer_;
  std::chrono::nanoseconds interval_;
  Clock clock_;
  std::optional<std::int64_t> last_seq_;
  bool negative_logged_ = false;
  const OutputGate* durable_ = nullptr;
  std::optional<std::int64_t> last_flushed_;
  std::chrono::steady_clock::time_point last_flush_at_;
};

}  // namespace quillmere
