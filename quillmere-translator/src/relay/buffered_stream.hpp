#pragma once

// The upstream connection's input, one layer above the transport (plain TCP, or TLS over it).
// Beast reads the upgrade response through it; after that the upstream reader takes WebSocket
// frames straight out of its buffer, so a message is handed on where it was read, with no copy
// and no completion of its own.
//
// Beast reads ahead while it parses the upgrade response, and keeps what it read past the
// response to itself. Until the response's blank line has been handed to Beast, no byte past it
// is, so the relay's first frames stay here for the reader.
//
// Include it only where the upstream connection is made: it pulls in Asio and Beast.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace quillmere {

template <class Next>
class BufferedStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // What the buffer keeps between messages; one larger message grows it for as long as it is
  // being read.
  static constexpr std::size_t kBaseBytes = std::size_t{256} * 1024;

  template <class... Args>
  explicit BufferedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // The bytes read and not yet consumed.
  std::span<const std::uint8_t> data() const { return {buffer_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) {
    begin_ += std::min(n, end_ - begin_);
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Reads until at least `total` bytes are buffered, growing the buffer when it is too small to
  // hold them. Completes through the executor even when the bytes were there, so a reader that
  // never waits still lets the other work of its thread run once per fill.
  template <class Token>
  auto async_fill(std::size_t total, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(FillOp{*this, total},
                                                                              token, next_);
  }

  // Gives back what a large message took, once the buffer holds no more than the base size.
  void trim() {
    if (capacity_ <= kBaseBytes || end_ - begin_ > kBaseBytes) return;
    reallocate(kBaseBytes);
  }

  std::size_t capacity() const { return capacity_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  void reallocate(std::size_t capacity) {
    auto bigger = std::make_unique<std::uint8_t[]>(capacity);
    const std::size_t n = end_ - begin_;
    if (n > 0) std::memcpy(bigger.get(), buffer_.get() + begin_, n);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
    begin_ = 0;
    end_ = n;
  }

  // Room after the buffered bytes for `total` of them in all.
  void make_room(std::size_t total) {
    if (total > capacity_) {
      reallocate(std::max(total, capacity_ * 2));
    } else if (begin_ > 0 && capacity_ - begin_ < total) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
  }

  // Room after the buffered bytes for at least the base size, and for `total` bytes in all.
  void make_room_for(std::size_t total) { make_room(std::max(total, kBaseBytes)); }

  // Hands Beast at most `limit` bytes, stopping after the upgrade response's blank line.
  std::size_t take(const auto& buffers) {
    const std::size_t available = std::min(boost::asio::buffer_size(buffers), end_ - begin_);
    std::size_t give = available;
    static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
    for (std::size_t i = 0; !header_done_ && i < available; ++i) {
      const std::uint8_t b = buffer_[begin_ + i];
      matched_ = b == kEnd[matched_] ? matched_ + 1 : (b == '\r' ? 1 : 0);
      if (matched_ == 4) {
        give = i + 1;
        header_done_ = true;
      }
    }
    const std::size_t n =
        boost::asio::buffer_copy(buffers, boost::asio::buffer(buffer_.get() + begin_, give));
    consume(n);
    return n;
  }

  // Both operations complete through the executor when they finish without having waited, so
  // that no completion runs inside the call that started it.
  template <class MutableBuffers>
  struct ReadOp {
    BufferedStream& s;
    MutableBuffers buffers;
    bool waited = false;
    bool done = false;
    boost::system::error_code result{};
    std::size_t taken = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (done) {
        self.complete(result, taken);
        return;
      }
      if (waited) {
        if (ec) return finish(self, ec);
        s.end_ += n;
      }
      if (boost::asio::buffer_size(buffers) > 0 && s.begin_ == s.end_) {
        s.make_room_for(0);
        waited = true;
        s.next_.async_read_some(boost::asio::buffer(s.buffer_.get() + s.end_, s.capacity_ - s.end_),
                                std::move(self));
        return;
      }
      taken = s.take(buffers);
      finish(self, {});
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec) {
      if (waited) {
        self.complete(ec, ec ? 0 : taken);
        return;
      }
      result = ec;
      done = true;
      boost::asio::post(std::move(self));
    }
  };

  struct FillOp {
    BufferedStream& s;
    std::size_t total;
    bool waited = false;
    bool done = false;
    boost::system::error_code result{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (done) {
        self.complete(result);
        return;
      }
      if (waited) {
        if (ec) {
          self.complete(ec);
          return;
        }
        s.end_ += n;
      }
      if (s.end_ - s.begin_ >= total) {
        if (waited) {
          self.complete({});
          return;
        }
        done = true;
        boost::asio::post(std::move(self));
        return;
      }
      s.make_room_for(total);
      waited = true;
      s.next_.async_read_some(boost::asio::buffer(s.buffer_.get() + s.end_, s.capacity_ - s.end_),
                              std::move(self));
    }
  };

  Next next_;
  std::unique_ptr<std::uint8_t[]> buffer_ = std::make_unique<std::uint8_t[]>(kBaseBytes);
  std::size_t capacity_ = kBaseBytes;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t matched_ = 0;  // bytes of "\r\n\r\n" matched at the end of what Beast took
  bool header_done_ = false;
};

// Beast tears the connection down through the layer below.
template <class Next>
void teardown(boost::beast::role_type role, BufferedStream<Next>& s,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BufferedStream<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quillmere
