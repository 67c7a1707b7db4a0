#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quillmere/event.hpp"

namespace quillmere {

// An event on its way to the subscribers: its JSON, written once by the publisher and shared by
// every subscriber. Encoding per subscriber would make the encoding most of the service's work,
// and the decoded event is freed on the thread that built it.
class OutgoingEvent {
 public:
  explicit OutgoingEvent(const Event& event) {
    // Encoded into a buffer that keeps its capacity, then copied once at its exact size.
    thread_local std::string scratch;
    scratch.clear();
    append_event(scratch, event);
    json_ = scratch;
    if (scratch.capacity() > kKeptScratchBytes) std::string().swap(scratch);  // a rare huge event
  }

  std::string_view json() const { return json_; }

  // What keeping this event costs, for the channel's byte bound.
  std::size_t held_bytes() const { return sizeof(*this) + json_.capacity(); }

 private:
  static constexpr std::size_t kKeptScratchBytes = 1 << 20;

  std::string json_;
};

}  // namespace quillmere
