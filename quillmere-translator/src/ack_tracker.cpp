#include "ack_tracker.hpp"

#include <algorithm>

namespace quillmere {

void AckTracker::add_frame(std::int64_t seq, std::uint32_t messages) {
  MutexLock lock(mutex_);
  if (messages == 0 && frames_.empty()) {
    // Nothing of it to wait for, and nothing before it.
    acknowledged_ = seq;
    return;
  }
  frames_.push_back({seq, std::vector<bool>(messages, true), messages});
  unacknowledged_ += messages;
  pop_complete();
}

void AckTracker::acknowledge(std::int64_t seq, std::uint32_t index) {
  MutexLock lock(mutex_);
  const auto it = std::lower_bound(frames_.begin(), frames_.end(), seq,
                                   [](const Frame& f, std::int64_t s) { return f.seq < s; });
  if (it == frames_.end() || it->seq != seq || index >= it->waiting.size()) return;
  if (!it->waiting[index]) return;
  it->waiting[index] = false;
  --it->outstanding;
  --unacknowledged_;
  ++acknowledgements_;
  pop_complete();
}

void AckTracker::pop_complete() {
  while (!frames_.empty() && frames_.front().outstanding == 0) {
    acknowledged_ = frames_.front().seq;
    frames_.pop_front();
  }
}

std::optional<std::int64_t> AckTracker::acknowledged_seq() const {
  MutexLock lock(mutex_);
  return acknowledged_;
}

std::size_t AckTracker::unacknowledged() const {
  MutexLock lock(mutex_);
  return unacknowledged_;
}

std::uint64_t AckTracker::acknowledgements() const {
  MutexLock lock(mutex_);
  return acknowledgements_;
}

void AckTracker::forget_in_flight() {
  MutexLock lock(mutex_);
  frames_.clear();
  unacknowledged_ = 0;
}

}  // namespace quillmere
