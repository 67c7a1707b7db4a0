/*
 * Checks the functions that take network addresses apart: a bind address, the host and port of a
 * listen address or URL, a port number, the kind of a host name, and the parts of a URL. Each test
 * is a table of texts. Results with several parts are joined by '|', so that an empty part can be
 * told from a missing one.
 */
#include "net/endpoint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {
namespace {

// metrics.bind: what the listening socket is given, or the error config --check prints.
TEST(ParseBind, AcceptsHostPortAndRefusesTheRest) {
  // The error tells which half failed. With no colon there is no port to look at, so "localhost"
  // is an invalid socket address, while "[::1]" is cut at its last colon into "[:" and "1]" and
  // fails on the port. Bracketed hosts must be IP addresses; other hosts are passed on unchecked,
  // even an empty one.
  const struct {
    const char* bind;
    std::string result;  // "host|port|bracketed" or the error
  } cases[] = {
      {"127.0.0.1:9001", "127.0.0.1|9001|"},
      {"localhost:0", "localhost|0|"},
      {"[::1]:9001", "::1|9001|bracketed"},
      {"[127.0.0.1]:80", "127.0.0.1|80|bracketed"},
      {"[fe80::1%lo]:80", "fe80::1%lo|80|bracketed"},
      // Split at the last colon: an unbracketed IPv6 address, or a host with stray brackets, is a
      // name for the resolver to refuse.
      {"::1:9001", "::1|9001|"},
      {"[::1]x:80", "[::1]x|80|"},
      {":9001", "|9001|"},
      {"h:00080", "h|80|"},
      {"h:65535", "h|65535|"},
      {"h:65536", "invalid port value"},
      {"h:", "invalid port value"},
      {"h:+1", "invalid port value"},
      {"h:http", "invalid port value"},
      {"[::1]", "invalid port value"},
      {"localhost", "invalid socket address"},
      {"", "invalid socket address"},
      {"[::g]:80", "invalid socket address"},
      {"[::1]:1]:2", "invalid socket address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    const auto bind = parse_bind(c.bind);
    const std::string result = bind ? bind->host + "|" + std::to_string(bind->port) + "|" +
                                          (bind->bracketed ? "bracketed" : "")
                                    : bind.error().message();
    EXPECT_EQ(result, c.result);
  }
}

std::string shown(const std::optional<HostPort>& split) {
  if (!split) return "none";
  std::string out(split->host);
  // The '|' is written whenever a port is present, even an empty one, so "h:" shows as "h|" and
  // "h" as "h".
  if (split->port) out += "|" + std::string(*split->port);
  if (split->bracketed) out += " bracketed";
  if (split->stray_text) out += " stray";
  return out;
}

// The two splits part ways where a bracketed host is followed by more than ":port"; each keeps
// what its callers have always done.
TEST(SplitHostPort, ListenAddressesAndUrlHostsEachTheirOwnWay) {
  // A listen address is cut at its last colon, a bracketed URL host at its first closing bracket.
  // So "[::1]:1]:2" gives host "::1]:1" and port "1]:2" respectively "2" reversed: the listen
  // split has port 2, the URL split has host "::1" and port "1]:2". Ports are still raw text here,
  // and an empty host in brackets is not refused.
  const struct {
    const char* text;
    const char* listen;
    const char* url;
  } cases[] = {
      {"h:80", "h|80", "h|80"},
      {"[::1]:80", "::1|80 bracketed", "::1|80 bracketed"},
      {"h", "none", "h"},
      {"h:", "h|", "h|"},
      {"[::1]", "[:|1]", "::1 bracketed"},
      {"[::1]x:80", "[::1]x|80", "::1 bracketed stray"},
      {"[::1]:1]:2", "::1]:1|2 bracketed", "::1|1]:2 bracketed"},
      {"[::1", "[:|1", "none"},
      {"a:b:80", "a:b|80", "a:b|80"},
      {"[]:80", "|80 bracketed", "|80 bracketed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shown(split_listen_address(c.text)), c.listen);
    EXPECT_EQ(shown(split_url_host(c.text)), c.url);
  }
}

TEST(ParsePort, DigitsUpTo65535) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
    // Rows without an error of their own expect NotDigits; rows with a port ignore this field.
    // Twenty nines exceed 64 bits and must still give OutOfRange, not a wrapped number.
    PortError error = PortError::NotDigits;
  } cases[] = {
      {"0", 0},
      {"80", 80},
      {"00080", 80},
      {"65535", 65535},
      {"65536", std::nullopt, PortError::OutOfRange},
      {"99999999999999999999", std::nullopt, PortError::OutOfRange},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"8a", std::nullopt},
      {" 80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto port = parse_port(c.text);
    if (c.port) {
      EXPECT_EQ(port, *c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error(), c.error);
    }
  }
}

TEST(HostNames, AddressesOfEitherFamilyAndDnsNames) {
  const struct {
    std::string text;
    bool ipv4, ipv6, dns;
  } cases[] = {
      {"1.2.3.4", true, false, true},
      {"255.255.255.255", true, false, true},
      {"01.2.3.4", false, false, true},
      {"256.1.1.1", false, false, true},
      {"1.2.3", false, false, true},
      {"::1", false, true, false},
      {"::", false, true, false},
      {"1:2:3:4:5:6:7:8", false, true, false},
      {"1:2:3:4:5:6:7::", false, true, false},
      {"::ffff:1.2.3.4", false, true, false},
      {"::ffff:01.2.3.4", false, false, false},
      {"1::2::3", false, false, false},
      {"12345::", false, false, false},
      {"fe80::1%lo", false, false, false},
      {"localhost", false, false, true},
      {"nats-1.example.com", false, false, true},
      {"-h", false, false, false},
      {"h-", false, false, false},
      {"a..b", false, false, false},
      {"a_b", false, false, false},
      {"", false, false, false},
      {std::string(63, 'a'), false, false, true},
      {std::string(64, 'a'), false, false, false},
      {std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
           std::string(61, 'a'),
       false, false, true},
      {std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
           std::string(62, 'a'),
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_ipv4_address(c.text), c.ipv4);
    EXPECT_EQ(is_ipv6_address(c.text), c.ipv6);
    EXPECT_EQ(is_dns_name(c.text), c.dns);
  }
}

TEST(SplitUrl, SchemeAuthorityAndPath) {
  // The authority runs up to the first '/', so a '?' or '#' before it stays inside. The path keeps
  // its slash, and the scheme keeps its case. An empty authority is not refused here.
  const struct {
    const char* url;
    const char* parts;  // "scheme|authority|path" or "none"
  } cases[] = {
      {"nats://h:1", "nats|h:1|"},
      {"tls://u:p@h:1/", "tls|u:p@h:1|/"},
      {"nats://h:1?x#y", "nats|h:1?x#y|"},
      {"nats://a?b@h/x/y", "nats|a?b@h|/x/y"},
      {"nats://", "nats||"},
      {"NATS://h", "NATS|h|"},
      {"h:4222", "none"},
      {"nats:/h", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parts = split_url(c.url);
    EXPECT_EQ(parts ? std::string(parts->scheme) + "|" + std::string(parts->authority) + "|" +
                          std::string(parts->path)
                    : "none",
              c.parts);
  }
}

}  // namespace
}  // namespace quillmere
