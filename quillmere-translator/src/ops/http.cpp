#include "ops/http.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "net/endpoint.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"
#include "ops/process_metrics.hpp"
#include "supervisor.hpp"

namespace quillmere {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kTarget = "quillmere_translator";
// Connections waiting to be accepted: as many as the system allows (net.core.somaxconn), so that a
// scraper finds room among a crowd of clients that connect again as soon as they are closed. A
// full queue drops the scraper's connection attempt, which its system repeats only a second later.
constexpr int kListenBacklog = asio::socket_base::max_listen_connections;
constexpr auto kAcceptRetryPause = std::chrono::seconds(1);
constexpr auto kDeferAccept = std::chrono::seconds(1);  // see listen_on
// A client has this long to send the headers of each request, from the accept for the first
// request of a connection and from its first byte for the next ones: a client that trickles them
// holds a place for no longer than this.
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
// ... and this long, from the same moment, to send the whole request; and this long to take
// each answer.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// How long a kept-alive connection may wait for the first byte of its next request.
constexpr auto kKeepAliveIdle = std::chrono::seconds(30);
constexpr std::size_t kReadChunk = 4096;  // bytes asked for by a read that waits for a request
// Connections served at once. A new one beyond them takes the place of the one that has waited
// longest for a request, so clients that never finish one cannot lock a scraper out.
constexpr std::size_t kMaxConnections = 64;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";
constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

struct Answer {
  http::status status;
  std::string_view content_type;  // empty: no body and no content type
  std::string body;
  bool allow_get_head = false;
};

// The logger counts its own drops (it works before the registry does, and without it); the
// count is exposed with the registry's families.
metrics::FamilySnapshot log_lines_dropped() {
  return {"quillmere_log_lines_dropped_total",
          "Log lines dropped because the log output could not keep up",
          "counter",
          {},
          {{std::nullopt, std::to_string(log::dropped_lines())}}};
}

Answer metrics_handler(const HealthChecks& health) {
  health.before_scrape();
  auto families = metrics::snapshot();
  families.push_back(log_lines_dropped());
  families.push_back(metrics::build_info());
  for (auto& family : metrics::process_families()) families.push_back(std::move(family));
  return {http::status::ok, kMetricsContentType, metrics::encode_text(families)};
}

// An output that holds the relay back says more than the relay it holds back, a relay that
// refuses the service more than a lost connection, and a lost relay more than a stale cursor, so
// they are answered in that order.
Answer health_handler(const HealthChecks& health) {
  if (const auto problem = health.output_problem()) {
    return {http::status::service_unavailable, kTextContentType, std::string(*problem)};
  }
  if (const auto problem = health.relay_problem()) {
    return {http::status::service_unavailable, kTextContentType, std::string(*problem)};
  }
  if (metrics::upstream_connected().get() != 1) {
    return {http::status::service_unavailable, kTextContentType, "upstream disconnected"};
  }
  if (!health.cursor_persisted()) {
    return {http::status::service_unavailable, kTextContentType, "cursor not persisted"};
  }
  return {http::status::ok, kTextContentType, "ok"};
}

// Whether events can flow now; unlike /health, a stale cursor does not matter here.
Answer ready_handler(const HealthChecks& health) {
  if (const auto problem = health.output_problem()) {
    return {http::status::service_unavailable, kTextContentType, std::string(*problem)};
  }
  if (const auto problem = health.relay_problem()) {
    return {http::status::service_unavailable, kTextContentType, std::string(*problem)};
  }
  if (metrics::upstream_connected().get() != 1) {
    return {http::status::service_unavailable, kTextContentType, "upstream disconnected"};
  }
  return {http::status::ok, kTextContentType, "ok"};
}

Answer route(http::verb method, std::string_view target, const HealthChecks& health) {
  const std::string_view path = target.substr(0, target.find('?'));
  Answer (*handler)(const HealthChecks&) = nullptr;
  if (path == "/metrics") handler = metrics_handler;
  if (path == "/health") handler = health_handler;
  if (path == "/ready") handler = ready_handler;
  if (!handler) return {http::status::not_found, {}, {}};
  if (method != http::verb::get && method != http::verb::head) {
    return {http::status::method_not_allowed, {}, {}, true};
  }
  return handler(health);
}

bool is_http2_preface(const http::request<http::string_body>& request) {
  return request.method_string() == "PRI" && request.target() == "*" && request.version() == 20;
}

using Clock = std::chrono::steady_clock;

// One connection as the accept loop sees it: its stream, which the loop may close to make room,
// and what it has been waiting for from its client since when.
struct Connection {
  enum class Waiting : std::uint8_t {
    ForRequest,  // the first byte, the headers or the body of a request
    ForReader,   // the client to take an answer
  };
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  void wait(Waiting what) {
    waiting = what;
    since = Clock::now();
  }

  boost::beast::tcp_stream stream;
  Waiting waiting = Waiting::ForRequest;
  Clock::time_point since = Clock::now();
};

// The connections being served. The accept loop and every connection run on the endpoint's one
// thread, so the table needs no lock.
class ConnectionTable {
 public:
  std::shared_ptr<Connection> add(tcp::socket socket) {
    open_.push_back(std::make_shared<Connection>(std::move(socket)));
    return open_.back();
  }
  void remove(const Connection* connection) {
    std::erase_if(open_, [&](const auto& open) { return open.get() == connection; });
  }

  // Room for one more connection: when all places are taken, the connection that has waited
  // longest for a request is closed, or with none waiting for one, the one that has waited
  // longest for its client to take an answer. Answers are made without a pause, so every
  // connection waits for one or the other.
  void make_room() {
    if (open_.size() < kMaxConnections) return;
    const auto longest_waiting = std::ranges::min_element(open_, {}, [](const auto& c) {
      return std::pair(c->waiting != Connection::Waiting::ForRequest, c->since);
    });
    // Its coroutine sees its read or write fail and ends; the place is free at once.
    (*longest_waiting)->stream.close();
    open_.erase(longest_waiting);
  }

 private:
  std::vector<std::shared_ptr<Connection>> open_;
};

// Takes the connection out of the table when its coroutine ends, however it ends.
class TableEntry {
 public:
  TableEntry(std::shared_ptr<ConnectionTable> table, std::shared_ptr<Connection> connection)
      : table_(std::move(table)), connection_(std::move(connection)) {}
  TableEntry(TableEntry&&) noexcept = default;
  TableEntry(const TableEntry&) = delete;
  TableEntry& operator=(const TableEntry&) = delete;
  TableEntry& operator=(TableEntry&&) = delete;
  ~TableEntry() {
    if (table_) table_->remove(connection_.get());
  }
  Connection& operator*() const { return *connection_; }

 private:
  // Shared: a coroutine destroyed with the runtime may outlive serve_metrics and its table.
  std::shared_ptr<ConnectionTable> table_;
  std::shared_ptr<Connection> connection_;
};

// Reads one request: its headers within kHeaderTimeout and all of it within kRequestTimeout,
// both counted from `started`.
asio::awaitable<std::optional<http::request<http::string_body>>> read_request(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
    Clock::time_point started) {
  http::request_parser<http::string_body> parser;
  stream.expires_at(started + kHeaderTimeout);
  auto [header_error, header_bytes] =
      co_await http::async_read_header(stream, buffer, parser, use_tuple);
  if (header_error) co_return std::nullopt;
  if (!parser.is_done()) {
    stream.expires_at(started + kRequestTimeout);
    auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (body_error) co_return std::nullopt;
  }
  co_return parser.release();
}

// One connection: requests answered in order until the client closes, sends something that is
// not HTTP/1.x, misses kHeaderTimeout or kRequestTimeout over a request, takes longer than
// kRequestTimeout over an answer, lets kKeepAliveIdle pass between an answer and the next
// request, or is closed by the accept loop to make room.
asio::awaitable<void> serve_connection(TableEntry entry, HealthChecks health) {
  Connection& connection = *entry;
  boost::beast::tcp_stream& stream = connection.stream;
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);  // a failure only costs latency
  boost::beast::flat_buffer buffer;
  Clock::time_point started = connection.since;  // the accept
  for (bool first = true;; first = false) {
    if (!first) {
      connection.wait(Connection::Waiting::ForRequest);
      started = connection.since;
      if (buffer.size() == 0) {
        stream.expires_after(kKeepAliveIdle);
        auto [idle_error, n] =
            co_await stream.async_read_some(buffer.prepare(kReadChunk), use_tuple);
        if (idle_error) break;
        buffer.commit(n);
        connection.wait(Connection::Waiting::ForRequest);  // the request's time starts now
        started = connection.since;
      }
    }
    auto request = co_await read_request(stream, buffer, started);
    if (!request) break;
    if (is_http2_preface(*request)) break;  // HTTP/2 is not supported: close without an answer

    const Answer answer = route(request->method(), request->target(), health);
    const bool keep_alive = request->keep_alive();
    const bool head = request->method() == http::verb::head;
    http::response<http::string_body> response(answer.status, request->version());
    if (!answer.content_type.empty()) {
      response.set(http::field::content_type, answer.content_type);
    }
    if (answer.allow_get_head) response.set(http::field::allow, "GET, HEAD");
    response.keep_alive(keep_alive);
    response.content_length(answer.body.size());
    if (!head) response.body() = answer.body;

    // A HEAD answer carries the GET answer's length but no body; the serializer must not
    // reset the length from the empty body, hence the header-only write.
    http::response_serializer<http::string_body> serializer(response);
    connection.wait(Connection::Waiting::ForReader);
    stream.expires_after(kRequestTimeout);
    error_code write_error;
    if (head) {
      std::tie(write_error, std::ignore) =
          co_await http::async_write_header(stream, serializer, use_tuple);
    } else {
      std::tie(write_error, std::ignore) =
          co_await http::async_write(stream, serializer, use_tuple);
    }
    if (write_error || !keep_alive) break;
  }
  stream.expires_never();
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// "host:port" as listen endpoints: a literal address directly, a name through the resolver
// (which runs the blocking lookup on its own thread).
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string_view bind) {
  auto parsed = parse_bind(bind);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  const auto& [host, port, bracketed] = *parsed;
  error_code parse_error;
  const auto address = asio::ip::make_address(host, parse_error);
  if (!parse_error && (address.is_v4() || bracketed))
    co_return std::vector{tcp::endpoint(address, port)};

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_error, results] =
      co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (resolve_error) co_return std::unexpected(Error(resolve_error.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

Result<tcp::acceptor> listen_on(const asio::any_io_executor& executor,
                                const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  // The system hands over a connection once its first bytes are there (or after about a second
  // without any): a scraper's request is then read at once, before a crowd of newer connections
  // can make it the one that has waited longest. A failure costs only that protection.
  const int defer_secs = static_cast<int>(kDeferAccept.count());
  static_cast<void>(::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT,
                                 &defer_secs, sizeof defer_secs));
  return acceptor;
}

bool is_transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

}  // namespace

asio::awaitable<Result<void>> serve_metrics(std::string bind, HealthChecks health,
                                            std::function<void()> on_listening) {
  const auto executor = co_await asio::this_coro::executor;
  auto endpoints = co_await resolve(bind);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  if (endpoints->empty()) co_return std::unexpected(Error("could not resolve to any address"));

  std::optional<tcp::acceptor> acceptor;
  Error last_error("could not resolve to any address");
  for (const tcp::endpoint& endpoint : *endpoints) {
    auto attempt = listen_on(executor, endpoint);
    if (attempt) {
      acceptor.emplace(std::move(*attempt));
      break;
    }
    last_error = std::move(attempt.error());
  }
  if (!acceptor) co_return std::unexpected(std::move(last_error));

  QM_LOG(log::Level::Info, kTarget, "metrics endpoint listening", log::display("bind", bind));
  if (on_listening) on_listening();
  const auto table = std::make_shared<ConnectionTable>();
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (!ec) {
      table->make_room();
      // A connection's failure (at worst an allocation failure) ends only that connection.
      asio::co_spawn(executor,
                     serve_connection(TableEntry(table, table->add(std::move(socket))), health),
                     LogEscaped{"metrics_connection"});
      continue;
    }
    if (is_transient_accept_error(ec)) continue;
    const std::string message = fmt::format("accept error: {}", ec.message());
    QM_LOG(log::Level::Error, kTarget, message);
    asio::steady_timer pause(executor, kAcceptRetryPause);
    co_await pause.async_wait(use_tuple);
  }
}

}  // namespace quillmere
