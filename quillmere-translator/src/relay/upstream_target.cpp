/*
 * Splits a relay URL into the strings needed to resolve the host, connect and send the upgrade
 * request, and stops at the first of a failed parse, a foreign scheme or an empty host.
 */
#include "relay/upstream_target.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

namespace quillmere {

Result<UpstreamTarget> parse_upstream_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return std::unexpected(Error(fmt::format("invalid URL: {}", parsed.error().message())));
  const auto& u = *parsed;
  UpstreamTarget t;
  const std::string scheme = u.scheme();
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return std::unexpected(Error(fmt::format("unsupported URL scheme: {}", scheme)));
  }
  t.host = u.host_address();
  if (t.host.empty()) return std::unexpected(Error("URL has no host"));
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.target = u.encoded_target();
  // An HTTP request line needs a leading slash: "?cursor=5", from a URL without a path, becomes
  // "/?cursor=5".
  if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
  return t;
}

}  // namespace quillmere
