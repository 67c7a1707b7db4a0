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

namespace quillmere {

// What the upstream task is given at start; copied from the [translator] table.
struct UpstreamSettings {
  std::string upstream_url;
  std::string cursor_path;
  std::vector<std::string> wanted_collections;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
};

// The upstream task: keeps one subscription alive for as long as the process runs. Never returns.
boost::asio::awaitable<void> run_upstream(UpstreamSettings settings, EventSender sender);

// The subscription URL of one attempt: the base, then "?" or "&" and "cursor=N" when resuming.
std::string build_upstream_url(std::string_view base, std::optional<std::int64_t> cursor);

// The reconnect delay after a wait of `delay_ms`: doubled (saturating) up to the maximum, back to
// the minimum when the connection before the wait ended cleanly.
std::uint64_t next_backoff(std::uint64_t delay_ms, std::uint64_t min_ms, std::uint64_t max_ms,
                           bool ended_cleanly);

// One connection from opening to end: ok for a clean end, an error for a failed open or read.
boost::asio::awaitable<Result<void>> run_connection(std::string url, std::string cursor_path,
                                                    const WantedSet& wanted, EventSender& sender,
                                                    std::uint64_t cursor_flush_secs);

}  // namespace quillmere
