#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "quillmere/error.hpp"
#include "quillmere/ipc.hpp"

namespace quillmere {

// Writes one frame as a subscriber's peer would see it: the length, then the payload, as two
// writes straight to the stream, repeating partial writes. A refused payload writes nothing; a
// write that takes nothing fails.
template <class AsyncWriteStream>
boost::asio::awaitable<Result<void>> write_frame_for_test(AsyncWriteStream& stream,
                                                          std::string_view payload) {
  if (auto checked = check_frame_size(payload.size()); !checked) co_return checked;
  const auto prefix = frame_length_prefix(payload.size());
  for (auto bytes : {boost::asio::const_buffer(boost::asio::buffer(prefix)),
                     boost::asio::const_buffer(boost::asio::buffer(payload))}) {
    while (bytes.size() > 0) {
      auto [ec, n] = co_await stream.async_write_some(
          bytes, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::unexpected(Error(ec.message()));
      if (n == 0) co_return std::unexpected(Error("write zero"));
      bytes += n;
    }
  }
  co_return Result<void>{};
}

}  // namespace quillmere
