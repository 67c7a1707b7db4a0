#include "relay/upstream.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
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

#include "ops/log.hpp"
#include "ops/metrics.hpp"
#include "quillmere/utf8.hpp"
#include "relay/buffered_stream.hpp"
#include "relay/cursor.hpp"
#include "relay/read_ahead_socket.hpp"
#include "relay/upstream_target.hpp"
#include "relay/ws_frame.hpp"

namespace quillmere {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "quillmere_translator::upstream";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Used when RAND_bytes fails: masking guards proxies from script-chosen bytes, not our own frames.
constexpr std::array<std::uint8_t, 4> kFallbackMask = {0x51, 0x4d, 0x72, 0x1a};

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
  QM_LOG(log::Level::Info, kTarget, "upstream upgraded",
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

// How long a stop lets the durable outputs store what is in flight before the cursor is written.
constexpr std::chrono::milliseconds kDurableWaitAtStop{2000};

// When the relay last sent a complete message or control frame, shared by the reader and the
// watchdog of one connection (both on the upstream thread).
struct Silence {
  Clock::time_point last_arrival = Clock::now();
  bool paused = false;  // the reader waits for the outputs: the relay is not read, so not silent
  bool cut = false;     // the watchdog closed the connection
};

// What the silence watchdog does besides cutting: `ping` after half the idle timeout without an
// arrival, once per quiet spell, so a healthy quiet relay answers in time; and `tick` at each of
// its wake-ups, for the cursor of a relay that went quiet.
struct SilenceActions {
  std::function<void()> cut;
  std::function<void()> ping;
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
    const Clock::time_point now = Clock::now();
    if (silence.paused) silence.last_arrival = now;
    const Clock::time_point due = silence.last_arrival + idle_timeout;
    const Clock::time_point ping_due = silence.last_arrival + idle_timeout / 2;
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
    timer.expires_at(pinged_after == silence.last_arrival ? due : ping_due);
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
    if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) mask = kFallbackMask;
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

// What every connection of the upstream task shares: the settings, the outputs, the cursor, the
// stop, and the last seq of a connection that ended with an error and so wrote no cursor, which a
// stop still writes.
struct Subscription {
  const Translator& settings;
  const WantedSet& wanted;
  RelayOutputs outputs;
  CursorWriter& writer;
  RelaySignals& signals;
  const StopSignal& stop;
  std::optional<std::int64_t> unflushed;
};

// Reads the frames of one connection until it ends: ok for a clean end or a stop, the error for a
// failed read or a broken protocol. A binary message that arrives whole is handed to the pipeline
// where it lies in the read buffer. Every way out closes the socket.
template <class Stream>
class RelayReader {
 public:
  struct Parts {
    BufferedStream<Stream>& in;
    ControlWriter& controls;
    std::function<void()> close_socket;
    FramePipeline& pipeline;
    CursorTracker& tracker;
    Silence& silence;
    const StopSignal& stop;
    OutputGate& gate;
    std::uint64_t max_bytes;
  };
  explicit RelayReader(Parts parts) : p_(std::move(parts)) {}

  asio::awaitable<Result<void>> run() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      p_.gate.refresh();
      if (!p_.gate.has_room()) co_await pause_for_room();
      if (p_.stop.requested()) break;
      auto frame = co_await next_frame();
      if (!frame) co_return std::unexpected(std::move(frame).error());
      if (!*frame) break;  // a stop
      const std::size_t payload_bytes = static_cast<std::size_t>((*frame)->payload_bytes);
      const std::size_t total = (*frame)->header_bytes + payload_bytes;
      const auto payload = p_.in.data().subspan((*frame)->header_bytes, payload_bytes);
      // Two statements: GCC 12 miscompiles a co_await in each arm of a conditional.
      Step go_on;
      if ((*frame)->is_control()) {
        go_on = co_await take_control(**frame, payload);
      } else {
        go_on = co_await take_data(**frame, payload);
      }
      if (!go_on) co_return go_on.error();
      p_.in.consume(total);
      if (!*go_on) break;
      p_.in.trim();
      p_.tracker.maybe_flush();
    }
    co_await settle_at_stop();
    p_.close_socket();
    co_return Result<void>{};
  }

 private:
  using Step = std::expected<bool, Result<void>>;  // go on or end cleanly; or end with this

  // While a durable output takes no more, the relay is not read: nothing is dropped or held
  // meanwhile, and the relay's own flow control holds it back. Subscribers get what they have.
  asio::awaitable<void> pause_for_room() {
    p_.pipeline.flush_outputs();
    p_.silence.paused = true;
    while (!p_.gate.has_room() && !p_.stop.requested()) co_await p_.gate.wait_change();
    p_.silence.paused = false;
    p_.silence.last_arrival = Clock::now();
  }

  // A stop lets the durable outputs store what is in flight for a moment, so the cursor written
  // last names the last frame read and a restart repeats little; what they do not store in time
  // is repeated, and the stream drops it by message id. The wait never blocks the thread.
  asio::awaitable<void> settle_at_stop() {
    const auto noted = p_.tracker.noted_seq();
    if (p_.stop.requested() && p_.gate.durable() && noted) {
      co_await p_.gate.wait_durable(*noted, Clock::now() + kDurableWaitAtStop);
    }
    p_.tracker.final_flush();
  }

  // The next frame's header, with all of its payload in the buffer; nothing at a stop.
  asio::awaitable<Result<std::optional<ws::FrameHeader>>> next_frame() {
    using Next = Result<std::optional<ws::FrameHeader>>;
    auto header = ws::read_frame_header(p_.in.data());
    while (header && !*header) {
      auto filled = co_await fill(p_.in.data().size() + 1);
      if (!filled) co_return std::unexpected(std::move(filled).error());
      if (!*filled) co_return Next{};
      header = ws::read_frame_header(p_.in.data());
    }
    if (!header) {
      auto failed =
          co_await fail(1002, Error(fmt::format("read upstream: {}", ws::message(header.error()))));
      co_return std::unexpected(std::move(failed).error());
    }
    const ws::FrameHeader frame = **header;
    if (auto refused = data_frame_problem(frame)) {
      auto failed = co_await fail(refused->first, std::move(refused->second));
      co_return std::unexpected(std::move(failed).error());
    }
    const std::size_t total = frame.header_bytes + static_cast<std::size_t>(frame.payload_bytes);
    if (p_.in.data().size() < total) {
      auto filled = co_await fill(total);
      if (!filled) co_return std::unexpected(std::move(filled).error());
      if (!*filled) co_return Next{};
    }
    co_return frame;
  }

  // Reads until `bytes` are buffered: true once they are, false at a stop.
  asio::awaitable<std::expected<bool, Error>> fill(std::size_t bytes) {
    auto [ec] = co_await p_.in.async_fill(bytes, use_tuple);
    if (p_.stop.requested()) co_return false;
    if (ec) {
      p_.close_socket();
      co_return std::unexpected(io_error("read upstream", ec));
    }
    co_return true;
  }

  // A data frame that breaks the protocol or the size bound: the close code and the error.
  std::optional<std::pair<std::uint16_t, Error>> data_frame_problem(const ws::FrameHeader& frame) {
    if (frame.is_control()) return std::nullopt;
    if ((frame.opcode == ws::Opcode::Continuation) != fragments_.opcode.has_value()) {
      return std::pair{
          std::uint16_t{1002},
          Error(frame.opcode == ws::Opcode::Continuation
                    ? "read upstream: WebSocket protocol error: continuation of no message"
                    : "read upstream: WebSocket protocol error: a new message inside a "
                      "fragmented one")};
    }
    const std::uint64_t gathered = std::min<std::uint64_t>(p_.max_bytes, fragments_.bytes.size());
    if (frame.payload_bytes > p_.max_bytes - gathered) {
      return std::pair{std::uint16_t{1009},
                       Error(fmt::format(
                           "read upstream: message larger than max_message_bytes ({} bytes)",
                           p_.max_bytes))};
    }
    return std::nullopt;
  }

  // A data frame: a whole message goes to the pipeline; a fragment is gathered.
  asio::awaitable<Step> take_data(const ws::FrameHeader& frame,
                                  std::span<const std::uint8_t> payload) {
    std::span<const std::uint8_t> message = payload;
    std::optional<ws::Opcode> complete;  // the opcode of a message that is now whole
    if (frame.opcode != ws::Opcode::Continuation && frame.fin) {
      complete = frame.opcode;
    } else {
      if (!fragments_.opcode) fragments_.opcode = frame.opcode;
      fragments_.bytes.insert(fragments_.bytes.end(), payload.begin(), payload.end());
      if (frame.fin) {
        complete = fragments_.opcode;
        message = fragments_.bytes;
      }
    }
    if (!complete) co_return true;
    p_.silence.last_arrival = Clock::now();
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
    if (*complete == ws::Opcode::Text && !is_valid_utf8(text)) {
      // Awaited on its own: GCC 12 mishandles a co_await inside the co_return's expression.
      auto failed =
          co_await fail(1007, Error("read upstream: WebSocket protocol error: text message not UTF-8"));
      co_return std::unexpected(std::move(failed));
    }
    auto next = FramePipeline::Next::Continue;
    if (*complete == ws::Opcode::Binary) {
      next = p_.pipeline.handle_binary(message);
    } else {
      QM_LOG_LIMITED(log::Level::Warn, kTarget, "unexpected text frame",
                     log::u64("len", message.size()));
    }
    fragments_.clear();
    co_return next == FramePipeline::Next::Continue;
  }

  // A control frame: a ping is answered, a close is answered and ends the connection.
  asio::awaitable<Step> take_control(const ws::FrameHeader& frame,
                                     std::span<const std::uint8_t> payload) {
    p_.silence.last_arrival = Clock::now();
    if (frame.opcode == ws::Opcode::Ping) p_.controls.pong(payload);
    if (frame.opcode != ws::Opcode::Close) co_return true;
    const auto close = ws::read_close_payload(payload);
    if (!close) {
      auto failed =
          co_await fail(1002, Error("read upstream: WebSocket protocol error: malformed close frame"));
      co_return std::unexpected(std::move(failed));
    }
    QM_LOG(log::Level::Warn, kTarget, "upstream sent close frame",
           log::display("cf", close_frame_debug(*close)));
    p_.controls.close(close->code);
    co_await p_.controls.wait_flushed();
    co_return false;
  }

  // Tells the relay why, gives the close frame the time the watchdog allows, and ends.
  asio::awaitable<Result<void>> fail(std::uint16_t code, Error error) {
    p_.controls.close(code);
    co_await p_.controls.wait_flushed();
    p_.close_socket();
    co_return std::unexpected(std::move(error));
  }

  Parts p_;
  Fragments fragments_;
};

// Opens the connection within the connect timeout: ok, or why not. A stop or the deadline cuts
// the attempt short.
template <class Socket>
asio::awaitable<Result<void>> open_within(Socket& ws, tcp::resolver& resolver,
                                          const UpstreamTarget& target, Abandoned& abandoned,
                                          const std::function<void()>& cut,
                                          std::uint64_t timeout_secs) {
  bool timed_out = false;
  auto opened = co_await guarded(open(ws, resolver, target, abandoned),
                                 deadline(seconds(timeout_secs), [&] {
                                   timed_out = true;
                                   cut();
                                 }));
  if (timed_out) {
    co_return std::unexpected(
        Error(fmt::format("connect to upstream timed out after {} s", timeout_secs)));
  }
  co_return opened;
}

// One connection over an unopened WebSocket stream: open it, then read until it ends, is cut by
// the silence watchdog, or a stop is requested. Beast opens the connection; from there the frames
// are read and written beneath it. The reader, the watchdog and the writer of control frames run
// side by side, and the first of the first two to end ends the others.
template <class Socket>
asio::awaitable<Result<void>> run_websocket(Socket& ws, const UpstreamTarget& target,
                                            Subscription& sub) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  Abandoned abandoned;
  OutputGate& gate = sub.outputs.gate;
  // Shutting the socket down wakes whatever waits on it with an end of stream, the way a relay
  // that hangs up would; it is closed once the reader has seen that. A socket not connected yet
  // has nothing to shut down and is closed at once. A reader waiting for the outputs is woken.
  const auto cut = [&] {
    abandoned.yes = true;
    resolver.cancel();
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    if (ec) socket.close(ec);
    gate.interrupt();
  };
  const StopSignal::Hook on_stop = sub.stop.on_stop(cut);
  if (sub.stop.requested()) co_return Result<void>{};
  auto opened = co_await open_within(ws, resolver, target, abandoned, cut,
                                     sub.settings.connect_timeout_secs);
  if (sub.stop.requested()) co_return Result<void>{};
  if (!opened) co_return opened;
  metrics::upstream_connected().set(1);

  CursorTracker tracker(sub.writer, sub.settings.cursor_flush_secs);
  if (gate.durable()) tracker.follow(&gate);
  // The cursor moves as the outputs store, not only as frames come, so also while the relay is
  // quiet or the reader waits.
  gate.on_report([&tracker] { tracker.maybe_flush(); });
  const auto forget_tracker = std::unique_ptr<OutputGate, void (*)(OutputGate*)>(
      &gate, [](OutputGate* g) { g->on_report({}); });
  FramePipeline pipeline(sub.wanted, sub.outputs.outputs, tracker,
                         sub.settings.max_frame_output_bytes, &sub.signals);
  pipeline.emit_sync_events(sub.settings.emit_sync_events);
  // Subscribers are woken for everything handed over so far whenever the reader is about to wait.
  beast::get_lowest_layer(ws).on_idle([&pipeline] { pipeline.flush_outputs(); });
  Silence silence;
  auto& input = ws.next_layer();
  ControlWriter controls(executor);
  RelayReader<std::remove_cvref_t<decltype(input.next_layer())>> reader({
      .in = input,
      .controls = controls,
      .close_socket = [&ws] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
      },
      .pipeline = pipeline,
      .tracker = tracker,
      .silence = silence,
      .stop = sub.stop,
      .gate = gate,
      .max_bytes = sub.settings.max_message_bytes,
  });
  // A named value: GCC 12 destroys a braced temporary handed to a coroutine twice.
  SilenceActions actions{.cut = cut,
                         .ping = [&controls] { controls.ping(); },
                         .tick = [&tracker] { tracker.maybe_flush(); }};
  auto [order, read_failure, outcome, cut_failure, write_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, reader.run(), asio::deferred),
          asio::co_spawn(executor,
                         cut_when_silent(silence, seconds(sub.settings.idle_timeout_secs),
                                         std::move(actions)),
                         asio::deferred),
          asio::co_spawn(executor, controls.run(input), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (read_failure) std::rethrow_exception(read_failure);
  if (tracker.last_seq()) {
    const bool flushed = sub.stop.requested() || (outcome && !silence.cut);
    sub.unflushed = flushed ? std::nullopt : tracker.last_seq();
  }
  if (silence.cut && !sub.stop.requested()) {
    co_return std::unexpected(
        Error(fmt::format("no message from upstream for {} s", sub.settings.idle_timeout_secs)));
  }
  co_return outcome;
}

// One connection from opening to end: ok for a clean end (and for a stop), an error for a failed
// or timed-out open, a failed read or a silent relay. An error end writes no cursor.
asio::awaitable<Result<void>> run_connection(const std::string& url, Subscription& sub) {
  auto target = parse_upstream_target(url);
  if (!target) co_return std::unexpected(std::move(target).error());
  auto executor = co_await asio::this_coro::executor;
  if (!target->tls) {
    PlainSocket ws(executor);
    co_return co_await run_websocket(ws, *target, sub);
  }
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) co_return std::unexpected(io_error("load system root certificates", ec));
  tls.set_verify_mode(ssl::verify_peer);
  TlsSocket ws(executor, tls);
  co_return co_await run_websocket(ws, *target, sub);
}

// Where the next connection starts: a write still on its way to the disk holds the newest
// cursor, which the file would not; then the file; then the live head.
std::optional<std::int64_t> resume_point(const CursorWriter& writer,
                                         const std::filesystem::path& cursor_path) {
  if (auto unsettled = writer.unsettled()) return unsettled;
  auto read = read_cursor(cursor_path);
  if (read) return *read;
  const CursorReadError& failure = read.error();
  if (!failure.content) {
    QM_LOG(log::Level::Warn, kTarget, "cursor read failed, starting from head",
           log::display("err", failure.reason), log::display("path", cursor_path.native()));
    return std::nullopt;
  }
  // What the file holds, as far as a log line should carry it.
  constexpr std::size_t kShownBytes = 64;
  std::string shown = lossy_utf8(std::string_view(*failure.content).substr(0, kShownBytes));
  if (failure.content->size() > kShownBytes) shown += "...";
  QM_LOG(log::Level::Warn, kTarget, "cursor read failed, starting from head",
         log::display("err", failure.reason), log::display("path", cursor_path.native()),
         log::str("content", shown));
  return std::nullopt;
}

void log_connection_end(const Result<void>& outcome) {
  if (outcome) {
    QM_LOG(log::Level::Warn, kTarget, "upstream loop ended cleanly (stream closed)");
  } else {
    QM_LOG(log::Level::Error, kTarget, "upstream loop exited with error",
           log::display("err", outcome.error().message()));
  }
  metrics::upstream_reconnects().with(outcome ? "clean_eof" : "error").increment();
}

// Waits `delay_ms` before the next attempt, or until a stop.
asio::awaitable<void> back_off(asio::steady_timer& timer, std::uint64_t delay_ms,
                               const StopSignal& stop) {
  QM_LOG(log::Level::Info, kTarget, "reconnecting after backoff", log::u64("backoff_ms", delay_ms));
  // Steady-clock durations top out near 292 years; a longer delay waits "for ever" all the same.
  constexpr std::uint64_t kMaxWaitMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  timer.expires_after(std::chrono::milliseconds(std::min(delay_ms, kMaxWaitMs)));
  const StopSignal::Hook on_stop = stop.on_stop([&timer] { timer.cancel(); });
  co_await timer.async_wait(use_tuple);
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

asio::awaitable<void> run_upstream(const Translator& settings, RelayOutputs outputs,
                                   CursorWriter& writer, RelaySignals& signals, StopSignal stop) {
  const WantedSet wanted(settings.wanted_collections.begin(), settings.wanted_collections.end());
  Subscription sub{settings, wanted, outputs, writer, signals, stop, std::nullopt};
  std::uint64_t delay_ms = settings.reconnect_min_delay_ms;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.requested()) {
    metrics::upstream_connected().set(0);
    const std::optional<std::int64_t> cursor = resume_point(writer, settings.cursor_path);
    const std::string url = build_upstream_url(settings.upstream_url, cursor);
    QM_LOG(log::Level::Info, kTarget, "connecting to upstream", log::display("url", url),
           log::display("starting_cursor",
                        cursor ? fmt::format("Some({})", *cursor) : std::string("None")));
    signals.connecting(cursor);
    const auto outcome = co_await run_connection(url, sub);
    metrics::upstream_connected().set(0);
    if (stop.requested()) break;
    log_connection_end(outcome);
    co_await back_off(timer, delay_ms, stop);
    const bool error_frame_end = signals.take_error_frame_end();
    delay_ms = next_backoff(delay_ms, settings.reconnect_min_delay_ms,
                            settings.reconnect_max_delay_ms, outcome && !error_frame_end);
  }
  // A stop between connections still leaves the cursor of the last frame published.
  if (sub.unflushed) writer.submit(*sub.unflushed, CursorWriter::Kind::Final);
  metrics::upstream_connected().set(0);
  // No frame comes any more: the socket output lets go of the channel, so that subscribers take
  // what is left and end.
  for (Output* output : outputs.outputs) output->close();
}

}  // namespace quillmere
