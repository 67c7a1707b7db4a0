#include "relay/read_ahead_socket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using quillmere::ReadAheadSocket;

// A ReadAheadSocket connected over loopback to a plain socket for the test to write into.
struct Pair {
  asio::io_context io;
  ReadAheadSocket reader{io.get_executor()};
  tcp::socket writer{io};

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    reader.socket().connect(acceptor.local_endpoint());
    acceptor.accept(writer);
  }
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return bytes;
}

// Reads with request sizes cycling through `sizes` until the stream ends.
asio::awaitable<void> read_all(ReadAheadSocket& s, std::vector<std::size_t> sizes, std::string& out,
                               boost::system::error_code& end) {
  std::vector<char> chunk;
  for (std::size_t i = 0;; ++i) {
    chunk.resize(sizes[i % sizes.size()]);
    try {
      const std::size_t n = co_await s.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      out.append(chunk.data(), n);
    } catch (const boost::system::system_error& e) {
      end = e.code();
      co_return;
    }
  }
}

// Bytes written in bursts with pauses between them come out whole and in order, whatever the
// sizes asked for, the end of stream is reported, and the reader announces each wait for data.
TEST(ReadAheadSocket, DeliversTheStreamExactlyAndAnnouncesEachWait) {
  Pair pair;
  int idle = 0;
  pair.reader.on_idle([&idle] { ++idle; });
  const std::string sent = pattern(3 * ReadAheadSocket::kReadAheadBytes + 12345);
  std::string received;
  boost::system::error_code end;
  asio::co_spawn(pair.io, read_all(pair.reader, {1, 7, 1536, 70000, 300000}, received, end),
                 asio::detached);

  std::thread writer([&] {
    constexpr std::size_t kBursts = 8;
    const std::size_t burst = sent.size() / kBursts + 1;
    for (std::size_t at = 0; at < sent.size(); at += burst) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      asio::write(pair.writer, asio::buffer(sent.data() + at, std::min(burst, sent.size() - at)));
    }
    pair.writer.shutdown(tcp::socket::shutdown_send);
  });
  pair.io.run();
  writer.join();

  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
  EXPECT_EQ(end, asio::error::eof);
  EXPECT_GE(idle, 1);
}

// A read that can be answered from buffered bytes still completes later, through the executor,
// never inside the call that started it.
TEST(ReadAheadSocket, CompletesBufferedReadsThroughTheExecutor) {
  Pair pair;
  asio::write(pair.writer, asio::buffer(std::string(100, 'x')));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  char byte = 0;
  std::vector<std::size_t> completed;
  std::function<void()> read_one = [&] {
    pair.reader.async_read_some(asio::buffer(&byte, 1),
                                [&](boost::system::error_code ec, std::size_t n) {
                                  ASSERT_FALSE(ec);
                                  completed.push_back(n);
                                  if (completed.size() < 100) read_one();
                                });
  };
  read_one();
  EXPECT_TRUE(completed.empty());
  pair.io.poll();
  EXPECT_EQ(completed, std::vector<std::size_t>(100, 1));
}

}  // namespace
