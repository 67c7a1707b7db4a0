#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "thread_annotations.hpp"

namespace quillmere {

// Which upstream frames a durable output has stored in full. Frames are added in upstream order
// with the number of messages published for them; acknowledgements come back from another thread,
// in any order and possibly more than once. The upstream's seq may go back or repeat. The cursor
// may name a frame only once it and every frame before it are acknowledged in full, so a restart
// never skips an unstored event.
class AckTracker {
 public:
  // A frame whose `messages` messages, numbered 0 to messages - 1, have just been published.
  void add_frame(std::int64_t seq, std::uint32_t messages) QM_EXCLUDES(mutex_);

  // Message `index` of frame `seq` is stored. One for a frame no longer tracked (acknowledged
  // already, or forgotten by `forget_in_flight`), or a repeated one, changes nothing.
  void acknowledge(std::int64_t seq, std::uint32_t index) QM_EXCLUDES(mutex_);

  // The newest frame that, with every frame before it, is stored; nothing before the first.
  std::optional<std::int64_t> acknowledged_seq() const QM_EXCLUDES(mutex_);

  // Messages published and not yet acknowledged.
  std::size_t unacknowledged() const QM_EXCLUDES(mutex_);

  // Acknowledgements taken since the start, repeats and strays left out: progress, to tell a
  // slow stream from one that stopped answering.
  std::uint64_t acknowledgements() const QM_EXCLUDES(mutex_);

  // Drops every frame in flight, after the output gave up on them; they are published again
  // when the upstream resumes from `acknowledged_seq`.
  void forget_in_flight() QM_EXCLUDES(mutex_);

 private:
  struct Frame {
    std::int64_t seq;
    std::vector<bool> waiting;  // by message index: not acknowledged yet
    std::uint32_t outstanding;
  };
  // The oldest frame of this seq still waiting for message `index`, if any.
  Frame* waiting_for(std::int64_t seq, std::uint32_t index) QM_REQUIRES(mutex_);
  void pop_complete() QM_REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::deque<Frame> frames_ QM_GUARDED_BY(mutex_);  // in upstream order
  bool in_order_ QM_GUARDED_BY(mutex_) = true;      // seq increases along frames_
  std::optional<std::int64_t> acknowledged_ QM_GUARDED_BY(mutex_);
  std::size_t unacknowledged_ QM_GUARDED_BY(mutex_) = 0;
  std::uint64_t acknowledgements_ QM_GUARDED_BY(mutex_) = 0;
};

}  // namespace quillmere
