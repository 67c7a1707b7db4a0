#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "outputs/outgoing_event.hpp"
#include "quillmere/error.hpp"
#include "quillmere/event.hpp"

namespace quillmere {

// One frame's events as the pipeline hands them to the outputs: the decoded events, for what an
// output derives from them (a subject), and their JSON, encoded once. A null entry is an event the
// collection filter dropped. An output copies what it keeps.
struct FrameEvents {
  std::optional<std::int64_t> seq;
  std::span<const Event> events;
  std::span<const std::shared_ptr<const OutgoingEvent>> encoded;  // one per event
};

// Where the events of every frame go. Called on the relay reader's thread, and never blocks it.
class Output {
 public:
  virtual ~Output() = default;
  virtual void take(const FrameEvents& frame) = 0;
  // The reader is about to wait for the network: what was handed over quietly goes out now.
  virtual void flush() {}
  // The relay reader has ended: no frame comes any more.
  virtual void close() {}
  // What is wrong with the output now, in the words /health and /ready answer with; nothing when
  // it is well. Any thread.
  virtual std::optional<std::string_view> problem() const { return std::nullopt; }
};

// What a durable output tells the relay reader: whether it takes more now, and the newest seq
// that it holds durably along with every seq before it.
struct DurableStatus {
  bool room = false;
  std::optional<std::int64_t> durable_seq;
  std::optional<Error> failure;  // it can never work with its settings; the service stops
};

// An output that stores events and acknowledges them later. It never blocks the reader: it reports
// its status when it changes, through `changed`, which posts onto the relay reader's executor.
class DurableOutput : public Output {
 public:
  // From now on `changed` is called, from any thread, whenever `take_status` would answer
  // differently; once, until `take_status` has been called again.
  virtual void report_changes(std::function<void()> changed) = 0;
  // The status now; re-arms `changed`. The relay reader's thread.
  virtual DurableStatus take_status() = 0;
};

}  // namespace quillmere
