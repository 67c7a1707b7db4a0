#include "outputs/nats/in_flight.hpp"

#include <algorithm>
#include <utility>

namespace quillmere {

void InFlight::add_frame(std::int64_t seq) {
  // A relay that went back (a reset, or another relay behind the same name) may repeat a seq.
  if (!frames_.empty() && seq <= frames_.back().seq) in_order_ = false;
  frames_.push_back(Frame{.seq = seq});
}

InFlight::Message& InFlight::add_message(std::uint32_t index,
                                         std::shared_ptr<const std::string> subject,
                                         std::shared_ptr<const OutgoingEvent> event) {
  Frame& frame = frames_.back();
  ++frame.outstanding;
  ++unstored_;
  unstored_bytes_ += event ? event->json().size() : 0;
  return frame.messages.emplace_back(
      Message{.index = index, .subject = std::move(subject), .event = std::move(event)});
}

void InFlight::replace(Message& m, std::shared_ptr<const std::string> subject,
                       std::shared_ptr<const OutgoingEvent> stub) {
  if (!m.stored) {
    unstored_bytes_ -= m.event ? m.event->json().size() : 0;
    unstored_bytes_ += stub ? stub->json().size() : 0;
  }
  m.subject = std::move(subject);
  m.event = std::move(stub);
  m.stub = true;
}

InFlight::Frame* InFlight::frame_of(std::int64_t seq, std::uint32_t index) {
  const auto waits = [&](const Frame& f) {
    return f.seq == seq && std::ranges::any_of(f.messages, [&](const Message& m) {
             return m.index == index && !m.stored;
           });
  };
  if (in_order_) {
    // Answers come in publish order: the frame of the last one, or the next, most of the time.
    for (std::uint64_t at = std::max(last_answered_, popped_); at < last_answered_ + 2; ++at) {
      if (at - popped_ >= frames_.size()) break;
      if (frames_[at - popped_].seq == seq) {
        last_answered_ = at;
        return waits(frames_[at - popped_]) ? &frames_[at - popped_] : nullptr;
      }
    }
    const auto it = std::ranges::lower_bound(frames_, seq, {}, &Frame::seq);
    if (it == frames_.end() || !waits(*it)) return nullptr;
    last_answered_ = popped_ + static_cast<std::uint64_t>(it - frames_.begin());
    return &*it;
  }
  // A seq may be in flight twice: the older frame still waiting for this message takes it. The
  // stream answers in publish order, so the match is near the front.
  const auto it = std::ranges::find_if(frames_, waits);
  return it != frames_.end() ? &*it : nullptr;
}

InFlight::Message* InFlight::waiting(std::int64_t seq, std::uint32_t index) {
  Frame* frame = frame_of(seq, index);
  return frame != nullptr ? &waiting_in(*frame, index) : nullptr;
}

InFlight::Message& InFlight::waiting_in(Frame& frame, std::uint32_t index) {
  return *std::ranges::find_if(frame.messages,
                               [&](const Message& m) { return m.index == index && !m.stored; });
}

bool InFlight::store(std::int64_t seq, std::uint32_t index) {
  Frame* frame = frame_of(seq, index);
  if (frame == nullptr) return false;
  Message& message = waiting_in(*frame, index);
  message.stored = true;
  --frame->outstanding;
  --unstored_;
  unstored_bytes_ -= message.event ? message.event->json().size() : 0;
  pop_stored();
  return true;
}

void InFlight::next_in_round(std::uint32_t round, std::size_t limit, Batch& out) {
  out.clear();
  if (round != cursor_round_ || cursor_frame_ < popped_) {
    cursor_round_ = round;
    cursor_frame_ = popped_;
    cursor_message_ = 0;
  }
  // The message at the place given, or null past the last one; steps over frames' ends.
  const auto at = [&](std::uint64_t& frame, std::size_t& message) -> Message* {
    while (frame - popped_ < frames_.size()) {
      Frame& f = frames_[frame - popped_];
      if (message < f.messages.size()) return &f.messages[message];
      ++frame;
      message = 0;
    }
    return nullptr;
  };
  // A round goes out in order: what went out in it, or is stored, lies before the cursor.
  for (Message* m = at(cursor_frame_, cursor_message_);
       m != nullptr && (m->round == round || m->stored); m = at(cursor_frame_, cursor_message_)) {
    ++cursor_message_;
  }
  std::uint64_t frame = cursor_frame_;
  std::size_t message = cursor_message_;
  for (Message* m = at(frame, message); m != nullptr && out.size() < limit;
       m = at(frame, message)) {
    if (!m->stored) out.emplace_back(frames_[frame - popped_].seq, m);
    ++message;
  }
}

void InFlight::pop_stored() {
  while (!frames_.empty() && frames_.front().outstanding == 0) {
    durable_ = frames_.front().seq;
    frames_.pop_front();
    ++popped_;
  }
  if (frames_.empty()) in_order_ = true;
}

}  // namespace quillmere
