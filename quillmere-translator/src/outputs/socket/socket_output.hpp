#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "outputs/output.hpp"
#include "outputs/socket/broadcast.hpp"

namespace quillmere {

// The local fan-out: every delivered event goes into the broadcast ring that the Unix-socket
// subscribers read. Events go in quietly; subscribers are woken when the reader is about to wait,
// and every `kWakeEvery` events under a steady stream that never pauses.
class SocketOutput final : public Output {
 public:
  explicit SocketOutput(EventSender sender) : sender_(std::move(sender)) {}
  ~SocketOutput() override { close(); }
  SocketOutput(const SocketOutput&) = delete;
  SocketOutput& operator=(const SocketOutput&) = delete;

  void take(const FrameEvents& frame) override {
    if (!sender_) return;
    for (const auto& event : frame.encoded) {
      if (!event) continue;
      sender_->send_quiet(event);
      if (++unwoken_ >= kWakeEvery) flush();
    }
  }

  void flush() override {
    unwoken_ = 0;
    if (sender_) sender_->notify();
  }

  // The channel closes once its last sender goes, and each subscriber then takes what is left.
  void close() override {
    flush();
    sender_.reset();
  }

  static constexpr std::size_t kWakeEvery = 256;

 private:
  std::optional<EventSender> sender_;
  std::size_t unwoken_ = 0;  // events sent since the last wake-up
};

}  // namespace quillmere
