/*
 * Cuts host, port and URL texts into pieces and checks their form, without allocating until a bind
 * address is complete. The split functions return views into the caller's text, so that text must
 * outlive them; they judge only the punctuation and leave the content to the port, address and
 * name checks. parse_bind chains the two stages for a listen address and returns an owned copy of
 * the host.
 */
#include "net/endpoint.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace quillmere {
namespace {

constexpr std::size_t kMaxDnsName = 253;
constexpr std::size_t kMaxDnsLabel = 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<HostPort> split_listen_address(std::string_view text) {
  // The last colon is taken, so "::1:9001" gives host "::1" and port "9001", while a bare "::1"
  // gives host ":" and port "1".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out{.host = text.substr(0, colon), .port = text.substr(colon + 1)};
  // The size test keeps front() and back() off an empty host, which ":9001" produces.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
    out.bracketed = true;
  }
  return out;
}

std::optional<HostPort> split_url_host(std::string_view text) {
  HostPort out;
  std::string_view after;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    after = text.substr(close + 1);
    out.stray_text = !after.empty() && !after.starts_with(':');
    // The port stays unset here: "[::1]x:80" yields host "::1" and stray_text, and the ":80" is
    // not looked at.
    if (out.stray_text) return out;
  } else {
    const std::size_t colon = text.rfind(':');
    out.host = text.substr(0, colon);
    if (colon != std::string_view::npos) after = text.substr(colon);
  }
  // `after` is empty or starts with the colon, so "host:" yields a port that is present but empty,
  // which parse_port refuses as NotDigits.
  if (!after.empty()) out.port = after.substr(1);
  return out;
}

std::expected<std::uint16_t, PortError> parse_port(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) {
    return std::unexpected(PortError::NotDigits);
  }
  std::uint32_t number = 0;
  for (const char c : text) {
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value at or below 65535 * 10 + 9 = 655359, so a digit
    // string of any length cannot overflow 32 bits.
    if (number > 65535) return std::unexpected(PortError::OutOfRange);
  }
  return static_cast<std::uint16_t>(number);
}

bool is_ipv4_address(std::string_view text) {
  return boost::urls::parse_ipv4_address(text).has_value();
}

bool is_ipv6_address(std::string_view text) {
  return boost::urls::parse_ipv6_address(text).has_value();
}

bool is_dns_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxDnsName) return false;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > kMaxDnsLabel || label.front() == '-' ||
        label.back() == '-') {
      return false;
    }
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    // After a trailing dot nothing is left, and the next round refuses the empty label: "a." is
    // not accepted.
    text.remove_prefix(dot + 1);
  }
}

std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t slash = rest.find('/');
  return UrlParts{
      .scheme = url.substr(0, scheme_end),
      .authority = rest.substr(0, slash),
      .path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash)};
}

Result<BindAddress> parse_bind(std::string_view bind) {
  const auto split = split_listen_address(bind);
  if (!split) return std::unexpected(Error("invalid socket address"));
  // The dereference relies on split_listen_address setting a port whenever it returns a value.
  const auto port = parse_port(*split->port);
  if (!port) return std::unexpected(Error("invalid port value"));
  if (split->bracketed) {
    // Read as the listening socket reads it, which takes a zone ("[fe80::1%eth0]") and IPv4 too.
    boost::system::error_code parse_error;
    boost::asio::ip::make_address(std::string(split->host), parse_error);
    if (parse_error) return std::unexpected(Error("invalid socket address"));
  }
  // A host without brackets is passed on unchecked, even when empty, and port 0 is let through.
  return BindAddress{std::string(split->host), *port, split->bracketed};
}

}  // namespace quillmere
