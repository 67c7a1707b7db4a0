#include "upstream.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <variant>

#include "cursor.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "read_ahead_socket.hpp"

namespace quillmere {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "quillmere_translator::upstream";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainSocket = websocket::stream<ReadAheadSocket>;
using TlsSocket = websocket::stream<ssl::stream<ReadAheadSocket>>;

// An open upstream WebSocket, over TCP or TLS. The TLS context outlives the stream using it.
struct UpstreamConnection {
  std::unique_ptr<ssl::context> tls;
  std::variant<std::unique_ptr<PlainSocket>, std::unique_ptr<TlsSocket>> socket;
};

struct UpstreamTarget {
  bool tls = false;
  std::string host;  // for resolution, SNI and certificate checks (no IPv6 brackets)
  std::string port;
  std::string host_header;  // host[:port] as written in the URL
  std::string target;       // path and query
};

Result<UpstreamTarget> parse_target(std::string_view url) {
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
  if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
  return t;
}

Error io_error(std::string_view what, const boost::system::error_code& ec) {
  return Error(fmt::format("{}: {}", what, ec.message()));
}

// Resolves the host and connects to the first address that accepts.
asio::awaitable<Result<void>> connect_tcp(ReadAheadSocket& stream, const UpstreamTarget& t) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
  if (rec) co_return std::unexpected(io_error(fmt::format("resolve {}", t.host), rec));
  auto [cec, endpoint] = co_await asio::async_connect(stream.socket(), endpoints, use_tuple);
  if (cec)
    co_return std::unexpected(io_error(fmt::format("connect to {}:{}", t.host, t.port), cec));
  co_return Result<void>{};
}

template <class Socket>
asio::awaitable<Result<void>> upgrade(Socket& ws, const UpstreamTarget& t) {
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, t.host_header, t.target, use_tuple);
  if (ec) co_return std::unexpected(io_error("websocket handshake", ec));
  QM_LOG(log::Level::Info, kTarget, "upstream upgraded",
         log::display("status", fmt::format("{} {}", response.result_int(),
                                            std::string_view(response.reason()))));
  co_return Result<void>{};
}

// Opens the WebSocket: TCP, then TLS for wss (system roots, SNI, host name check), then the
// upgrade. No timeouts and no limits of our own.
asio::awaitable<Result<UpstreamConnection>> connect_upstream(std::string_view url) {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(std::move(target).error());
  const UpstreamTarget& t = *target;
  auto executor = co_await asio::this_coro::executor;
  UpstreamConnection conn;

  if (!t.tls) {
    auto ws = std::make_unique<PlainSocket>(executor);
    if (auto r = co_await connect_tcp(beast::get_lowest_layer(*ws), t); !r)
      co_return std::unexpected(r.error());
    if (auto r = co_await upgrade(*ws, t); !r) co_return std::unexpected(r.error());
    conn.socket = std::move(ws);
  } else {
    conn.tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    conn.tls->set_default_verify_paths(ec);
    if (ec) co_return std::unexpected(io_error("load system root certificates", ec));
    conn.tls->set_verify_mode(ssl::verify_peer);
    auto ws = std::make_unique<TlsSocket>(executor, *conn.tls);
    auto& tls_stream = ws->next_layer();
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), t.host.c_str())) {
      co_return std::unexpected(Error("TLS: cannot set the server name"));
    }
    tls_stream.set_verify_callback(ssl::host_name_verification(t.host));
    if (auto r = co_await connect_tcp(beast::get_lowest_layer(*ws), t); !r)
      co_return std::unexpected(r.error());
    auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return std::unexpected(io_error("TLS handshake", hec));
    if (auto r = co_await upgrade(*ws, t); !r) co_return std::unexpected(r.error());
    conn.socket = std::move(ws);
  }
  metrics::upstream_connected().set(1);
  co_return conn;
}

std::string close_frame_debug(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none && reason.reason.empty()) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: \"{}\" }})",
                     static_cast<unsigned>(reason.code), std::string_view(reason.reason));
}

// Reads messages until the connection ends: ok for a clean end, the error for a failed read.
template <class Socket>
asio::awaitable<Result<void>> read_messages(Socket& ws, FramePipeline& pipeline,
                                            CursorTracker& tracker) {
  // Pings are answered by the WebSocket layer before the next message is read; control frames
  // still count as arrivals for the flush schedule.
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) tracker.maybe_flush();
  });
  // Subscribers are woken for everything published so far whenever the reader is about to wait.
  beast::get_lowest_layer(ws).on_idle([&pipeline] { pipeline.wake_subscribers(); });
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec == websocket::error::closed) {
      QM_LOG(log::Level::Warn, kTarget, "upstream sent close frame",
             log::display("cf", close_frame_debug(ws.reason())));
      break;
    }
    if (ec) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      co_return std::unexpected(io_error("read upstream", ec));
    }
    if (ws.got_binary()) {
      const auto data = buffer.cdata();
      const auto next = pipeline.handle_binary(std::span<const std::uint8_t>(
          static_cast<const std::uint8_t*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (next == FramePipeline::Next::EndConnection) break;
    } else {
      QM_LOG(log::Level::Warn, kTarget, "unexpected text frame", log::u64("len", n));
      buffer.consume(buffer.size());
    }
    tracker.maybe_flush();
  }
  tracker.final_flush();
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  co_return Result<void>{};
}

}  // namespace

std::string build_upstream_url(std::string_view base, std::optional<std::int64_t> cursor) {
  if (!cursor) return std::string(base);
  const char separator = base.find('?') == std::string_view::npos ? '?' : '&';
  return fmt::format("{}{}cursor={}", base, separator, *cursor);
}

std::uint64_t next_backoff(std::uint64_t delay_ms, std::uint64_t min_ms, std::uint64_t max_ms,
                           bool ended_cleanly) {
  if (ended_cleanly) return min_ms;
  const std::uint64_t doubled = delay_ms > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : delay_ms * 2;
  return std::min(max_ms, doubled);
}

asio::awaitable<Result<void>> run_connection(std::string url, std::string cursor_path,
                                             const WantedSet& wanted, EventSender& sender,
                                             std::uint64_t cursor_flush_secs) {
  auto conn = co_await connect_upstream(url);
  if (!conn) co_return std::unexpected(std::move(conn).error());
  CursorTracker tracker(cursor_path, cursor_flush_secs);
  FramePipeline pipeline(wanted, sender, tracker);
  if (auto* plain = std::get_if<std::unique_ptr<PlainSocket>>(&conn->socket)) {
    co_return co_await read_messages(**plain, pipeline, tracker);
  }
  co_return co_await read_messages(*std::get<std::unique_ptr<TlsSocket>>(conn->socket), pipeline,
                                   tracker);
}

asio::awaitable<void> run_upstream(UpstreamSettings settings, EventSender sender) {
  const WantedSet wanted(settings.wanted_collections.begin(), settings.wanted_collections.end());
  std::uint64_t delay_ms = settings.reconnect_min_delay_ms;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    metrics::upstream_connected().set(0);
    std::optional<std::int64_t> cursor;
    if (auto read = read_cursor(settings.cursor_path)) {
      cursor = *read;
    } else {
      QM_LOG(log::Level::Warn, kTarget, "cursor read failed, starting from head",
             log::display("err", read.error().message()));
    }
    const std::string url = build_upstream_url(settings.upstream_url, cursor);
    QM_LOG(log::Level::Info, kTarget, "connecting to upstream", log::display("url", url),
           log::display("starting_cursor",
                        cursor ? fmt::format("Some({})", *cursor) : std::string("None")));

    const auto outcome = co_await run_connection(url, settings.cursor_path, wanted, sender,
                                                 settings.cursor_flush_secs);
    metrics::upstream_connected().set(0);
    const bool clean = outcome.has_value();
    if (clean) {
      QM_LOG(log::Level::Warn, kTarget, "upstream loop ended cleanly (stream closed)");
    } else {
      QM_LOG(log::Level::Error, kTarget, "upstream loop exited with error",
             log::display("err", outcome.error().message()));
    }
    metrics::upstream_reconnects().with(clean ? "clean_eof" : "error").increment();
    QM_LOG(log::Level::Info, kTarget, "reconnecting after backoff",
           log::u64("backoff_ms", delay_ms));

    // Steady-clock durations top out near 292 years; a longer delay waits "for ever" all the same.
    constexpr std::uint64_t kMaxWaitMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    timer.expires_after(std::chrono::milliseconds(std::min(delay_ms, kMaxWaitMs)));
    co_await timer.async_wait(use_tuple);
    delay_ms = next_backoff(delay_ms, settings.reconnect_min_delay_ms,
                            settings.reconnect_max_delay_ms, clean);
  }
}

}  // namespace quillmere
