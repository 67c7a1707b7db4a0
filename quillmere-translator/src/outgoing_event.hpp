#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere/event.hpp"

namespace quillmere {

// An event on its way to the subscribers. Its JSON is written once, by the first subscriber that
// sends it, and the others send the same bytes: with many subscribers the encoding would
// otherwise be most of the service's work.
class OutgoingEvent {
 public:
  explicit OutgoingEvent(Event event) : event_(std::move(event)) {}

  const Event& event() const { return event_; }

  // The event as JSON; safe to call from any thread.
  std::string_view json() const {
    std::call_once(encoded_, [this] { append_event(json_, event_); });
    return json_;
  }

 private:
  Event event_;
  mutable std::once_flag encoded_;
  mutable std::string json_;
};

}  // namespace quillmere
