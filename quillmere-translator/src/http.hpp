#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "quillmere/error.hpp"

namespace quillmere {

// Serves GET and HEAD of /metrics (the Prometheus text of the metrics registry) and /health
// (200 "ok" while the upstream connection is up, else 503) on `bind` (host:port). Completes with
// an error when the listening socket cannot be set up; otherwise serves until it is destroyed.
boost::asio::awaitable<Result<void>> serve_metrics(std::string bind);

}  // namespace quillmere
