#pragma once

#include <string>
#include <string_view>

#include "quillmere/error.hpp"

namespace quillmere {

// Where a ws:// or wss:// URL points, in the pieces the connection needs.
struct UpstreamTarget {
  bool tls = false;
  std::string host;  // for resolution, SNI and certificate checks (no IPv6 brackets)
  std::string port;
  std::string host_header;  // host[:port] as written in the URL
  std::string target;       // path and query
};

// Fails for a URL that does not parse, has a scheme other than ws or wss, or has no host.
Result<UpstreamTarget> parse_upstream_target(std::string_view url);

}  // namespace quillmere
