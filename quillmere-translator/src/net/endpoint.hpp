#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/error.hpp"

namespace quillmere {

// Host and port texts as the service and the tools take them: "host:port" listen addresses and
// the "scheme://host[:port]" of server URLs. What each caller accepts beyond these pieces (which
// hosts, whether a port is required) stays with it.

// A host and its port, as written.
struct HostPort {
  std::string_view host;                 // without the brackets of "[...]"
  std::optional<std::string_view> port;  // after the colon; nothing when no colon follows the host
  bool bracketed = false;
  // Only with a bracketed host in a URL: something other than ":port" follows the ']'.
  bool stray_text = false;
};

// A listen address, "host:port": split at the last colon, then brackets around the host removed.
// Nothing without a colon. The host may be anything, an IPv6 address without brackets included.
std::optional<HostPort> split_listen_address(std::string_view text);

// The "host[:port]" of a URL: a host starting with '[' runs to the first ']', any other to the last
// colon. Nothing when the '[' is never closed.
std::optional<HostPort> split_url_host(std::string_view text);

// A port: decimal digits only (leading zeros allowed) of a value up to 65535; 0 is the caller's
// to refuse.
enum class PortError { NotDigits, OutOfRange };
std::expected<std::uint16_t, PortError> parse_port(std::string_view text);

// A dotted-quad IPv4 address (no leading zeros); an IPv6 address, without brackets or zone.
bool is_ipv4_address(std::string_view text);
bool is_ipv6_address(std::string_view text);
// A DNS name: letters, digits and inner hyphens, in dot-separated labels of 1 to 63 bytes, at most
// 253 bytes in all.
bool is_dns_name(std::string_view text);

// "scheme://authority[/path]": the authority runs to the first '/'; query and fragment are not
// split off. Nothing without "://".
struct UrlParts {
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;  // from the '/' on; empty when there is none
};
std::optional<UrlParts> split_url(std::string_view url);

// The host (brackets removed) and port of a `bind` value, checked as far as that goes without
// a name lookup; errors read "invalid socket address" or "invalid port value".
struct BindAddress {
  std::string host;
  std::uint16_t port = 0;
  bool bracketed = false;  // "[::1]:9001": the host must be an IP address
};
Result<BindAddress> parse_bind(std::string_view bind);

}  // namespace quillmere
