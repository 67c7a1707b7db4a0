/*
 * Checks the framing of messages between processes: a 4-byte little-endian length, then the
 * payload. The writing side is tested against a scripted stream that can shorten or fail its
 * writes, and through append_frame, which builds the same bytes in a string. The reading side
 * feeds such bytes to FrameDecoder in pieces of different sizes and drains the payloads that are
 * complete. A last test sends two frames through a connected pair of sockets, where writer and
 * reader have to make progress together.
 */
#include "quillmere/ipc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "write_frame.hpp"

namespace quillmere {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// A stream that takes at most `per_write` bytes per call (0: reports zero bytes written), and
// fails the call numbered `fail_at` (counting from 0) with `error`.
struct ScriptedStream {
  // The tests fill this struct by position, as executor, per_write and fail_at, so the order of
  // the first members matters.
  asio::any_io_executor executor;
  std::size_t per_write = SIZE_MAX;
  // Calls are counted from 0, so -1 matches none of them and the stream doesn't fail.
  int fail_at = -1;
  boost::system::error_code error = asio::error::broken_pipe;
  Bytes written;
  int calls = 0;

  // Has the shape that Asio's composed writes expect of a stream, so the code under test can await
  // it like a socket. The lambda holds a pointer to the stream, which must therefore outlive the
  // write.
  template <class Token>
  auto async_write_some(asio::const_buffer buffer, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffer](auto handler) {
          boost::system::error_code ec;
          std::size_t n = 0;
          // The failing call is counted as well but takes no bytes, so `written` holds just what
          // earlier calls accepted.
          if (calls++ == fail_at) {
            ec = error;
          } else {
            // May be less than the buffer holds, as with a real socket; the caller has to come
            // back with the rest.
            n = std::min(buffer.size(), per_write);
            const auto* p = static_cast<const std::uint8_t*>(buffer.data());
            written.insert(written.end(), p, p + n);
          }
          // The handler is posted and not called directly, since an asynchronous operation must
          // not complete inside the call that starts it. It is moved because handlers may be
          // move-only, and the lambda is mutable so that the handler can be called as non-const.
          asio::post(executor, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
        },
        token);
  }
};

// Runs `write_frame_for_test` to completion on its own io_context.
Result<void> run_write(ScriptedStream& stream, asio::io_context& io, std::string_view payload) {
  // Empty until the coroutine ends, so Result<void> needs no placeholder value here.
  std::optional<Result<void>> result;
  asio::co_spawn(io, write_frame_for_test(stream, payload),
                 [&](const std::exception_ptr&, Result<void> r) { result = std::move(r); });
  // Returns once no work is left, which is after the completion handler has stored the result. The
  // context is then stopped, which is why each case below makes a new one.
  io.run();
  return *result;
}

Bytes frame_bytes(std::initializer_list<std::uint8_t> prefix, std::string_view payload) {
  Bytes out(prefix);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The expected prefixes show the byte order: 300 is 0x012c and gives 2c 01 00 00, and 4194304 is
// 0x00400000 and gives 00 00 40 00. An empty payload is still a frame, of four zero bytes. With
// one byte per write the 7-byte payload takes 11 calls, so the writer must carry on in the right
// place after each short write.
TEST(WriteFrame, WritesLittleEndianLengthThenPayload) {
  const std::string big(4194304, 'x');
  const struct {
    const char* name;
    std::string payload;
    std::size_t per_write;
    Bytes expected;
  } cases[] = {
      {"two bytes", "{}", SIZE_MAX, {0x02, 0x00, 0x00, 0x00, '{', '}'}},
      {"empty", "", SIZE_MAX, {0x00, 0x00, 0x00, 0x00}},
      {"300 bytes", std::string(300, 'a'), SIZE_MAX,
       frame_bytes({0x2c, 0x01, 0x00, 0x00}, std::string(300, 'a'))},
      {"one byte per write", "{\"a\":1}", 1, frame_bytes({0x07, 0x00, 0x00, 0x00}, "{\"a\":1}")},
      {"largest payload", big, SIZE_MAX, frame_bytes({0x00, 0x00, 0x40, 0x00}, big)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedStream stream{io.get_executor(), c.per_write};
    const auto result = run_write(stream, io, c.payload);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(stream.written == c.expected);
  }
}

// bytes_written shows how far each write got. A payload over the limit is refused before its
// length goes out, so nothing is sent. A stream that takes zero bytes without an error must end in
// "write zero", or the writer would try for ever. With one byte per write and the failure at call
// 2, calls 0 and 1 have left 2 bytes. With unlimited writes, failing call 1 leaves 4 bytes: the
// length goes out in a call of its own, before the payload.
TEST(WriteFrame, ReportsRefusalsAndStreamErrors) {
  const struct {
    const char* name;
    std::string payload;
    std::size_t per_write;
    int fail_at;
    std::string error;
    std::size_t bytes_written;
  } cases[] = {
      {"one byte too large", std::string(4194305, 'x'), SIZE_MAX, -1,
       "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304", 0},
      {"zero bytes accepted", "{}", 0, -1, "write zero", 0},
      {"error on the length", "{}", SIZE_MAX, 0, "Broken pipe", 0},
      {"error inside the length", "{}", 1, 2, "Broken pipe", 2},
      {"error on the payload", "{}", SIZE_MAX, 1, "Broken pipe", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedStream stream{io.get_executor(), c.per_write, c.fail_at};
    const auto result = run_write(stream, io, c.payload);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(stream.written.size(), c.bytes_written);
  }
}

TEST(CheckFrameSize, RefusesLengthsBeyondTheLimitAndU32) {
  EXPECT_TRUE(check_frame_size(0).has_value());
  EXPECT_TRUE(check_frame_size(kMaxFrameBytes).has_value());
  EXPECT_EQ(check_frame_size(kMaxFrameBytes + 1).error().message(),
            "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304");
  // 2^32 is over both limits; the expected text shows that not fitting the prefix is reported
  // ahead of the smaller limit.
  EXPECT_EQ(check_frame_size(std::size_t{1} << 32).error().message(), "frame exceeds u32");
}

// Frames are added behind what the batch holds, so several can be gathered in one string. A
// refused payload must leave the batch as it was: a length without its payload would make a reader
// take the bytes that follow for the wrong thing.
TEST(AppendFrame, AppendsLengthThenPayloadOrNothing) {
  std::string batch = "ab";
  ASSERT_TRUE(append_frame(batch, "{}").has_value());
  ASSERT_TRUE(append_frame(batch, "").has_value());
  EXPECT_EQ(append_frame(batch, std::string(kMaxFrameBytes + 1, 'x')).error().message(),
            "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304");
  // The length is given because the literal has zero bytes inside, where a plain C string would
  // end. It is 2 for "ab", 6 for the first frame and 4 for the empty one, 12 in all.
  EXPECT_EQ(batch, std::string("ab\x02\0\0\0{}\0\0\0\0", 12));
}

// Every payload `decoder` has complete, in order.
std::vector<std::string> drain(FrameDecoder& decoder) {
  std::vector<std::string> payloads;
  for (;;) {
    auto next = decoder.next();
    EXPECT_TRUE(next.has_value()) << next.error().message();
    // There are two layers: the outer one tells an error from success, the inner one tells a
    // payload from "not complete yet". Both an error and an incomplete frame end the loop. An
    // empty payload has a value in both layers and is kept.
    if (!next || !*next) return payloads;
    payloads.emplace_back(**next);
  }
}

// The stream is 6 + 4 + 304 + 13 = 327 bytes long, and each cut from 0 to 327 is tried, so the
// break also falls inside a length, between a length and its payload, and around the empty frame.
// Splits 0 and 327 feed an empty piece, which must change nothing.
TEST(FrameDecoder, TakesFramesSplitAtEveryByte) {
  const std::vector<std::string> payloads = {"{}", "", std::string(300, 'a'), "{\"seq\":1}"};
  std::string stream;
  for (const auto& p : payloads) ASSERT_TRUE(append_frame(stream, p).has_value());
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    FrameDecoder decoder;
    decoder.feed(std::string_view(stream).substr(0, split));
    // Draining between the two feeds makes the decoder keep a partial frame across calls to next,
    // and not only across feeds.
    std::vector<std::string> got = drain(decoder);
    decoder.feed(std::string_view(stream).substr(split));
    for (auto& p : drain(decoder)) got.push_back(std::move(p));
    EXPECT_EQ(got, payloads);
    EXPECT_EQ(decoder.buffered(), 0u);
    // Counts the length prefixes as well as the payloads, so it equals the whole stream once all
    // frames are taken.
    EXPECT_EQ(decoder.consumed(), stream.size());
  }
}

TEST(FrameDecoder, OneByteAtATimeAndSeveralFramesInOneFeed) {
  std::string stream;
  for (const char* p : {"one", "two", "three"}) ASSERT_TRUE(append_frame(stream, p).has_value());
  FrameDecoder byte_by_byte;
  std::vector<std::string> got;
  for (const char c : stream) {
    byte_by_byte.feed(std::string_view(&c, 1));
    for (auto& p : drain(byte_by_byte)) got.push_back(std::move(p));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));

  FrameDecoder at_once;
  // The added piece announces 5 bytes but brings only 2, so it can't be completed.
  at_once.feed(stream + std::string("\x05\0\0\0ab", 6));
  EXPECT_EQ(drain(at_once), (std::vector<std::string>{"one", "two", "three"}));
  // The 4 bytes of length and the 2 of payload stay buffered, and consumed covers only the three
  // whole frames, 7 + 7 + 9 = 23 bytes.
  EXPECT_EQ(at_once.buffered(), 6u);  // a partial frame left when the stream ends
  EXPECT_EQ(at_once.consumed(), stream.size());
}

// The limit is the decoder's own and can be set lower than kMaxFrameBytes, as the case with 10
// shows. The first prefix, 01 00 40 00, reads as 0x00400001, or 4194305, one over the limit.
TEST(FrameDecoder, RefusesALengthOverTheLimit) {
  const struct {
    const char* name;
    std::size_t max_length;
    std::string prefix;
    std::string error;
  } cases[] = {
      {"one over MAX_FRAME_BYTES", kMaxFrameBytes, std::string("\x01\0\x40\0", 4),
       "frame of 4194305 bytes exceeds the limit of 4194304"},
      {"largest u32", kMaxFrameBytes, "\xff\xff\xff\xff",
       "frame of 4294967295 bytes exceeds the limit of 4194304"},
      {"one over a smaller limit", 10, std::string("\x0b\0\0\0", 4),
       "frame of 11 bytes exceeds the limit of 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder(c.max_length);
    std::string stream;
    ASSERT_TRUE(append_frame(stream, "ok").has_value());
    // A good frame stands before the bad length in the same feed. It must still be delivered,
    // since the error concerns only what comes after it.
    decoder.feed(stream + c.prefix);
    auto first = decoder.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "ok");
    // Refused as soon as the length is there, before any payload arrives, and for good.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto refused = decoder.next();
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), c.error);
    }
  }
  FrameDecoder at_limit;
  // A length equal to the limit is allowed. With no payload yet, next reports neither an error nor
  // a frame and waits for more.
  at_limit.feed(std::string("\0\0\x40\0", 4));
  const auto waiting = at_limit.next();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value());
}

TEST(WriteFrame, FramesFollowEachOtherOnARealSocket) {
  asio::io_context io;
  asio::local::stream_protocol::socket writer(io), reader(io);
  asio::local::connect_pair(writer, reader);
  const std::string big(4194304, 'y');
  // Has exactly the size of both frames, prefixes included. async_read completes when this buffer
  // is full, so the reader needs no knowledge of the framing.
  Bytes received(4 + 2 + 4 + big.size());
  std::optional<Result<void>> first, second;
  std::optional<boost::system::error_code> read_error;

  // Writer and reader are two coroutines on one context because the second frame is 4 MiB: once
  // the socket's buffer is full the writer can go on only while the other end is being read.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first = co_await write_frame_for_test(writer, "{}");
        second = co_await write_frame_for_test(writer, big);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // as_tuple returns the error code as a value instead of throwing it, so it can be checked
        // after the run.
        auto [ec, n] = co_await asio::async_read(reader, asio::buffer(received),
                                                 asio::as_tuple(asio::use_awaitable));
        read_error = ec;
      },
      asio::detached);
  io.run();

  ASSERT_TRUE(first && first->has_value());
  ASSERT_TRUE(second && second->has_value());
  ASSERT_EQ(read_error, boost::system::error_code());
  // The first 10 bytes are the whole first frame and the length of the second, so no byte lies
  // between the two frames.
  EXPECT_EQ(Bytes(received.begin(), received.begin() + 10),
            (Bytes{0x02, 0x00, 0x00, 0x00, '{', '}', 0x00, 0x00, 0x40, 0x00}));
  EXPECT_TRUE(std::all_of(received.begin() + 10, received.end(), [](auto b) { return b == 'y'; }));
}

}  // namespace
}  // namespace quillmere
