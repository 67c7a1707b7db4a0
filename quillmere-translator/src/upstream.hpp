#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broadcast.hpp"
#include "pipeline.hpp"
#include "quillmere/error.hpp"
#include "stop_signal.hpp"

namespace quillmere {

// What the upstream task is given at start; copied from the [translator] table.
struct UpstreamSettings {
  std::string upstream_url;
  std::string cursor_path;
  std::vector<std::string> wanted_collections;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
  std::uint64_t connect_timeout_secs = 10;  // TCP, TLS and the upgrade together
  std::uint64_t idle_timeout_secs = 60;     // no complete message or control frame for this long
  std::uint64_t max_message_bytes = 16 << 20;
  std::uint64_t max_frame_output_bytes = 64 << 20;  // JSON the events of one frame may make
  NatsSink* nats_sink = nullptr;                    // the NATS output, when configured
};

// What one connection is given by the loop.
struct ConnectionSettings {
  std::string url;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t connect_timeout_secs = 10;
  std::uint64_t idle_timeout_secs = 60;
  std::uint64_t max_message_bytes = 16 << 20;
  std::uint64_t max_frame_output_bytes = 64 << 20;
  NatsSink* nats_sink = nullptr;
};

// The upstream task: keeps one subscription alive until `stop` is requested. It then stops reading
// at the next wait, asks `writer` for the cursor of the last frame it published, and returns.
boost::asio::awaitable<void> run_upstream(UpstreamSettings settings, EventSender sender,
                                          CursorWriter& writer, StopSignal stop);

// The subscription URL of one attempt: the base, then "?" or "&" and "cursor=N" when resuming.
std::string build_upstream_url(std::string_view base, std::optional<std::int64_t> cursor);

// The reconnect delay after a wait of `delay_ms`: doubled (saturating) up to the maximum, back to
// the minimum when the connection before the wait ended cleanly.
std::uint64_t next_backoff(std::uint64_t delay_ms, std::uint64_t min_ms, std::uint64_t max_ms,
                           bool ended_cleanly);

// One connection from opening to end: ok for a clean end (and for a stop), an error for a failed
// or timed-out open, a failed read or a silent relay. An error end writes no cursor; `unflushed`
// then holds the connection's last sequence number, which a stop still writes.
boost::asio::awaitable<Result<void>> run_connection(const ConnectionSettings& settings,
                                                    const WantedSet& wanted, EventSender& sender,
                                                    CursorWriter& writer, const StopSignal& stop,
                                                    std::optional<std::int64_t>& unflushed);

}  // namespace quillmere
