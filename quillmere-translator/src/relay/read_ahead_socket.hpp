#pragma once

// The upstream reader's TCP socket. It reads from the kernel in large pieces and hands the
// WebSocket layer its small reads (a frame header, then a payload) from memory, so a busy stream
// costs a system call per hundred frames rather than one or two per frame. Just before it might
// wait for the network it calls `on_idle`, the moment to pass on whatever has been read so far.
//
// Include it only where the upstream connection is made: it pulls in Asio and Beast.

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace quillmere {

class ReadAheadSocket {
 public:
  using executor_type = boost::asio::any_io_executor;
  using socket_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = socket_type::lowest_layer_type;

  static constexpr std::size_t kReadAheadBytes = std::size_t{512} * 1024;

  explicit ReadAheadSocket(const executor_type& executor)
      : socket_(executor), buffer_(std::make_unique<std::byte[]>(kReadAheadBytes)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& socket() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return socket_.lowest_layer(); }

  // Called, on the socket's executor, right before a read waits because nothing is buffered or
  // ready on the socket, and before every write.
  void on_idle(std::function<void()> callback) { on_idle_ = std::move(callback); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, socket_);
  }

  // Writes are rare (pongs, a close) but may wait on a peer that stops reading, so they count as
  // a wait too.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (on_idle_) on_idle_();
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // One non-blocking read into the empty read-ahead buffer. False, with `ec` clear, when nothing
  // is ready yet.
  bool fill(boost::system::error_code& ec) {
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    if (ec) return true;
    begin_ = 0;
    end_ = socket_.read_some(boost::asio::buffer(buffer_.get(), kReadAheadBytes), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      ec = {};
      return false;
    }
    return true;
  }

  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& buffers) {
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(buffer_.get() + begin_, end_ - begin_));
    begin_ += n;
    return n;
  }

  template <class MutableBuffers>
  struct ReadOp {
    ReadAheadSocket& s;
    MutableBuffers buffers;
    boost::system::error_code result{};
    std::size_t taken = 0;
    bool ready = false;  // the result is known and the completion has been posted

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (ready) {
        self.complete(result, taken);
        return;
      }
      if (ec) {  // the wait failed
        self.complete(ec, 0);
        return;
      }
      if (boost::asio::buffer_size(buffers) == 0) {
        finish(self, {});
        return;
      }
      if (s.begin_ == s.end_ && !s.fill(ec)) {
        if (s.on_idle_) s.on_idle_();
        s.socket_.async_wait(socket_type::wait_read, std::move(self));
        return;
      }
      finish(self, ec);
    }

    // Completes through the executor, never from inside the call that started the read, so a
    // reader looping over buffered frames does not grow the stack.
    template <class Self>
    void finish(Self& self, boost::system::error_code ec) {
      result = ec;
      if (!ec) taken = s.take(buffers);
      ready = true;
      boost::asio::post(std::move(self));
    }
  };

  socket_type socket_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::function<void()> on_idle_;
};

// Beast closes and tears down the lowest layer of a WebSocket stream through these.
inline void beast_close_socket(ReadAheadSocket& s) {
  boost::system::error_code ignored;
  s.socket().close(ignored);
}

inline void teardown(boost::beast::role_type role, ReadAheadSocket& s,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, s.socket(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, ReadAheadSocket& s, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

}  // namespace quillmere
