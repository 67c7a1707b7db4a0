/*
 * Speaks the NATS client protocol straight over a non-blocking socket, plain or TLS, to publish
 * messages and match each answer to its message. Connecting opens the socket, reads the server's
 * INFO, starts TLS if asked, then sends CONNECT, one SUB for the replies and a PING, all under one
 * deadline. After that `add` only appends to the outgoing buffer, `flush` writes what the socket
 * takes, and `read` parses incoming bytes and passes each answer to a callback. A message's
 * sequence and index are written into its reply subject, so no table of outstanding messages is
 * needed here. Nothing is locked, so calls on one publisher must not overlap.
 */
#include "outputs/nats/nats_publisher.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "quillmere/json.hpp"
#include "quillmere/json_fields.hpp"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

// The server's answers are small; a line or a message longer than this is not one.
constexpr std::size_t kMaxLine = std::size_t{64} << 10;
// Compared with the total size on a message line, headers included, before its body is awaited, so
// `in` never grows to fit a larger claim.
constexpr std::size_t kMaxAnswer = 1 << 20;
// Read at a time; answers wait in the socket between reads.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;
// A .creds file holds a JWT and a seed: a few kilobytes.
constexpr std::size_t kMaxCredentialsBytes = std::size_t{64} << 10;
// A wait is cut in slices this long, so a stop is seen.
constexpr int kPollSliceMs = 100;

struct Address {
  std::string host;  // without the brackets of an IPv6 address
  // Stays when the URL names no port.
  std::string port = "4222";
  std::string user;
  std::string password;
};

// host, port and user info of a server URL; the URL was checked when the configuration loaded.
Address parse_url(std::string_view url) {
  Address a;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  if (const auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  // The last '@' ends the user info, so a password may itself hold an '@'. The first ':' ends the
  // user name, so a password may hold a ':' too.
  if (const auto at = url.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = url.substr(0, at);
    const auto colon = info.find(':');
    a.user = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) a.password = std::string(info.substr(colon + 1));
    url.remove_prefix(at + 1);
  }
  // An IPv6 host has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:4333" gives host "::1" and port "4333".
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    a.host = std::string(url.substr(1, close - 1));
    url.remove_prefix(close + 1);
    if (url.starts_with(':')) a.port = std::string(url.substr(1));
    return a;
  }
  const auto colon = url.rfind(':');
  a.host = std::string(url.substr(0, colon));
  if (colon != std::string_view::npos) a.port = std::string(url.substr(colon + 1));
  return a;
}

// Takes the oldest queued error and drops the rest. SSL_get_error also looks at this thread's
// queue, so an entry left behind could make a later, harmless result look like a failure.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS failed";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// Base64 with the URL alphabet and no padding, as NATS wants a signature.
std::string base64_raw_url(const unsigned char* data, int size) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes but does
  // not count. A 64-byte signature needs 88 + 1; the resize leaves 88, and dropping two '=' leaves
  // 86.
  std::string out(static_cast<std::size_t>(4 * ((size + 2) / 3)) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The text between a "-----BEGIN <what>-----" line and the next "---" line of a .creds file.
std::optional<std::string> creds_block(std::string_view text, std::string_view what) {
  const auto begin = text.find(fmt::format("BEGIN {}", what));
  if (begin == std::string_view::npos) return std::nullopt;
  auto start = text.find('\n', begin);
  if (start == std::string_view::npos) return std::nullopt;
  // Searched from the end of the BEGIN line, because that line's own closing dashes would match
  // first.
  const auto end = text.find("---", start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view inner = text.substr(start + 1, end - start - 1);
  // Blank lines and a carriage return around the text must go: the JWT is sent and the seed is
  // signed with exactly as returned here.
  while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.front()))) {
    inner.remove_prefix(1);
  }
  while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back()))) {
    inner.remove_suffix(1);
  }
  return std::string(inner);
}

// Takes the whole text or nothing: an empty text, a trailing character as in "12x", or a number
// beyond 64 bits gives nullopt.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// `value` in decimal, written into `buf`.
template <class T>
std::string_view decimal(std::array<char, 24>& buf, T value) {
  // 24 characters hold any 64-bit integer, which needs at most 20 with its sign. The view points
  // into `buf`, so it must be used before `buf` is written again.
  const char* end = std::to_chars(buf.data(), buf.data() + buf.size(), value).ptr;
  return {buf.data(), static_cast<std::size_t>(end - buf.data())};
}

// The space-separated words of a protocol line.
std::size_t split_words(std::string_view line, std::array<std::string_view, 6>& words) {
  // Stops after six words, as many as the longest line read here has (HMSG with a reply subject).
  // The words are views into `line`.
  std::size_t n = 0;
  while (!line.empty() && n < words.size()) {
    const auto space = line.find(' ');
    // A space at the front means an empty word, which is skipped, so several spaces in a row count
    // as one.
    if (space != 0) words[n++] = line.substr(0, space);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return n;
}

}  // namespace

// Holds the connection and both byte buffers. It is used for one connection only: nothing here
// resets it for a second.
struct NatsPublisher::Impl {
  explicit Impl(const PublisherSettings& s) : settings(s) {}
  ~Impl() {
    // `ssl` goes before the socket it reads from: the members, and with them the descriptor, are
    // destroyed after this body has run.
    if (ssl != nullptr) SSL_free(ssl);
    if (context != nullptr) SSL_CTX_free(context);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Connects within the settings' timeout, unless `stop` says to give up first.
  Result<void> connect(const std::function<bool()>& stop) {
    // One deadline for every wait that follows, not a fresh timeout for each step.
    deadline = Clock::now() + settings.timeout;
    should_stop = &stop;
    const Address address = parse_url(settings.url);
    if (auto made = open_socket(address); !made) return made;
    // The server speaks first, in plain text even when TLS follows.
    auto info = read_line();
    if (!info) return std::unexpected(std::move(info).error());
    if (!info->starts_with("INFO ")) {
      return std::unexpected(Error(fmt::format("not a NATS server: {}", info->substr(0, 80))));
    }
    const std::string info_json = info->substr(5);
    // Gives `max_payload` its first value from the server; later INFO lines may change it.
    take_info(info_json);
    // A server may offer TLS without insisting on it. The settings decide: TLS wanted but not
    // offered fails, and TLS demanded but not configured fails, both before any credentials are
    // sent.
    const bool tls_offered = json_true(json_member(info_json, "tls_required")) ||
                             json_true(json_member(info_json, "tls_available"));
    const bool tls_demanded = json_true(json_member(info_json, "tls_required"));
    if (settings.require_tls && !tls_offered) {
      return std::unexpected(Error("secure connection required, the server does not offer TLS"));
    }
    if (!settings.require_tls && tls_demanded) {
      return std::unexpected(Error("the server requires TLS, and the configuration has none"));
    }
    if (settings.require_tls) {
      if (auto secured = start_tls(address.host); !secured) return secured;
    }
    // CONNECT must come first. The subscription must exist before the first publish, or its answer
    // would have nowhere to go. `reply_prefix` ends in a dot, so adding '>' subscribes to every
    // subject below it.
    out = connect_text(info_json, address);
    out += "SUB ";
    out += reply_prefix;
    out += "> 1\r\nPING\r\n";
    // Done when the server answers the ping: a refusal comes before it.
    for (;;) {
      if (auto written = write_waiting(); !written) return written;
      auto line = read_line();
      if (!line) return std::unexpected(std::move(line).error());
      if (*line == "PONG") break;
      if (line->starts_with("-ERR")) return std::unexpected(Error(server_error(*line)));
      // Only queued here; the write at the top of the next round sends it.
      if (*line == "PING") out += "PONG\r\n";
      if (line->starts_with("INFO ")) take_info(line->substr(5));
    }
    // It points at the caller's function, which need not outlive this call.
    should_stop = nullptr;
    return {};
  }

  // Tries the resolved addresses in order and keeps the first that connects. They share the
  // deadline, and when none connects the error tells only why the last one failed.
  Result<void> open_socket(const Address& address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int e = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
        e != 0) {
      return std::unexpected(
          Error(fmt::format("cannot resolve {}: {}", address.host, gai_strerror(e))));
    }
    // Frees the list on every way out.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
    std::string failure = "no address";
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      // Non-blocking from the start, since `raw_read` and `flush` count on EAGAIN to learn that
      // the socket has nothing or is full. The `::` is needed because the member `socket` hides
      // the function.
      Fd made(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (made.get() < 0) {
        failure = std::system_category().message(errno);
        continue;
      }
      if (::connect(made.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
        failure = std::system_category().message(errno);
        continue;
      }
      if (!wait_for(made.get(), POLLOUT)) {
        failure = "timed out";
        continue;
      }
      // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(made.get(), SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        failure = std::system_category().message(error);
        continue;
      }
      // Small messages go out at once instead of waiting for the peer to acknowledge earlier ones.
      const int one = 1;
      ::setsockopt(made.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The descriptor passes from `made` to the member, so it stays open when `made` is
      // destroyed.
      socket.emplace(made.release());
      return {};
    }
    return std::unexpected(
        Error(fmt::format("connect to {}:{}: {}", address.host, address.port, failure)));
  }

  // Waits until `fd` is ready for `events`, the deadline passes or a stop comes.
  bool wait_for(int fd, short events) const {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Less than a millisecond left rounds down to 0 and counts as passed. The stop is asked
      // before each slice: with 250 ms left the waits are 100, 100 and about 50 ms.
      if (left.count() <= 0 || (should_stop != nullptr && (*should_stop)())) return false;
      pollfd p{.fd = fd, .events = events, .revents = 0};
      const int n =
          ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kPollSliceMs)));
      // An error or hangup also counts as ready, since poll reports those unasked; the caller's
      // next socket call then finds it.
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  // Runs on the connected socket after the plain-text INFO. The certificate must chain to the
  // configured CA file, or to the system's trust when none is set, and must match `host`.
  Result<void> start_tls(const std::string& host) {
    context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return std::unexpected(Error(openssl_error_text()));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const int loaded = settings.tls_ca_file ? SSL_CTX_load_verify_locations(
                                                  context, settings.tls_ca_file->c_str(), nullptr)
                                            : SSL_CTX_set_default_verify_paths(context);
    if (loaded != 1) {
      return std::unexpected(Error(fmt::format("TLS trust: {}", openssl_error_text())));
    }
    ssl = SSL_new(context);
    if (ssl == nullptr) return std::unexpected(Error(openssl_error_text()));
    // `flush` offers all that waits and moves on by what was taken, hence partial writes. `add`
    // may reallocate `out` between two tries of the same bytes, hence the moving buffer.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_fd(ssl, socket->get());
    // The certificate must name the server: by its address when it is given as one.
    in6_addr ip{};
    const bool is_ip = ::inet_pton(AF_INET, host.c_str(), &ip) == 1 ||
                       ::inet_pton(AF_INET6, host.c_str(), &ip) == 1;
    X509_VERIFY_PARAM* verify = SSL_get0_param(ssl);
    // The server name extension carries host names only, so it is sent just for a name.
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(verify, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    for (;;) {
      const int r = SSL_connect(ssl);
      if (r == 1) return {};
      const int e = SSL_get_error(ssl, r);
      // The handshake needs several rounds on a non-blocking socket; OpenSSL says which direction
      // to wait for. Any other result ends it.
      short events = 0;
      if (e == SSL_ERROR_WANT_READ) events = POLLIN;
      if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      if (events == 0) {
        // A certificate that was turned down has its own reason, which says more than the general
        // error queue.
        const long verified = SSL_get_verify_result(ssl);
        return std::unexpected(Error(
            verified != X509_V_OK ? fmt::format("TLS: {}", X509_verify_cert_error_string(verified))
                                  : fmt::format("TLS: {}", openssl_error_text())));
      }
      if (!wait_for(socket->get(), events)) return std::unexpected(Error("TLS: timed out"));
    }
  }

  // CONNECT with the credentials the settings name, and a signature of the server's nonce when
  // they come from a .creds file.
  std::string connect_text(const std::string& info_json, const Address& address) {
    // With "verbose" false the server sends no +OK for each line. "headers" is needed for HPUB,
    // and "no_responders" brings a 503 at once when nobody listens on the subject, instead of
    // silence.
    std::string text = R"(CONNECT {"verbose":false,"pedantic":false,"tls_required":)";
    text += settings.require_tls ? "true" : "false";
    text += R"(,"lang":"C++","version":"1","protocol":1,"headers":true,"no_responders":true)";
    text += R"(,"echo":false,"name":)";
    append_json_string(text, settings.name);
    const auto field = [&](std::string_view key, std::string_view value) {
      text += ",\"";
      text += key;
      text += "\":";
      append_json_string(text, value);
    };
    // User and password come from the same place, so a user in the settings is never paired with
    // the URL's password.
    const std::string& user = settings.user.empty() ? address.user : settings.user;
    const std::string& password = settings.user.empty() ? address.password : settings.password;
    // A token in the settings wins. A user in the URL without a password is taken as a token,
    // while a user in the settings without one is still sent as a user with an empty password.
    if (!settings.token.empty()) {
      field("auth_token", settings.token);
    } else if (!user.empty() && password.empty() && settings.user.empty()) {
      field("auth_token", user);  // nats://token@host
    } else if (!user.empty()) {
      field("user", user);
      field("pass", password);
    }
    if (!jwt.empty()) {
      field("jwt", jwt);
      // The signature proves possession of the seed, which itself is never sent. Without a nonce
      // in INFO, or when signing fails, the JWT goes out without "sig" and the server decides.
      const auto nonce = json_string(json_member(info_json, "nonce"));
      unsigned char* signature = nullptr;
      int size = 0;
      if (nonce && nats_Sign(seed.c_str(), nonce->c_str(), &signature, &size) == NATS_OK) {
        field("sig", base64_raw_url(signature, size));
        std::free(signature);  // NOLINT(cppcoreguidelines-no-malloc): the library's malloc
      }
    }
    text += "}\r\n";
    return text;
  }

  // A limit that is missing or not positive leaves the earlier one in place.
  void take_info(std::string_view info_json) {
    if (const auto limit = json_integer(json_member(info_json, "max_payload"));
        limit && *limit > 0) {
      max_payload = *limit;
    }
  }

  // `line` must start with "-ERR", whose four characters are cut off. "-ERR 'Authorization
  // Violation'" gives the text without its quotes.
  std::string server_error(std::string_view line) const {
    line.remove_prefix(4);
    while (line.starts_with(' ')) line.remove_prefix(1);
    if (line.size() >= 2 && line.front() == '\'' && line.back() == '\'') {
      line = line.substr(1, line.size() - 2);
    }
    return fmt::format("the server refused the connection: {}", line);
  }

  // One line of the server's, while connecting.
  Result<std::string> read_line() {
    for (;;) {
      // What follows the line stays in `in`, so bytes that came along with the PONG are still
      // there for `parse`.
      if (const auto eol = in.find("\r\n", in_at); eol != std::string::npos) {
        std::string line = in.substr(in_at, eol - in_at);
        in_at = eol + 2;
        return line;
      }
      if (in.size() - in_at > kMaxLine)
        return std::unexpected(Error("the server's line is too long"));
      const auto got = raw_read();
      if (!got) return std::unexpected(std::move(got).error());
      if (*got) continue;
      // A TLS read may first have to write, and waiting for input alone would then last until the
      // deadline.
      if (!wait_for(socket->get(), ssl_wants_write ? POLLOUT : POLLIN)) {
        return std::unexpected(Error("no answer from the server in time"));
      }
    }
  }

  // Writes `out` whole, waiting for the socket, while connecting.
  Result<void> write_waiting() {
    for (;;) {
      auto written = flush();
      if (!written || out_at == out.size()) return written;
      if (!wait_for(socket->get(), POLLOUT)) return std::unexpected(Error("write timed out"));
    }
  }

  // Reads once into `in`; true when bytes came, false when the socket has none now.
  Result<bool> raw_read() {
    // Space is reclaimed only here, between reads. It invalidates every view into `in`, so `parse`
    // and `hand_over` must be done with theirs before the next read.
    if (in_at > 0 && in_at == in.size()) {
      in.clear();
      in_at = 0;
    } else if (in_at > kReadChunk) {
      in.erase(0, in_at);
      in_at = 0;
    }
    // Read into a buffer of its own and appended: growing `in` first would clear every byte.
    ssize_t n = 0;
    ssl_wants_write = false;
    if (ssl != nullptr) {
      const int r = SSL_read(ssl, chunk.data(), static_cast<int>(kReadChunk));
      if (r <= 0) {
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) return false;
        if (e == SSL_ERROR_WANT_WRITE) {
          ssl_wants_write = true;
          return false;
        }
        if (e == SSL_ERROR_ZERO_RETURN)
          return std::unexpected(Error("the server closed the connection"));
        return std::unexpected(Error(fmt::format("TLS read: {}", openssl_error_text())));
      }
      n = r;
    } else {
      n = ::recv(socket->get(), chunk.data(), kReadChunk, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        return std::unexpected(
            Error(fmt::format("read: {}", std::system_category().message(errno))));
      }
      // Zero bytes from recv is the peer's orderly close, not an empty socket.
      if (n == 0) {
        return std::unexpected(Error("the server closed the connection"));
      }
    }
    in.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }

  // Writes as much as the socket takes now and never waits. Success may therefore leave bytes in
  // `out`, from `out_at` on.
  Result<void> flush() {
    while (out_at < out.size()) {
      const char* data = out.data() + out_at;
      const std::size_t size = out.size() - out_at;
      ssize_t n = 0;
      if (ssl != nullptr) {
        // SSL_write takes an int, so a very large buffer is offered at most 1 GiB at a time; the
        // loop offers the rest.
        const int r = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (r <= 0) {
          const int e = SSL_get_error(ssl, r);
          if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) break;
          return std::unexpected(Error(fmt::format("TLS write: {}", openssl_error_text())));
        }
        n = r;
      } else {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process; so it comes back as an error.
        n = ::send(socket->get(), data, size, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
          return std::unexpected(
              Error(fmt::format("write: {}", std::system_category().message(errno))));
        }
      }
      out_at += static_cast<std::size_t>(n);
    }
    if (out_at == out.size()) {
      out.clear();
      // `out` and `out_at` must change together. The sent part of a partly written buffer is cut
      // only when it exceeds both 1 MiB and half the buffer, so fewer bytes move than are dropped:
      // at 3 MiB sent of 4, 1 MiB moves; at 2 of 5, nothing does.
      out_at = 0;
    } else if (out_at > (std::size_t{1} << 20) && out_at * 2 > out.size()) {
      out.erase(0, out_at);
      out_at = 0;
    }
    return {};
  }

  // Queues one message; nothing is sent before `flush`. `subject` goes into the protocol line as
  // it is, so it must hold no space or line break.
  void add(std::string_view subject, std::int64_t seq, std::uint32_t index, std::string_view json) {
    std::array<char, 24> seq_buf{};
    std::array<char, 24> index_buf{};
    std::array<char, 24> size_buf{};
    const std::string_view seq_text = decimal(seq_buf, seq);
    const std::string_view index_text = decimal(index_buf, index);
    out_headers.clear();
    // The id depends only on sequence and index, so an event published again carries the same id,
    // and the stream can drop the repeat within its duplicate window.
    out_headers += "NATS/1.0\r\nNats-Msg-Id: ";
    out_headers += seq_text;
    out_headers += ':';
    out_headers += index_text;
    out_headers += "\r\nQuillmere-Seq: ";
    out_headers += seq_text;
    out_headers += "\r\n\r\n";
    // HPUB gives the size of the headers, then of headers and body together. Sequence 7, index 2
    // and a 10-byte body make 48 bytes of headers, so the line ends in "7.2 48 58".
    out += "HPUB ";
    out += subject;
    out += ' ';
    out += reply_prefix;
    out += seq_text;
    out += '.';
    out += index_text;
    out += ' ';
    out += decimal(size_buf, out_headers.size());
    out += ' ';
    out += decimal(size_buf, out_headers.size() + json.size());
    out += "\r\n";
    out += out_headers;
    out += json;
    out += "\r\n";
  }

  Result<void> read(const std::function<void(const PublishAnswer&)>& answer) {
    // Until the socket has nothing more: TLS may hold bytes that no poll would announce.
    for (;;) {
      // When the socket is empty `parse` still runs once, which hands over answers left in `in`
      // from connecting.
      auto got = raw_read();
      if (!got) return std::unexpected(std::move(got).error());
      if (auto parsed = parse(answer); !parsed) return parsed;
      if (!*got) break;
    }
    // A PONG to a ping, or what a TLS read asked to be written.
    return flush();
  }

  // Hands over every whole answer in `in`.
  Result<void> parse(const std::function<void(const PublishAnswer&)>& answer) {
    for (;;) {
      // `in_at` moves only past whole lines and whole messages. When one is cut short it stays,
      // and the same line is parsed again once more bytes are in.
      const auto eol = in.find("\r\n", in_at);
      if (eol == std::string::npos) {
        if (in.size() - in_at > kMaxLine)
          return std::unexpected(Error("the server's line is too long"));
        return {};
      }
      const std::string_view line(in.data() + in_at, eol - in_at);
      std::array<std::string_view, 6> words{};
      const std::size_t n = split_words(line, words);
      if (n >= 4 && (words[0] == "MSG" || words[0] == "HMSG")) {
        // MSG subject sid [reply] size; HMSG subject sid [reply] header-size size.
        const bool headers = words[0] == "HMSG";
        // Sizes are counted from the end of the line, because the reply subject in the middle may
        // be absent. In "MSG _INBOX.x.7.2 1 27" the size is the fourth word.
        const auto size = parse_i64(words[n - 1]);
        const auto header_size = headers ? parse_i64(words[n - 2]) : std::optional<std::int64_t>(0);
        if (!size || !header_size || *size < *header_size || *header_size < 0 ||
            static_cast<std::size_t>(*size) > kMaxAnswer) {
          return std::unexpected(
              Error(fmt::format("bad message line from the server: {}", line.substr(0, 80))));
        }
        const std::size_t body = eol + 2;
        // The 2 is the line break after the body, which the size leaves out.
        if (in.size() < body + static_cast<std::size_t>(*size) + 2) return {};  // on its way
        const std::string_view subject = words[1];
        const std::string_view header(in.data() + body, static_cast<std::size_t>(*header_size));
        const std::string_view payload(in.data() + body + *header_size,
                                       static_cast<std::size_t>(*size - *header_size));
        // Moves past the message before the callback runs. The views stay valid, since `in` itself
        // is not changed here.
        in_at = body + static_cast<std::size_t>(*size) + 2;
        hand_over(subject, header, payload, answer);
        continue;
      }
      in_at = eol + 2;
      if (line == "PING") {
        out += "PONG\r\n";
      } else if (line.starts_with("-ERR")) {
        return std::unexpected(Error(server_error(line)));
      } else if (line.starts_with("INFO ")) {
        take_info(line.substr(5));
      }
      // +OK and PONG need nothing.
    }
  }

  // One answer to a message, named by the reply subject it came on.
  void hand_over(std::string_view subject, std::string_view header, std::string_view payload,
                 const std::function<void(const PublishAnswer&)>& answer) const {
    // With the prefix "_INBOX.x.", the subject "_INBOX.x.7.2" leaves "7.2": sequence 7, index 2. A
    // subject that does not fit this form is ignored without an error.
    if (!subject.starts_with(reply_prefix)) return;
    subject.remove_prefix(reply_prefix.size());
    const auto dot = subject.find('.');
    if (dot == std::string_view::npos) return;
    const auto seq = parse_i64(subject.substr(0, dot));
    const auto index = parse_i64(subject.substr(dot + 1));
    if (!seq || !index || *index < 0 || *index > UINT32_MAX) return;
    PublishAnswer a{.kind = PublishAnswer::Kind::Stored,
                    .seq = *seq,
                    .index = static_cast<std::uint32_t>(*index)};
    // A status in the header: 503 when no stream leader answers for the subject.
    if (header.starts_with("NATS/1.0 ")) {
      a.kind = PublishAnswer::Kind::NoResponders;
      answer(a);
      return;
    }
    // An "error" member means refused, whatever else the answer holds. A duplicate the stream
    // dropped is answered with a "seq", so it counts as stored.
    if (const auto error = json_member(payload, "error")) {
      a.kind = PublishAnswer::Kind::Refused;
      a.err_code = json_integer(json_member(*error, "err_code")).value_or(0);
      // Escapes are rare in these texts; the raw text stands in for them.
      const auto description = json_member(*error, "description");
      a.description = description && description->size() >= 2
                          ? description->substr(1, description->size() - 2)
                          : std::string_view("refused");
    } else if (!json_member(payload, "seq")) {
      a.kind = PublishAnswer::Kind::Refused;
      a.description = "an answer without seq or error";
    }
    answer(a);
  }

  // A copy, so the caller's settings need not outlive the publisher.
  const PublisherSettings settings;
  // Empty until `open_socket` succeeds; start_tls, reads and writes need it set.
  std::optional<Fd> socket;
  SSL_CTX* context = nullptr;
  // Null on a plain connection; `raw_read` and `flush` choose between TLS and the bare socket by
  // it.
  SSL* ssl = nullptr;
  // Set by the last `raw_read` when TLS has to write before it can read on.
  bool ssl_wants_write = false;
  // Empty without a credentials file, and then nothing is signed.
  std::string jwt;
  std::string seed;
  std::string reply_prefix;  // _INBOX.<random>.
  // Used until an INFO line names a limit.
  std::int64_t max_payload = 1 << 20;
  std::string out_headers;  // a message's headers, reused
  std::string out;
  // Bytes of `out` before this are already written; those from here on wait.
  std::size_t out_at = 0;
  std::string in;
  // Bytes of `in` before this are already parsed.
  std::size_t in_at = 0;
  std::vector<char> chunk = std::vector<char>(kReadChunk);
  Clock::time_point deadline{};
  // Set only while connecting; null means that no stop is asked for.
  const std::function<bool()>* should_stop = nullptr;
};

Result<std::unique_ptr<NatsPublisher>> NatsPublisher::connect(const PublisherSettings& settings,
                                                              const std::function<bool()>& stop) {
  auto impl = std::make_unique<Impl>(settings);
  // Random, so two connections do not receive each other's answers. Twelve bytes make exactly 16
  // characters, without padding.
  std::array<unsigned char, 12> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return std::unexpected(Error("no random bytes for the reply subject"));
  }
  impl->reply_prefix = "_INBOX." + base64_raw_url(random.data(), static_cast<int>(random.size()));
  // Base64's '-' and '_' are fine in a subject token; '.' and wildcards never come out of it.
  impl->reply_prefix += '.';
  // Must come before `impl->connect`, which puts the JWT and the signature into its CONNECT line.
  // An unreadable or incomplete file fails here, before a socket is opened.
  if (settings.credentials_file) {
    std::string text;
    if (auto read =
            read_file(*settings.credentials_file, ReadBounds{.max_bytes = kMaxCredentialsBytes});
        read) {
      text = std::move(*read);
    } else {
      return std::unexpected(
          Error(fmt::format("cannot read {}: {}", settings.credentials_file->string(),
                            std::system_category().message(read.error()))));
    }
    auto jwt = creds_block(text, "NATS USER JWT");
    auto seed = creds_block(text, "USER NKEY SEED");
    if (!jwt || !seed) {
      return std::unexpected(
          Error(fmt::format("{} holds no user JWT and seed", settings.credentials_file->string())));
    }
    impl->jwt = std::move(*jwt);
    impl->seed = std::move(*seed);
  }
  // On failure `impl` is destroyed on return, which closes the socket and frees the TLS state, so
  // a publisher exists only once the server has answered the ping.
  if (auto connected = impl->connect(stop); !connected) {
    return std::unexpected(std::move(connected).error());
  }
  return std::unique_ptr<NatsPublisher>(new NatsPublisher(std::move(impl)));
}

NatsPublisher::NatsPublisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as unique_ptr needs to delete it.
NatsPublisher::~NatsPublisher() = default;

// Stays owned by the publisher and is for polling only: reading or writing it directly would break
// the protocol or TLS stream.
int NatsPublisher::fd() const { return impl_->socket->get(); }
// Bytes queued but not yet taken by the socket, a queued PONG included. While this is not zero,
// `flush` has to be called again once the socket is writable.
std::size_t NatsPublisher::pending() const { return impl_->out.size() - impl_->out_at; }
std::int64_t NatsPublisher::max_payload() const { return impl_->max_payload; }

void NatsPublisher::add(std::string_view subject, std::int64_t seq, std::uint32_t index,
                        std::string_view json) {
  impl_->add(subject, seq, index, json);
}

Result<void> NatsPublisher::flush() { return impl_->flush(); }

// Call when the socket is readable. The callback runs inside this call, once for each answer, and
// an error means the connection can no longer be used.
Result<void> NatsPublisher::read(const std::function<void(const PublishAnswer&)>& answer) {
  return impl_->read(answer);
}

}  // namespace quillmere
