#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "outputs/outgoing_event.hpp"

namespace quillmere {

// The stream output's messages that the stream has not stored yet, in the relay's order, and what
// that means for the cursor. Frames are added in the order the relay sent them; acknowledgements
// come in any order and possibly more than once; the relay's seq may go back or repeat. The cursor
// may name a frame only once it and every frame before it are stored, so a restart never skips an
// unstored event. Not thread-safe: its owner guards it.
class InFlight {
 public:
  struct Message {
    std::uint32_t index = 0;                     // the event's place in its frame
    std::shared_ptr<const std::string> subject;  // shared by the messages of one collection
    std::shared_ptr<const OutgoingEvent> event;
    std::uint32_t round = 0;  // the round of publishing it last went out in; 0: not yet
    bool stub = false;        // stands in for an event the stream refused
    bool stored = false;
  };
  struct Frame {
    std::int64_t seq = 0;
    std::vector<Message> messages;  // by index; filtered events are not here
    std::size_t outstanding = 0;
  };

  // A frame whose messages are added next, then `end_frame`; one with none is stored at once.
  void add_frame(std::int64_t seq);
  // A message of the frame added last.
  Message& add_message(std::uint32_t index, std::shared_ptr<const std::string> subject,
                       std::shared_ptr<const OutgoingEvent> event);
  void end_frame() { pop_stored(); }
  // Puts a stub in the place of a message's event.
  void replace(Message& m, std::shared_ptr<const std::string> subject,
               std::shared_ptr<const OutgoingEvent> stub);

  // The oldest message `index` of a frame `seq` that is still waiting, if any.
  Message* waiting(std::int64_t seq, std::uint32_t index);
  // Marks that message stored; false when no such message waits (a repeat or a stray).
  bool store(std::int64_t seq, std::uint32_t index);

  // The newest frame that, with every frame before it, is stored; nothing before the first.
  std::optional<std::int64_t> durable_seq() const { return durable_; }
  std::size_t unstored() const { return unstored_; }
  std::size_t unstored_bytes() const { return unstored_bytes_; }

  // Up to `limit` messages, in order, that are not stored and come after the last one that went
  // out in `round`: what a round of publishing takes next, since a round goes out in order. They
  // replace what `out` held, and stay valid until a message is stored.
  using Batch = std::vector<std::pair<std::int64_t, Message*>>;
  void next_in_round(std::uint32_t round, std::size_t limit, Batch& out);

 private:
  Frame* frame_of(std::int64_t seq, std::uint32_t index);
  static Message& waiting_in(Frame& frame, std::uint32_t index);
  void pop_stored();

  std::deque<Frame> frames_;         // in the relay's order
  std::uint64_t popped_ = 0;         // frames stored and gone from the front, since the start
  std::uint64_t last_answered_ = 0;  // the frame of the last answer, counted as popped_ counts
  // Where the round goes on: a frame, counted as popped_ counts, and a message in it. Kept so
  // that a batch costs its own size, not a walk over everything held.
  std::uint32_t cursor_round_ = 0;
  std::uint64_t cursor_frame_ = 0;
  std::size_t cursor_message_ = 0;
  bool in_order_ = true;  // seq increases along frames_
  std::optional<std::int64_t> durable_;
  std::size_t unstored_ = 0;
  std::size_t unstored_bytes_ = 0;
};

}  // namespace quillmere
