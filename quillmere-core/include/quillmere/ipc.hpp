#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillmere/error.hpp"

namespace quillmere {

// The largest payload one IPC frame may carry.
inline constexpr std::size_t MAX_FRAME_BYTES = 4 * 1024 * 1024;

// Refuses a payload that cannot be framed, before any byte is written.
Result<void> check_frame_size(std::size_t length);

// The 4-byte little-endian length prefix of a frame.
std::array<std::uint8_t, 4> frame_length_prefix(std::size_t length);

namespace detail {

// Writes all of `bytes`, repeating partial writes; a write that takes nothing fails.
template <class AsyncWriteStream>
boost::asio::awaitable<Result<void>> write_all(AsyncWriteStream& stream,
                                               boost::asio::const_buffer bytes) {
  while (bytes.size() > 0) {
    auto [ec, n] =
        co_await stream.async_write_some(bytes, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(Error(ec.message()));
    if (n == 0) co_return std::unexpected(Error("write zero"));
    bytes += n;
  }
  co_return Result<void>{};
}

}  // namespace detail

// Writes one frame: the length, then the payload, as two writes straight to the stream. A refused
// payload writes nothing; a failed payload write leaves a partial frame for the caller to abandon.
template <class AsyncWriteStream>
boost::asio::awaitable<Result<void>> write_frame(AsyncWriteStream& stream,
                                                 std::string_view payload) {
  if (auto checked = check_frame_size(payload.size()); !checked) co_return checked;
  const auto prefix = frame_length_prefix(payload.size());
  if (auto r = co_await detail::write_all(stream, boost::asio::buffer(prefix)); !r) co_return r;
  co_return co_await detail::write_all(stream, boost::asio::buffer(payload));
}

// Writes bytes that hold whole frames, back to back, in full; a batch of frames costs one write
// where the socket takes it all.
template <class AsyncWriteStream>
boost::asio::awaitable<Result<void>> write_frames(AsyncWriteStream& stream,
                                                  std::string_view frames) {
  co_return co_await detail::write_all(stream, boost::asio::buffer(frames));
}

}  // namespace quillmere
