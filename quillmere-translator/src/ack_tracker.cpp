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
  // A relay that went back (a reset, or another relay behind the same name) may repeat a seq.
  if (!frames_.empty() && seq <= frames_.back().seq) in_order_ = false;
  frames_.push_back({seq, std::vector<bool>(messages, true), messages});
  unacknowledged_ += messages;
  pop_complete();
}

void AckTracker::acknowledge(std::int64_t seq, std::uint32_t index) {
  MutexLock lock(mutex_);
  Frame* frame = waiting_for(seq, index);
  if (frame == nullptr) return;
  frame->waiting[index] = false;
  --frame->outstanding;
  --unacknowledged_;
  ++acknowledgements_;
  pop_complete();
}

AckTracker::Frame* AckTracker::waiting_for(std::int64_t seq, std::uint32_t index) {
  const auto waits = [&](const Frame& f) {
    return f.seq == seq && index < f.waiting.size() && f.waiting[index];
  };
  if (in_order_) {
    const auto it = std::lower_bound(frames_.begin(), frames_.end(), seq,
                                     [](const Frame& f, std::int64_t s) { return f.seq < s; });
    return it != frames_.end() && waits(*it) ? &*it : nullptr;
  }
  // A seq may be in flight twice: the older frame still waiting for this message takes it. The
  // stream answers in publish order, so the match is near the front.
  const auto it = std::find_if(frames_.begin(), frames_.end(), waits);
  return it != frames_.end() ? &*it : nullptr;
}

void AckTracker::pop_complete() {
  while (!frames_.empty() && frames_.front().outstanding == 0) {
    acknowledged_ = frames_.front().seq;
    frames_.pop_front();
  }
  if (frames_.empty()) in_order_ = true;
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
  in_order_ = true;
  unacknowledged_ = 0;
}

}  // namespace quillmere
