#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

// Reads the messages of one subject of a NATS stream in stream order, each once, over plain NATS
// requests and subscriptions. An ephemeral push consumer delivers them to a fresh inbox; when a
// delivery goes missing (a gap in the consumer's sequence, a slow subscription, heartbeats that
// stop, a reconnection) the consumer is replaced by one that starts after the last message read.
class OrderedConsumer {
 public:
  // Where the first consumer starts.
  struct Start {
    std::uint64_t seq = 0;                // a stream sequence, when > 0
    std::optional<std::int64_t> time_ns;  // else what was stored since then
  };
  // Why opening failed: the server's description, or else the library's status.
  struct Failure {
    natsStatus status = NATS_ERR;
    std::string description;
  };

  // `reconnected` is set by the connection's reconnection handler; it must outlive the consumer.
  static std::expected<OrderedConsumer, Failure> open(natsConnection* connection,
                                                      const std::string& subject,
                                                      const std::string& stream, Start start,
                                                      std::atomic<bool>* reconnected);

  OrderedConsumer(OrderedConsumer&& other) noexcept;
  OrderedConsumer& operator=(OrderedConsumer&&) = delete;
  OrderedConsumer(const OrderedConsumer&) = delete;
  OrderedConsumer& operator=(const OrderedConsumer&) = delete;
  ~OrderedConsumer();

  // The next message of the stream, waiting up to `timeout` (NATS_TIMEOUT after that). Any other
  // status than NATS_OK and NATS_TIMEOUT means the connection is gone for good.
  natsStatus next(natsMsg** msg, std::chrono::milliseconds timeout);

 private:
  OrderedConsumer(natsConnection* connection, std::string subject, std::string stream, Start start,
                  std::atomic<bool>* reconnected);
  // A new consumer on a new inbox, starting after the last message read (or at `start_`).
  std::expected<void, Failure> start_consumer();
  // Handles a status message of the consumer (heartbeat, flow control); whether it was one.
  bool handle_status(natsMsg* msg);

  natsConnection* connection_;
  std::string subject_;
  std::string stream_;
  Start start_;
  std::atomic<bool>* reconnected_;
  natsSubscription* sub_ = nullptr;
  std::uint64_t last_stream_seq_ = 0;    // of the last message returned
  std::uint64_t last_consumer_seq_ = 0;  // of the current consumer's last delivery
  std::chrono::steady_clock::time_point last_heard_;
  bool replace_ = false;
  std::chrono::steady_clock::time_point next_attempt_{};
};
