// quillmere-replay: a loopback WebSocket relay that serves recorded upstream frames to every
// client.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/usage.hpp"
#include "frame_seq.hpp"
#include "net/endpoint.hpp"
#include "quillmere/ipc.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Frame {
  std::string bytes;
  std::optional<quillmere::replay::SeqField> seq;
};

struct Options {
  std::string listen = "127.0.0.1:9002";
  std::vector<std::string> files;
  unsigned rate = 0;
  bool loop = false;
  bool advance_seq = false;
  bool close_when_done = false;
  bool hold = false;
};

// With --hold, clients wait here after their handshake until SIGUSR1 releases all of them, so a
// demonstration can connect its subscribers before the first frame goes out.
struct Hold {
  explicit Hold(asio::io_context& io) : gate(io, asio::steady_timer::time_point::max()) {}
  bool held = false;
  asio::steady_timer gate;  // never expires; cancelled on release
};

template <class... Args>
void note(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "quillmere-replay: {}\n", fmt::format(format, std::forward<Args>(args)...));
}

// Appends the frames of one recording: records of a 4-byte little-endian length and the bytes.
bool load_frames(const std::string& path, std::vector<Frame>& frames) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    note("cannot open {}", path);
    return false;
  }
  // A recording holds upstream frames, which are not bound by the IPC payload limit; no 32-bit
  // length exceeds this one, so next() cannot fail.
  quillmere::FrameDecoder decoder(std::numeric_limits<std::uint32_t>::max());
  decoder.feed(std::string{std::istreambuf_iterator<char>(in), {}});
  while (const auto payload = decoder.next().value()) {
    std::string bytes(*payload);
    const auto seq = quillmere::replay::find_seq(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    frames.push_back({std::move(bytes), seq});
  }
  if (decoder.buffered() > 0) {
    note("{}: truncated {} at byte {}", path, decoder.buffered() < 4 ? "length" : "frame",
         decoder.consumed());
    return false;
  }
  return true;
}

// The `cursor` query parameter of the request target, when it holds a signed 64-bit number.
std::optional<std::int64_t> requested_cursor(std::string_view target, std::string& problem) {
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  const auto params = url->params();
  const auto it = params.find("cursor");
  if (it == params.end()) return std::nullopt;
  const std::string text = (*it).value;
  std::int64_t cursor = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cursor);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    problem = fmt::format(", cursor {:?} ignored", text);
    return std::nullopt;
  }
  return cursor;
}

constexpr std::size_t kBatchBytes = std::size_t{256} * 1024;

// Appends `payload` as one final, unmasked binary WebSocket frame, as a server sends it.
void append_binary_message(std::string& out, std::string_view payload) {
  out.push_back(static_cast<char>(0x82));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  out.append(payload);
}

asio::awaitable<void> serve_client(tcp::socket socket, const std::vector<Frame>& frames,
                                   const Options& options, Hold& hold) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const std::string peer = fmt::format("{}:{}", remote.address().to_string(), remote.port());

  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  if (auto [read_ec, n] = co_await http::async_read(socket, buffer, request, use_tuple); read_ec) {
    note("client {}: reading the request failed: {}", peer, read_ec.message());
    co_return;
  }
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.binary(true);
  ws.auto_fragment(false);
  if (auto [accept_ec] = co_await ws.async_accept(request, use_tuple); accept_ec) {
    note("client {}: handshake failed: {}", peer, accept_ec.message());
    co_return;
  }

  std::string problem;
  const auto cursor = requested_cursor(request.target(), problem);
  note("client {} connected: {}{}", peer, std::string_view(request.target()), problem);
  if (hold.held) co_await hold.gate.async_wait(use_tuple);

  // The cursor skips what the client has seen; later passes of --loop replay everything, unless
  // --advance-seq makes every pass new frames: pass p adds p times the recording's seq span.
  std::int64_t low = std::numeric_limits<std::int64_t>::max();
  std::int64_t high = std::numeric_limits<std::int64_t>::min();
  for (const Frame& frame : frames) {
    if (frame.seq && frame.seq->value >= 0) {
      low = std::min(low, frame.seq->value);
      high = std::max(high, frame.seq->value);
    }
  }
  const bool advance = options.advance_seq && low <= high;
  const std::int64_t seq_span = advance ? high - low + 1 : 0;
  std::int64_t pass = advance && cursor && *cursor >= low ? (*cursor - low) / seq_span : 0;
  std::string shifted;
  std::uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer pace(ws.get_executor());
  // Frames go out already framed, straight on the socket, in batches at full speed, so the relay
  // side is never what a throughput measurement measures.
  std::string batch;
  std::uint64_t batched = 0;
  auto flush = [&]() -> asio::awaitable<bool> {
    if (batch.empty()) co_return true;
    auto [write_ec, n] =
        co_await asio::async_write(ws.next_layer(), asio::buffer(batch), use_tuple);
    if (write_ec) {
      note("client {} gone after {} frames: {}", peer, sent, write_ec.message());
      co_return false;
    }
    sent += batched;
    batched = 0;
    batch.clear();
    co_return true;
  };
  for (bool first_pass = true;; first_pass = false, ++pass) {
    const std::int64_t shift = pass * seq_span;
    for (const Frame& frame : frames) {
      const bool shifts = shift != 0 && frame.seq && frame.seq->value >= 0;
      if (cursor && frame.seq && (first_pass || advance) &&
          frame.seq->value + (shifts ? shift : 0) <= *cursor) {
        continue;
      }
      std::string_view bytes = frame.bytes;
      if (shifts) {
        shifted = quillmere::replay::with_seq(frame.bytes, *frame.seq,
                                              static_cast<std::uint64_t>(frame.seq->value + shift));
        bytes = shifted;
      }
      if (options.rate != 0) {
        // Paced: a frame not yet due waits for its time, after everything due before it went
        // out. Frames already due go out together, so a high rate is kept even though one
        // timer wait per frame could never keep it; at a rate the timer keeps up with, every
        // frame is its own write.
        const auto due =
            start + std::chrono::nanoseconds((sent + batched) * 1'000'000'000 / options.rate);
        if (due > std::chrono::steady_clock::now()) {
          if (!co_await flush()) co_return;
          pace.expires_at(due);
          co_await pace.async_wait(use_tuple);
        }
      }
      append_binary_message(batch, bytes);
      ++batched;
      if (batch.size() >= kBatchBytes && !co_await flush()) co_return;
    }
    if (!options.loop || frames.empty()) break;
  }
  if (!co_await flush()) co_return;

  if (options.close_when_done) {
    auto [close_ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
    note("client {} closed after {} frames{}", peer, sent,
         close_ec ? ": " + close_ec.message() : std::string());
    co_return;
  }
  // Stay connected and idle, answering pings, until the client leaves.
  for (;;) {
    auto [read_ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (read_ec) break;
    buffer.consume(n);
  }
  note("client {} left after {} frames", peer, sent);
}

asio::awaitable<void> accept_clients(tcp::acceptor& acceptor, const std::vector<Frame>& frames,
                                     const Options& options, Hold& hold) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      note("accept failed: {}", ec.message());
      asio::steady_timer backoff(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve_client(std::move(socket), frames, options, hold),
                   asio::detached);
  }
}

std::optional<tcp::endpoint> resolve_listen(asio::io_context& io, const std::string& listen) {
  const auto split = quillmere::split_listen_address(listen);
  if (!split) {
    note("--listen needs HOST:PORT, got {:?}", listen);
    return std::nullopt;
  }
  // The port goes to the resolver as written, so a service name such as "http" stands for its port.
  tcp::resolver resolver(io);
  beast::error_code ec;
  const auto results = resolver.resolve(split->host, *split->port, ec);
  if (ec || results.empty()) {
    note("cannot resolve {}: {}", listen, ec ? ec.message() : "no address");
    return std::nullopt;
  }
  return results.begin()->endpoint();
}

int run(int argc, char** argv) {
  CLI::App app{"Serves recorded upstream frames over WebSocket to every client, on any path."};
  quillmere::tools::add_version_flag(app, "quillmere-replay");
  Options options;
  app.add_option("--listen", options.listen, "HOST:PORT to listen on (port 0: any free port)")
      ->capture_default_str();
  app.add_option("--file", options.files,
                 "recording: records of a 4-byte little-endian length and the frame "
                 "(repeatable; served in the order given)")
      ->required();
  app.add_option("--rate", options.rate, "frames per second per client (0: full speed)")
      ->capture_default_str();
  app.add_flag("--loop", options.loop,
               "start over after the last frame; the cursor applies to the first pass only");
  app.add_flag("--advance-seq", options.advance_seq,
               "with --loop, each pass adds the recording's seq span to every seq, so the "
               "client sees new frames rather than repeats; the cursor then applies to every "
               "pass");
  app.add_flag("--close-when-done", options.close_when_done,
               "send a close frame after the last frame (otherwise stay connected, idle)");
  app.add_flag("--hold", options.hold,
               "accept clients but send them nothing until the process receives SIGUSR1");
  if (const auto status = quillmere::tools::parse_command_line(app, "quillmere-replay", argc, argv)) {
    return *status;
  }

  std::vector<Frame> frames;
  for (const auto& file : options.files) {
    if (!load_frames(file, frames)) return 1;
  }

  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  // Ready for SIGUSR1 before the port opens: whoever sends it waits for the port first.
  Hold hold(io);
  hold.held = options.hold;
  asio::signal_set release(io);
  if (options.hold) {
    release.add(SIGUSR1);
    release.async_wait([&hold](const beast::error_code& ec, int) {
      if (ec) return;
      note("SIGUSR1: sending frames");
      hold.held = false;
      hold.gate.cancel();
    });
  }
  const auto endpoint = resolve_listen(io, options.listen);
  if (!endpoint) return 1;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  if (acceptor.open(endpoint->protocol(), ec); !ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(*endpoint, ec); !ec)
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    note("cannot listen on {}: {}", options.listen, ec.message());
    return 1;
  }
  const auto local = acceptor.local_endpoint();
  note("listening on {}:{} with {} frames", local.address().to_string(), local.port(),
       frames.size());

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const beast::error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept_clients(acceptor, frames, options, hold), asio::detached);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "quillmere-replay: {}\n", e.what());
    return 1;
  }
}
