#include "upstream.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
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
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "buffered_stream.hpp"
#include "cursor.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "nats_output.hpp"
#include "quillmere/utf8.hpp"
#include "read_ahead_socket.hpp"
#include "upstream_target.hpp"
#include "ws_frame.hpp"

namespace quillmere {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view TARGET = "quillmere_translator::upstream";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Beast opens the connection; the frames are then read from the buffered layer beneath it.
using PlainSocket = websocket::stream<BufferedStream<ReadAheadSocket>>;
using TlsSocket = websocket::stream<BufferedStream<ssl::stream<ReadAheadSocket>>>;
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
  auto& tls_stream = ws.next_layer().next_layer();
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

std::string close_frame_debug(const ws::CloseReason& close) {
  if (!close.code && close.reason.empty()) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: \"{}\" }})", close.code.value_or(0),
                     close.reason);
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

// What the silence watchdog does besides cutting: `ping` after half the idle timeout without an
// arrival (once per quiet spell, so a healthy quiet relay answers in time), and `tick` every
// `tick_every` when that is above zero, for work that must go on while the relay is quiet.
struct SilenceActions {
  std::function<void()> cut;
  std::function<void()> ping;
  Clock::duration tick_every = Clock::duration::zero();
  std::function<void()> tick;
};

// Closes the connection once the relay has been silent for `idle_timeout`. Bytes that do not
// complete a message do not count: a relay trickling one byte a second is silent. It waits on
// nothing but a timer, so no write stuck behind a peer that stopped reading can hold it up, and
// the timer is set by the quiet spell, never once per message.
asio::awaitable<void> cut_when_silent(Silence& silence, Clock::duration idle_timeout,
                                      SilenceActions actions) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<Clock::time_point> pinged_after;  // the arrival the last ping followed
  for (;;) {
    const Clock::time_point due = silence.last_arrival + idle_timeout;
    const Clock::time_point ping_due = silence.last_arrival + idle_timeout / 2;
    const Clock::time_point now = Clock::now();
    if (now >= due) {
      silence.cut = true;
      actions.cut();
      co_return;
    }
    const bool pinged = pinged_after == silence.last_arrival;
    if (!pinged && now >= ping_due) {
      pinged_after = silence.last_arrival;
      if (actions.ping) actions.ping();
    }
    Clock::time_point wake = pinged_after == silence.last_arrival ? due : ping_due;
    if (actions.tick_every > Clock::duration::zero())
      wake = std::min(wake, now + actions.tick_every);
    timer.expires_at(wake);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;  // cancelled: the reader has ended
    if (actions.tick) actions.tick();
  }
}

// Control frames for the relay, written one at a time by a task of their own: pongs for the
// reader, keep-alive pings for the watchdog, and the answer to a close. Each kind holds one
// frame at most, so a relay that pings faster than it reads costs nothing: only the latest ping
// is answered, as the protocol allows.
class ControlWriter {
 public:
  explicit ControlWriter(const asio::any_io_executor& executor)
      : wake_(executor), flushed_(executor) {}

  void pong(std::span<const std::uint8_t> payload) { queue(pong_, ws::Opcode::Pong, payload); }
  void ping() {
    if (ping_.empty()) queue(ping_, ws::Opcode::Ping, {});
  }
  // The last frame sent: nothing is written after it.
  void close(std::optional<std::uint16_t> code) {
    if (!close_.empty()) return;
    const auto payload = ws::close_payload(code.value_or(0));
    queue(close_, ws::Opcode::Close,
          code ? std::span<const std::uint8_t>(payload) : std::span<const std::uint8_t>());
  }

  // Everything queued is written, or can never be.
  bool flushed() const {
    return done_ || (!writing_ && pong_.empty() && ping_.empty() && close_.empty());
  }
  asio::awaitable<void> wait_flushed() {
    while (!flushed()) {
      flushed_.expires_at(Clock::time_point::max());
      co_await flushed_.async_wait(use_tuple);
    }
  }

  // Writes until cancelled; after a failed write or a close it only waits.
  template <class Stream>
  asio::awaitable<void> run(Stream& out) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      std::string* next = done_             ? nullptr
                          : !pong_.empty()  ? &pong_
                          : !ping_.empty()  ? &ping_
                          : !close_.empty() ? &close_
                                            : nullptr;
      if (next != nullptr) {
        writing_ = true;
        const bool closing = next == &close_;
        std::string frame = std::exchange(*next, std::string());
        auto [ec, n] = co_await asio::async_write(out, asio::buffer(frame), use_tuple);
        writing_ = false;
        done_ = ec || closing;
        if (flushed()) flushed_.cancel();
        continue;
      }
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(use_tuple);
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

 private:
  void queue(std::string& slot, ws::Opcode opcode, std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, 4> mask{};
    if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1)
      mask = {0x51, 0x4d, 0x72, 0x1a};
    slot = ws::client_control_frame(opcode, payload, mask);
    wake_.cancel();
  }

  asio::steady_timer wake_;     // cancelled when a frame is queued
  asio::steady_timer flushed_;  // cancelled when the queue has been written
  std::string pong_;
  std::string ping_;
  std::string close_;
  bool writing_ = false;
  bool done_ = false;
};

// A message that came in fragments, gathered until its last one.
struct Fragments {
  std::optional<ws::Opcode> opcode;  // of the first fragment, while a message is open
  std::vector<std::uint8_t> bytes;

  void clear() {
    opcode.reset();
    bytes.clear();
    // A large message is not kept for the next one.
    if (bytes.capacity() > BufferedStream<ReadAheadSocket>::kBaseBytes)
      std::vector<std::uint8_t>().swap(bytes);
  }
};

// Reads frames until the connection ends: ok for a clean end or a stop, the error for a failed
// read or a broken protocol. A binary message that arrives whole is handed to the pipeline where
// it lies in the read buffer. Every way out closes the socket.
template <class Stream>
asio::awaitable<Result<void>> read_frames(BufferedStream<Stream>& in, ControlWriter& controls,
                                          const std::function<void()>& close_socket,
                                          FramePipeline& pipeline, CursorTracker& tracker,
                                          Silence& silence, const StopSignal& stop,
                                          std::uint64_t max_bytes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  Fragments fragments;
  // Tells the relay why, gives the close frame the time the watchdog allows, and ends.
  const auto fail = [&](std::uint16_t code, Error error) -> asio::awaitable<Result<void>> {
    controls.close(code);
    co_await controls.wait_flushed();
    close_socket();
    co_return std::unexpected(std::move(error));
  };
  const auto deliver = [&](ws::Opcode opcode, std::span<const std::uint8_t> message) {
    if (opcode == ws::Opcode::Binary) {
      return pipeline.handle_binary(message);
    }
    QM_LOG(log::Level::Warn, TARGET, "unexpected text frame", log::u64("len", message.size()));
    return FramePipeline::Next::Continue;
  };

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

    // The next frame: its header, then all of its payload, in the buffer.
    auto header = ws::read_frame_header(in.data());
    while (header && !*header) {
      auto [ec] = co_await in.async_fill(in.data().size() + 1, use_tuple);
      if (stop.requested()) break;
      if (ec) {
        close_socket();
        co_return std::unexpected(io_error("read upstream", ec));
      }
      header = ws::read_frame_header(in.data());
    }
    if (stop.requested()) break;
    if (!header) {
      co_return co_await fail(1002,
                              Error(fmt::format("read upstream: {}", ws::message(header.error()))));
    }
    const ws::FrameHeader frame = **header;
    const bool data_frame = !frame.is_control();
    if (data_frame) {
      if ((frame.opcode == ws::Opcode::Continuation) != fragments.opcode.has_value()) {
        co_return co_await fail(
            1002, Error(frame.opcode == ws::Opcode::Continuation
                            ? "read upstream: WebSocket protocol error: continuation of no message"
                            : "read upstream: WebSocket protocol error: a new message inside a "
                              "fragmented one"));
      }
      if (frame.payload_bytes >
          max_bytes - std::min<std::uint64_t>(max_bytes, fragments.bytes.size())) {
        co_return co_await fail(
            1009,
            Error(fmt::format("read upstream: message larger than max_message_bytes ({} bytes)",
                              max_bytes)));
      }
    }
    const std::size_t total = frame.header_bytes + static_cast<std::size_t>(frame.payload_bytes);
    if (in.data().size() < total) {
      auto [ec] = co_await in.async_fill(total, use_tuple);
      if (stop.requested()) break;
      if (ec) {
        close_socket();
        co_return std::unexpected(io_error("read upstream", ec));
      }
    }
    const auto payload = in.data().subspan(frame.header_bytes, total - frame.header_bytes);

    if (data_frame) {
      std::optional<ws::Opcode> complete;  // the opcode of a message that is now whole
      std::span<const std::uint8_t> message = payload;
      if (frame.opcode != ws::Opcode::Continuation && frame.fin) {
        complete = frame.opcode;
      } else {
        if (!fragments.opcode) fragments.opcode = frame.opcode;
        fragments.bytes.insert(fragments.bytes.end(), payload.begin(), payload.end());
        if (frame.fin) {
          complete = fragments.opcode;
          message = fragments.bytes;
        }
      }
      if (complete) {
        silence.last_arrival = Clock::now();
        if (*complete == ws::Opcode::Text &&
            !is_valid_utf8(
                std::string_view(reinterpret_cast<const char*>(message.data()), message.size()))) {
          co_return co_await fail(
              1007, Error("read upstream: WebSocket protocol error: text message not UTF-8"));
        }
        const auto next = deliver(*complete, message);
        fragments.clear();
        if (next == FramePipeline::Next::EndConnection) {
          in.consume(total);
          const NatsSink* nats_sink = pipeline.nats();
          if (nats_sink == nullptr || !nats_sink->output.failed()) break;
          continue;  // a refused publish: given up on at the top of the loop
        }
      }
    } else {
      silence.last_arrival = Clock::now();
      if (frame.opcode == ws::Opcode::Close) {
        const auto close = ws::read_close_payload(payload);
        if (!close) {
          co_return co_await fail(
              1002, Error("read upstream: WebSocket protocol error: malformed close frame"));
        }
        QM_LOG(log::Level::Warn, TARGET, "upstream sent close frame",
               log::display("cf", close_frame_debug(*close)));
        controls.close(close->code);
        in.consume(total);
        co_await controls.wait_flushed();
        break;
      }
      if (frame.opcode == ws::Opcode::Ping) controls.pong(payload);
    }
    in.consume(total);
    in.trim();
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

  CursorTracker tracker(writer, settings.cursor_flush_secs);
  if (settings.nats_sink != nullptr) tracker.follow(&settings.nats_sink->acks);
  FramePipeline pipeline(wanted, sender, tracker, settings.max_frame_output_bytes,
                         settings.nats_sink);
  Silence silence;
  std::optional<AckWatch> ack_watch;
  if (settings.nats_sink != nullptr) ack_watch.emplace(*settings.nats_sink);
  // Subscribers are woken for everything published so far whenever the reader is about to wait.
  beast::get_lowest_layer(ws).on_idle([&pipeline] { pipeline.wake_subscribers(); });
  const std::function<void()> close_socket = [&ws] {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  };
  // Beast has opened the connection; from here the frames are read and written beneath it. The
  // reader, the watchdog and the writer of control frames run side by side, and the first of the
  // first two to end ends the others. The watchdog pings a quiet relay and drops one that stays
  // wholly silent, answering no ping, for the idle timeout; it is set by the quiet spell, never
  // once per message.
  auto& input = ws.next_layer();
  ControlWriter controls(executor);
  const Clock::duration idle_timeout = seconds(settings.idle_timeout_secs);
  // A named value: GCC 12 destroys a braced temporary handed to a coroutine twice.
  SilenceActions actions{
      .cut = cut,
      .ping = [&controls] { controls.ping(); },
      .tick_every = settings.nats_sink != nullptr ? kAckedCursorCheck : Clock::duration::zero(),
      .tick =
          [&] {
            tracker.maybe_flush();
            if (ack_watch && ack_watch->give_up()) cut();
          },
  };
  auto [order, read_failure, outcome, cut_failure, write_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor,
                         read_frames(input, controls, close_socket, pipeline, tracker, silence,
                                     stop, settings.max_message_bytes),
                         asio::deferred),
          asio::co_spawn(executor, cut_when_silent(silence, idle_timeout, std::move(actions)),
                         asio::deferred),
          asio::co_spawn(executor, controls.run(input), asio::deferred))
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
