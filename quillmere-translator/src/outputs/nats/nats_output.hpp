#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "outputs/output.hpp"
#include "quillmere/error.hpp"

namespace quillmere {

// Publishes events to a NATS stream through the client library's asynchronous stream
// publishing, and keeps every event until the stream has stored it. A failure belongs to this
// output: after a lost connection, a publish that failed or timed out, or a new stream leader, it
// publishes again, in their original order, the events it holds (bounded by `max_pending`), and
// has no room meanwhile, which pauses the relay reader. An event the stream can never take
// (larger than the server's max_payload, refused by the stream's limits) is counted, logged, and
// replaced by a small stub under "<prefix>.rejected", so stream readers see the gap.
//
// It is the process's one user of the NATS client library: its destruction tears the library
// down and waits for the library's threads, because callbacks into it may otherwise still run.
class NatsOutput final : public DurableOutput {
 public:
  // Fails on settings the client refuses and on a secret missing from the environment; an
  // unreachable server is waited for.
  static Result<std::unique_ptr<NatsOutput>> start(const Nats& settings);
  ~NatsOutput() override;
  NatsOutput(const NatsOutput&) = delete;
  NatsOutput& operator=(const NatsOutput&) = delete;

  void take(const FrameEvents& frame) override;
  // The reader is about to wait: what it queued goes out now.
  void flush() override;
  // "nats disconnected", "nats stream not ready" or "nats not acknowledging".
  std::optional<std::string_view> problem() const override;
  void report_changes(std::function<void()> changed) override;
  DurableStatus take_status() override;

  // Sets the connected, pending-acknowledgement and stall gauges to what they are now.
  void update_gauges() const;

  struct Impl;

 private:
  explicit NatsOutput(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fails when an environment variable that `settings` names for a secret is not set, as the
// start of the output would.
Result<void> check_nats_secrets(const Nats& settings);

// For --check: fails when the stream exists and would refuse the service's messages. Says why
// nothing was checked when the server cannot be reached within `timeout`.
Result<std::optional<std::string>> check_nats_stream(const Nats& settings,
                                                     std::chrono::milliseconds timeout);

}  // namespace quillmere
