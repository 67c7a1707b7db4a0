#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ack_tracker.hpp"
#include "config.hpp"
#include "quillmere/error.hpp"

namespace quillmere {

// Publishes events to a NATS stream. The client connects, and keeps reconnecting, in its
// own threads; publishing is asynchronous, and each acknowledgement is handed to the tracker, so
// the cursor follows what the stream has stored. An acknowledgement that fails marks the output
// failed: the caller stops, forgets what is in flight and resumes the relay from the cursor, and
// the stream drops what it already holds by message id.
//
// It is the process's one user of the NATS client library: its destruction tears the library
// down and waits for the library's threads, because callbacks into it may otherwise still run.
class NatsOutput {
 public:
  // Fails on settings the client refuses and on a secret missing from the environment; an
  // unreachable server is waited for.
  static Result<std::unique_ptr<NatsOutput>> start(const Nats& settings, AckTracker& tracker);
  ~NatsOutput();
  NatsOutput(const NatsOutput&) = delete;
  NatsOutput& operator=(const NatsOutput&) = delete;

  // Connected, and the stream found or created.
  bool ready() const;
  bool connected() const;
  // An acknowledgement failed since the last `forget_in_flight`.
  bool failed() const;
  // Messages published and not acknowledged.
  std::size_t pending() const;

  // Sets the connected and pending-acknowledgement gauges to what they are now.
  void update_gauges() const;

  // Publishes message `index` of frame `seq`; false when the client refused it at once, which
  // also marks the output failed.
  bool publish(const std::string& subject, std::string_view payload, std::int64_t seq,
               std::uint32_t index);

  // Gives up on every message in flight (after a failure) and clears the failure.
  void forget_in_flight();

  // Waits up to `timeout` for every message in flight to be acknowledged.
  bool wait_acknowledged(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit NatsOutput(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fails when an environment variable that `settings` names for a secret is not set, as the
// start of the output would.
Result<void> check_nats_secrets(const Nats& settings);

// "<seq>:<index>", the id by which the stream drops a message it already holds; NUL-terminated,
// formatted without allocating.
std::array<char, 40> nats_message_id(std::int64_t seq, std::uint32_t index);
// The frame and message of an id, nothing when it is not one.
std::optional<std::pair<std::int64_t, std::uint32_t>> parse_nats_message_id(std::string_view id);

}  // namespace quillmere
