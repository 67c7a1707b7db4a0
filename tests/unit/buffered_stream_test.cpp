#include "relay/buffered_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/read_ahead_socket.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Stream = quillmere::BufferedStream<quillmere::ReadAheadSocket>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A buffered stream connected over loopback to a plain socket for the test to write into.
struct Pair {
  asio::io_context io;
  Stream reader{io.get_executor()};
  tcp::socket writer{io};

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    reader.next_layer().socket().connect(acceptor.local_endpoint());
    acceptor.accept(writer);
  }

  void run(asio::awaitable<void> test) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await std::move(test);
          done = true;
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(done);
  }
};

std::string_view text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The upgrade response and the relay's first frames arrive in one piece; whatever the upgrade
// reader asks for, it gets the response and nothing past its blank line, which stays buffered.
TEST(BufferedStream, HandsTheUpgradeReaderNothingPastTheResponse) {
  const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  const std::string frames =
      "\x82\x03"
      "abc"
      "\x82\x01"
      "\r";
  for (const std::size_t ask : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
    SCOPED_TRACE(ask);
    Pair pair;
    asio::write(pair.writer, asio::buffer(response + frames));
    pair.run([&]() -> asio::awaitable<void> {
      std::string got;
      std::vector<char> chunk(ask);
      while (got.size() < response.size()) {
        auto [ec, n] = co_await pair.reader.async_read_some(asio::buffer(chunk), use_tuple);
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
        got.append(chunk.data(), n);
      }
      EXPECT_EQ(got, response);
      // Past the response, the reader takes frames from the buffer.
      auto [ec] = co_await pair.reader.async_fill(frames.size(), use_tuple);
      EXPECT_FALSE(ec);
      EXPECT_EQ(text(pair.reader.data()), frames);
      // Once the response has gone, reads through Beast's side are no longer held back.
      std::vector<char> rest(64);
      auto [ec2, n] = co_await pair.reader.async_read_some(asio::buffer(rest), use_tuple);
      EXPECT_FALSE(ec2);
      EXPECT_EQ(std::string(rest.data(), n), frames);
    }());
  }
}

// A fill waits for the bytes it needs, grows the buffer for a message larger than it, keeps
// what was there, and gives the memory back once the large message is consumed; the end of the
// stream is an error.
TEST(BufferedStream, FillsGrowsAndTrims) {
  Pair pair;
  const std::size_t large = 3 * Stream::kBaseBytes + 17;
  std::string sent(large, '\0');
  for (std::size_t i = 0; i < large; ++i) sent[i] = static_cast<char>(i * 7);
  std::thread writer([&] {
    asio::write(pair.writer, asio::buffer(std::string("\r\n\r\n") + sent));
    pair.writer.shutdown(tcp::socket::shutdown_send);
  });
  pair.run([&]() -> asio::awaitable<void> {
    // The upgrade response's end goes to Beast's side; everything after it stays buffered.
    std::vector<char> head(4096);
    auto [head_ec, n] = co_await pair.reader.async_read_some(asio::buffer(head), use_tuple);
    EXPECT_FALSE(head_ec);
    EXPECT_EQ(n, 4u);
    auto [ec] = co_await pair.reader.async_fill(large, use_tuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(text(pair.reader.data()), sent);
    EXPECT_GE(pair.reader.capacity(), large);
    pair.reader.consume(large - 10);
    pair.reader.trim();
    EXPECT_EQ(pair.reader.capacity(), Stream::kBaseBytes);
    EXPECT_EQ(text(pair.reader.data()), sent.substr(large - 10));
    auto [end] = co_await pair.reader.async_fill(11, use_tuple);
    EXPECT_EQ(end, asio::error::eof);
  }());
  writer.join();
}

}  // namespace
