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
    const auto it = std::ranges::lower_bound(frames_, seq, {}, &Frame::seq);
    return it != frames_.end() && waits(*it) ? &*it : nullptr;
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

std::vector<std::pair<std::int64_t, InFlight::Message*>> InFlight::next_in_round(
    std::uint32_t round, std::size_t limit) {
  // A round goes out in order, so what it has not reached is the tail after the last message
  // that went out in it: found from the back, without walking everything held.
  std::vector<std::pair<std::int64_t, Message*>> tail;
  const auto collect_tail = [&] {
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
      for (auto m = frame->messages.rbegin(); m != frame->messages.rend(); ++m) {
        if (m->round == round) return;
        if (!m->stored) tail.emplace_back(frame->seq, &*m);
      }
    }
  };
  collect_tail();
  std::ranges::reverse(tail);
  if (tail.size() > limit) tail.resize(limit);
  return tail;
}

void InFlight::pop_stored() {
  while (!frames_.empty() && frames_.front().outstanding == 0) {
    durable_ = frames_.front().seq;
    frames_.pop_front();
  }
  if (frames_.empty()) in_order_ = true;
}

}  // namespace quillmere
