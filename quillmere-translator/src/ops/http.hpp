#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/error.hpp"

namespace quillmere {

// What /health asks besides the upstream connection; called on the endpoint's thread.
struct HealthChecks {
  // False while cursor writes have been failing for too long: 503 "cursor not persisted".
  std::function<bool()> cursor_persisted = [] { return true; };
  // What is wrong with an output now ("nats disconnected", ...), for /health and /ready.
  std::function<std::optional<std::string_view>()> output_problem = [] {
    return std::optional<std::string_view>();
  };
  // What the relay's answers say is wrong ("relay refuses the cursor"), for /health and /ready.
  std::function<std::optional<std::string_view>()> relay_problem = [] {
    return std::optional<std::string_view>();
  };
  // Brings the gauges that are read rather than kept up to date before /metrics answers.
  std::function<void()> before_scrape = [] {};
};

// Serves GET and HEAD of /metrics (the Prometheus text of the metrics registry), /health
// (200 "ok" while the outputs are well, the upstream connection is up and the cursor is written,
// else 503 naming the first thing wrong) and /ready (the same, less the cursor) on `bind` (host:port). Completes with an error when the listening socket cannot be set up;
// otherwise calls `on_listening` once it listens, and serves until it is destroyed.
boost::asio::awaitable<Result<void>> serve_metrics(std::string bind, HealthChecks health = {},
                                                   std::function<void()> on_listening = {});

}  // namespace quillmere
