#include "upstream.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <variant>

#include "cursor.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "nats_output.hpp"
#include "read_ahead_socket.hpp"
#include "upstream_target.hpp"

namespace quillmere {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view TARGET = "quillmere_translator::upstream";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainSocket = websocket::stream<ReadAheadSocket>;
using TlsSocket = websocket::stream<ssl::stream<ReadAheadSocket>>;
using Clock = std::chrono::steady_clock;

Error io_error(std::string_view what, const boost::system::error_code& ec) {
  return Error(fmt::format("{}: {}", what, ec.message()));
}

// Seconds as a steady-clock duration, saturating instead of overflowing.
Clock::duration seconds(std::uint64_t secs) {
  constexpr auto max_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() / 2);
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, max_secs)));
}

// Runs `op` and `watchdog` side by side and returns what `op` gave. The first to end cancels the
// other; a watchdog that fires must make `op` end too (by closing its socket), since not every
// operation below honours cancellation.
template <class T>
asio::awaitable<T> guarded(asio::awaitable<T> op, asio::awaitable<void> watchdog) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, op_failure, result, watchdog_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::deferred),
          asio::co_spawn(executor, std::move(watchdog), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (op_failure) std::rethrow_exception(op_failure);
  co_return std::move(result);
}

// Calls `expire` once `timeout` has passed, unless cancelled first.
asio::awaitable<void> deadline(Clock::duration timeout, std::function<void()> expire) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto [ec] = co_await timer.async_wait(use_tuple);
  if (!ec) expire();
}

// Set when the connect deadline passed or a stop came: each step of opening checks it, because
// neither a name lookup already under way nor a connect that reopens its socket can be cut.
struct Abandoned {
  bool yes = false;
};

Result<void> abandoned_error() { return std::unexpected(Error("connection attempt abandoned")); }

// Resolves the host and connects to the first address that accepts.
asio::awaitable<Result<void>> connect_tcp(ReadAheadSocket& stream, tcp::resolver& resolver,
                                          const UpstreamTarget& t, const Abandoned& abandoned) {
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
  if (abandoned.yes) co_return abandoned_error();
  if (rec) co_return std::unexpected(io_error(fmt::format("resolve {}", t.host), rec));
  auto [cec, endpoint] = co_await asio::async_connect(stream.socket(), endpoints, use_tuple);
  if (abandoned.yes) co_return abandoned_error();
  if (cec)
    co_return std::unexpected(io_error(fmt::format("connect to {}:{}", t.host, t.port), cec));
  co_return Result<void>{};
}

template <class Socket>
asio::awaitable<Result<void>> upgrade(Socket& ws, const UpstreamTarget& t) {
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, t.host_header, t.target, use_tuple);
  if (ec) co_return std::unexpected(io_error("websocket handshake", ec));
  QM_LOG(log::Level::Info, TARGET, "upstream upgraded",
         log::display("status", fmt::format("{} {}", response.result_int(),
                                            std::string_view(response.reason()))));
  co_return Result<void>{};
}

// TCP, then TLS for wss (system roots, SNI, host name check), then the upgrade.
asio::awaitable<Result<void>> open(PlainSocket& ws, tcp::resolver& resolver,
                                   const UpstreamTarget& t, const Abandoned& abandoned) {
  co_await asio::this_coro::throw_if_cancelled(false);  // a cut socket reports itself
  if (auto r = co_await connect_tcp(beast::get_lowest_layer(ws), resolver, t, abandoned); !r) {
    co_return r;
  }
  auto upgraded = co_await upgrade(ws, t);
  if (abandoned.yes) co_return abandoned_error();
  co_return upgraded;
}

asio::awaitable<Result<void>> open(TlsSocket& ws, tcp::resolver& resolver, const UpstreamTarget& t,
                                   const Abandoned& abandoned) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& tls_stream = ws.next_layer();
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), t.host.c_str())) {
    co_return std::unexpected(Error("TLS: cannot set the server name"));
  }
  tls_stream.set_verify_callback(ssl::host_name_verification(t.host));
  if (auto r = co_await connect_tcp(beast::get_lowest_layer(ws), resolver, t, abandoned); !r) {
    co_return r;
  }
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (abandoned.yes) co_return abandoned_error();
  if (hec) co_return std::unexpected(io_error("TLS handshake", hec));
  auto upgraded = co_await upgrade(ws, t);
  if (abandoned.yes) co_return abandoned_error();
  co_return upgraded;
}

std::string close_frame_debug(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none && reason.reason.empty()) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: \"{}\" }})",
                     static_cast<unsigned>(reason.code), std::string_view(reason.reason));
}

// With the NATS output the cursor moves as acknowledgements come, not only as frames do, so
// it is looked at this often even while the relay is quiet.
constexpr Clock::duration kAckedCursorCheck = std::chrono::milliseconds(100);

// How long a stop waits for the acknowledgements of what is in flight.
constexpr std::chrono::milliseconds kAckWaitAtStop{2000};

// Acknowledgements awaited and none for this long: the stream is taken to have lost them.
constexpr Clock::duration kAckStall = std::chrono::seconds(15);

// Decides, while a connection runs, when to give up on the messages in flight: the stream
// answered one with an error, or stopped answering while some are awaited (a server that went
// away with them). The connection is then cut, and the next one resumes from what is stored.
class AckWatch {
 public:
  explicit AckWatch(NatsSink& sink) : sink_(sink), acks_(sink.acks.acknowledgements()) {}

  bool give_up() {
    const auto now = Clock::now();
    const auto acks = sink_.acks.acknowledgements();
    if (acks != acks_ || sink_.output.pending() == 0) {
      acks_ = acks;
      progress_at_ = now;
    }
    const bool stalled = now - progress_at_ > kAckStall;
    if (!sink_.output.failed() && !stalled) return false;
    if (stalled) {
      QM_LOG(log::Level::Warn, TARGET, "NATS acknowledgements stalled",
             log::u64("pending", sink_.output.pending()));
    }
    sink_.output.forget_in_flight();
    progress_at_ = now;
    return true;
  }

 private:
  NatsSink& sink_;
  std::uint64_t acks_;
  Clock::time_point progress_at_ = Clock::now();
};

// When the relay last sent a complete message or control frame, shared by the reader and the
// watchdog of one connection (both on the upstream thread).
struct Silence {
  Clock::time_point last_arrival = Clock::now();
  bool cut = false;  // the watchdog closed the connection
};

// Closes the connection once the relay has been silent for `idle_timeout`. Bytes that do not
// complete a message do not count: a relay trickling one byte a second is silent. It waits on
// nothing but a timer, so no write stuck behind a peer that stopped reading can hold it up.
// With `tick_every` above zero it also calls `tick` that often, for work that must go on while
// the relay is quiet.
asio::awaitable<void> cut_when_silent(Silence& silence, Clock::duration idle_timeout,
                                      std::function<void()> cut, Clock::duration tick_every,
                                      std::function<void()> tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const Clock::time_point due = silence.last_arrival + idle_timeout;
    const Clock::time_point now = Clock::now();
    if (now >= due) {
      silence.cut = true;
      cut();
      co_return;
    }
    timer.expires_at(tick_every > Clock::duration::zero() ? std::min(due, now + tick_every) : due);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;  // cancelled: the reader has ended
    if (tick) tick();
  }
}

// Reads messages until the connection ends: ok for a clean end or a stop, the error for a failed
// read. Every way out closes the socket.
template <class Socket>
asio::awaitable<Result<void>> read_messages(Socket& ws, FramePipeline& pipeline,
                                            CursorTracker& tracker, Silence& silence,
                                            const StopSignal& stop, std::uint64_t max_bytes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Pings are answered by the WebSocket layer before the next message is read; control frames
  // still count as arrivals, for the flush schedule and for the silence watchdog.
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    silence.last_arrival = Clock::now();
    if (kind != websocket::frame_type::close) tracker.maybe_flush();
  });
  // Subscribers are woken for everything published so far whenever the reader is about to wait.
  beast::get_lowest_layer(ws).on_idle([&pipeline] { pipeline.wake_subscribers(); });
  const auto close_socket = [&ws] {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  };
  beast::flat_buffer buffer;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (NatsSink* nats_sink = pipeline.nats()) {
      // The relay waits while the stream cannot take more: NATS away, the stream not verified,
      // or `max_pending` messages unacknowledged. Nothing is dropped or buffered meanwhile.
      while (
          !stop.requested() && !nats_sink->output.failed() &&
          (!nats_sink->output.ready() || nats_sink->output.pending() >= nats_sink->max_pending)) {
        pipeline.wake_subscribers();
        pause.expires_after(std::chrono::milliseconds(2));
        co_await pause.async_wait(use_tuple);
        silence.last_arrival = Clock::now();  // a pause of ours is not the relay's silence
      }
      if (stop.requested()) break;
      if (nats_sink->output.failed()) {
        // What is in flight is given up on; the next connection resumes from what is stored.
        nats_sink->output.forget_in_flight();
        close_socket();
        co_return std::unexpected(Error("NATS publish refused"));
      }
    }
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (stop.requested()) break;  // the frames published so far are all there is
    if (ec == websocket::error::closed) {
      QM_LOG(log::Level::Warn, TARGET, "upstream sent close frame",
             log::display("cf", close_frame_debug(ws.reason())));
      break;
    }
    if (ec == beast::error::timeout) {
      silence.cut = true;  // Beast's keep-alive found the relay silent
      close_socket();
      co_return std::unexpected(Error("silent"));
    }
    if (ec == websocket::error::message_too_big) {
      close_socket();
      co_return std::unexpected(Error(fmt::format(
          "read upstream: message larger than max_message_bytes ({} bytes)", max_bytes)));
    }
    if (ec) {
      close_socket();
      co_return std::unexpected(io_error("read upstream", ec));
    }
    silence.last_arrival = Clock::now();
    if (ws.got_binary()) {
      const auto data = buffer.cdata();
      const auto next = pipeline.handle_binary(std::span<const std::uint8_t>(
          static_cast<const std::uint8_t*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (next == FramePipeline::Next::EndConnection) {
        const NatsSink* nats_sink = pipeline.nats();
        if (nats_sink == nullptr || !nats_sink->output.failed()) break;
        continue;  // a refused publish: given up on at the top of the loop
      }
    } else {
      QM_LOG(log::Level::Warn, TARGET, "unexpected text frame", log::u64("len", n));
      buffer.consume(buffer.size());
    }
    tracker.maybe_flush();
  }
  if (const NatsSink* nats_sink = pipeline.nats();
      nats_sink != nullptr && stop.requested() && nats_sink->output.pending() > 0) {
    // A stop lets what is in flight be acknowledged, so the cursor written last names the last
    // frame read and a restart repeats nothing; a stream that does not answer in time only
    // costs those repeats, which it drops by message id.
    nats_sink->output.wait_acknowledged(kAckWaitAtStop);
  }
  tracker.final_flush();
  close_socket();
  co_return Result<void>{};
}

// One connection over an unopened WebSocket stream: open it within the connect timeout, then read
// until it ends, is cut by the silence watchdog, or a stop is requested.
template <class Socket>
asio::awaitable<Result<void>> run_websocket(Socket& ws, const UpstreamTarget& target,
                                            const ConnectionSettings& settings,
                                            const WantedSet& wanted, EventSender& sender,
                                            CursorWriter& writer, const StopSignal& stop,
                                            std::optional<std::int64_t>& unflushed) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  Abandoned abandoned;
  // Shutting the socket down wakes whatever waits on it with an end of stream, the way a relay
  // that hangs up would; it is closed once the reader has seen that. A socket not connected yet
  // has nothing to shut down and is closed at once.
  const auto cut = [&] {
    abandoned.yes = true;
    resolver.cancel();
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    if (ec) socket.close(ec);
  };
  const StopSignal::Hook on_stop = stop.on_stop(cut);
  if (stop.requested()) co_return Result<void>{};

  bool timed_out = false;
  auto opened = co_await guarded(open(ws, resolver, target, abandoned),
                                 deadline(seconds(settings.connect_timeout_secs), [&] {
                                   timed_out = true;
                                   cut();
                                 }));
  if (stop.requested()) co_return Result<void>{};
  if (timed_out) {
    co_return std::unexpected(Error(
        fmt::format("connect to upstream timed out after {} s", settings.connect_timeout_secs)));
  }
  if (!opened) co_return opened;
  metrics::upstream_connected().set(1);

  ws.read_message_max(static_cast<std::size_t>(settings.max_message_bytes));
  CursorTracker tracker(writer, settings.cursor_flush_secs);
  if (settings.nats_sink != nullptr) tracker.follow(&settings.nats_sink->acks);
  FramePipeline pipeline(wanted, sender, tracker, settings.max_frame_output_bytes,
                         settings.nats_sink);
  Silence silence;
  std::optional<AckWatch> ack_watch;
  if (settings.nats_sink != nullptr) ack_watch.emplace(*settings.nats_sink);
  // The reader and the cut side by side: the first to end ends the other. Pings are Beast's own
  // keep-alive, sent from inside the stream after half the idle timeout without a byte, so that
  // no write of ours competes with the reader's; the same timer drops a relay that stays wholly
  // silent, answering no ping, for the idle timeout.
  const Clock::duration idle_timeout = seconds(settings.idle_timeout_secs);
  ws.set_option(websocket::stream_base::timeout{
      .handshake_timeout = websocket::stream_base::none(),
      .idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle_timeout),
      .keep_alive_pings = true,
  });
  auto [order, read_failure, outcome, cut_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(
              executor,
              read_messages(ws, pipeline, tracker, silence, stop, settings.max_message_bytes),
              asio::deferred),
          asio::co_spawn(executor,
                         cut_when_silent(silence, idle_timeout, cut,
                                         settings.nats_sink != nullptr ? kAckedCursorCheck
                                                                       : Clock::duration::zero(),
                                         [&] {
                                           tracker.maybe_flush();
                                           if (ack_watch && ack_watch->give_up()) cut();
                                         }),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (read_failure) std::rethrow_exception(read_failure);
  if (tracker.last_seq()) {
    const bool flushed = stop.requested() || (outcome && !silence.cut);
    unflushed = flushed ? std::nullopt : tracker.last_seq();
  }
  if (silence.cut && !stop.requested()) {
    co_return std::unexpected(
        Error(fmt::format("no message from upstream for {} s", settings.idle_timeout_secs)));
  }
  co_return outcome;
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

asio::awaitable<Result<void>> run_connection(const ConnectionSettings& settings,
                                             const WantedSet& wanted, EventSender& sender,
                                             CursorWriter& writer, const StopSignal& stop,
                                             std::optional<std::int64_t>& unflushed) {
  auto target = parse_upstream_target(settings.url);
  if (!target) co_return std::unexpected(std::move(target).error());
  auto executor = co_await asio::this_coro::executor;
  if (!target->tls) {
    PlainSocket ws(executor);
    co_return co_await run_websocket(ws, *target, settings, wanted, sender, writer, stop,
                                     unflushed);
  }
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) co_return std::unexpected(io_error("load system root certificates", ec));
  tls.set_verify_mode(ssl::verify_peer);
  TlsSocket ws(executor, tls);
  co_return co_await run_websocket(ws, *target, settings, wanted, sender, writer, stop, unflushed);
}

asio::awaitable<void> run_upstream(UpstreamSettings settings, EventSender sender,
                                   CursorWriter& writer, StopSignal stop) {
  const WantedSet wanted(settings.wanted_collections.begin(), settings.wanted_collections.end());
  std::uint64_t delay_ms = settings.reconnect_min_delay_ms;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The last number published by a connection that ended with an error and so wrote no cursor.
  std::optional<std::int64_t> unflushed;
  while (!stop.requested()) {
    metrics::upstream_connected().set(0);
    // A write still on its way to the disk holds the newest cursor; the file would be older.
    std::optional<std::int64_t> cursor = writer.unsettled();
    if (!cursor) {
      if (auto read = read_cursor(settings.cursor_path)) {
        cursor = *read;
      } else {
        QM_LOG(log::Level::Warn, TARGET, "cursor read failed, starting from head",
               log::display("err", read.error().message()));
      }
    }
    const std::string url = build_upstream_url(settings.upstream_url, cursor);
    QM_LOG(log::Level::Info, TARGET, "connecting to upstream", log::display("url", url),
           log::display("starting_cursor",
                        cursor ? fmt::format("Some({})", *cursor) : std::string("None")));

    const ConnectionSettings connection{
        .url = url,
        .cursor_flush_secs = settings.cursor_flush_secs,
        .connect_timeout_secs = settings.connect_timeout_secs,
        .idle_timeout_secs = settings.idle_timeout_secs,
        .max_message_bytes = settings.max_message_bytes,
        .max_frame_output_bytes = settings.max_frame_output_bytes,
        .nats_sink = settings.nats_sink,
    };
    const auto outcome =
        co_await run_connection(connection, wanted, sender, writer, stop, unflushed);
    metrics::upstream_connected().set(0);
    if (stop.requested()) break;
    const bool clean = outcome.has_value();
    if (clean) {
      QM_LOG(log::Level::Warn, TARGET, "upstream loop ended cleanly (stream closed)");
    } else {
      QM_LOG(log::Level::Error, TARGET, "upstream loop exited with error",
             log::display("err", outcome.error().message()));
    }
    metrics::upstream_reconnects().with(clean ? "clean_eof" : "error").increment();
    QM_LOG(log::Level::Info, TARGET, "reconnecting after backoff",
           log::u64("backoff_ms", delay_ms));

    // Steady-clock durations top out near 292 years; a longer delay waits "for ever" all the same.
    constexpr std::uint64_t kMaxWaitMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    timer.expires_after(std::chrono::milliseconds(std::min(delay_ms, kMaxWaitMs)));
    {
      const StopSignal::Hook on_stop = stop.on_stop([&timer] { timer.cancel(); });
      co_await timer.async_wait(use_tuple);
    }
    delay_ms = next_backoff(delay_ms, settings.reconnect_min_delay_ms,
                            settings.reconnect_max_delay_ms, clean);
  }
  // A stop between connections still leaves the cursor of the last frame published.
  if (unflushed) writer.submit(*unflushed, CursorWriter::Kind::Final);
  metrics::upstream_connected().set(0);
}

}  // namespace quillmere
