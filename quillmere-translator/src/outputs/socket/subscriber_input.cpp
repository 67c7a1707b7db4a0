#include "outputs/socket/subscriber_input.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How many times its compile time a subscriber waits before its next filter frame is read.
constexpr int kCompileShare = 9;
// A frame's storage grows by at least this much at a time, and only as its bytes arrive: a length
// prefix alone reserves nothing.
constexpr std::size_t kGrowBytes = std::size_t{64} * 1024;

constexpr std::string_view kCutShort =
    "filter frame cut short by the end of the subscriber's input";

// Whether the subscriber has hung up (closed its end, or shut it down both ways) or its socket
// failed.
bool hung_up(local::socket& socket) {
  pollfd state{.fd = socket.native_handle(), .events = 0, .revents = 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

// Waits, without reading, until the subscriber hangs up. The check and the wait follow each other
// on this thread, so a hang-up between them is still reported to the wait.
asio::awaitable<void> wait_for_hangup(local::socket& socket) {
  while (!hung_up(socket)) {
    auto [ec] = co_await socket.async_wait(local::socket::wait_error, use_tuple);
    if (ec) co_return;
  }
}

// The subscriber's socket with a little read-ahead, for the length prefixes.
struct Input {
  enum class Status : std::uint8_t { Ok, End, Stalled, Failed };

  local::socket& socket;
  Clock::duration stall;
  std::optional<asio::steady_timer> timer;
  std::array<char, 4096> ahead{};
  std::size_t pos = 0;
  std::size_t end = 0;

  std::size_t buffered() const { return end - pos; }

  // Reads what is there into `into`, waiting for it; with `timed`, no longer than `stall`.
  asio::awaitable<std::pair<Status, std::size_t>> read_some(asio::mutable_buffer into, bool timed) {
    const auto outcome = [](const boost::system::error_code& ec, std::size_t n) {
      if (ec == asio::error::eof) return std::pair(Status::End, std::size_t{0});
      return std::pair(ec ? Status::Failed : Status::Ok, n);
    };
    if (!timed) {
      auto [ec, n] = co_await socket.async_read_some(into, use_tuple);
      co_return outcome(ec, n);
    }
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(stall);
    auto [order, ec, n, expired] =
        co_await asio::experimental::make_parallel_group(
            socket.async_read_some(into, asio::deferred), timer->async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !expired) co_return std::pair(Status::Stalled, std::size_t{0});
    co_return outcome(ec, n);
  }

  // Refills the read-ahead once it is empty.
  asio::awaitable<Status> fill(bool timed) {
    auto [status, n] = co_await read_some(asio::buffer(ahead), timed);
    pos = 0;
    end = n;
    co_return status;
  }
};

// A filter frame's payload, as far as it came.
struct Payload {
  Input::Status status = Input::Status::Ok;
  std::vector<char> bytes;
  BudgetShare held;          // the bytes' part of the budget
  bool over_budget = false;  // the budget had no room: the bytes were read and dropped
};

// Reads `length` bytes of payload. Its storage grows as they arrive, each step taken from the
// budget; once the budget refuses, the rest is read and dropped, so the stream stays in step.
asio::awaitable<Payload> read_payload(Input& in, std::size_t length,
                                      std::shared_ptr<FilterBudget> budget) {
  Payload out{.held = BudgetShare(std::move(budget))};
  std::vector<char>& bytes = out.bytes;
  std::size_t have = 0;
  while (have < length) {
    if (!out.over_budget && have == bytes.size()) {
      const std::size_t next = std::min(length, std::max(have * 2, have + kGrowBytes));
      if (out.held.grow(next - bytes.capacity())) {
        bytes.reserve(next);
        bytes.resize(next);
      } else {
        out.over_budget = true;
        std::vector<char>().swap(bytes);
        out.held.release();
      }
    }
    if (in.buffered() > 0) {
      const std::size_t n = std::min(in.buffered(), length - have);
      if (!out.over_budget) std::memcpy(bytes.data() + have, in.ahead.data() + in.pos, n);
      in.pos += n;
      have += n;
      continue;
    }
    Input::Status status;
    if (out.over_budget) {
      status = co_await in.fill(true);
    } else {
      std::size_t n = 0;
      std::tie(status, n) =
          co_await in.read_some(asio::buffer(bytes.data() + have, bytes.size() - have), true);
      have += n;
    }
    if (status != Input::Status::Ok) {
      out.status = status;
      co_return out;
    }
  }
  co_return out;
}

FilterChange refusal(std::string error, FilterChange::Then then = FilterChange::Then::GoOn) {
  return FilterChange{.error = std::move(error), .then = then};
}

// Why a frame is refused when the budget has no room for it or its filter.
FilterChange over_budget(const FilterBudget& budget) {
  return refusal(fmt::format(
      "the filters of all subscribers would hold more than filter_max_total_bytes={}; the filter "
      "in force stays",
      budget.max_bytes()));
}

// The filter a whole frame asks for, with its part of the budget, or why it is refused.
FilterChange compile(const Payload& payload, const FilterLimits& limits,
                     const std::shared_ptr<FilterBudget>& budget) {
  if (payload.over_budget) return over_budget(*budget);
  auto parsed =
      parse_filter(std::string_view(payload.bytes.data(), payload.bytes.size()), limits.bounds);
  if (!parsed) return refusal(std::move(parsed).error());
  BudgetShare held(budget);
  if (!held.grow(parsed->memory_bytes())) return over_budget(*budget);
  return FilterChange{.filter = std::make_shared<const SubscriberFilter>(std::move(*parsed)),
                      .held = std::move(held)};
}

// Hands `change` to the delivery and waits until it has taken it.
asio::awaitable<void> hand_over(SubscriberLink& link, EventReceiver& receiver,
                                FilterChange change) {
  link.change = std::move(change);
  receiver.wake();
  while (link.change) {
    link.taken.expires_at(Clock::time_point::max());
    co_await link.taken.async_wait(use_tuple);
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return;  // the subscriber is ending
  }
}

std::string stalled_text(Clock::duration stall) {
  return fmt::format(
      "filter frame incomplete: no byte for {} s (subscriber_stall_secs); closing the connection",
      std::chrono::duration_cast<std::chrono::seconds>(stall).count());
}

}  // namespace

// GCC 12 pairs Asio's coroutine-frame allocation and deallocation wrongly once this frame grows
// (a false -Wmismatched-new-delete); both are Asio's own aligned operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> read_subscriber_input(local::socket& socket, SubscriberLink& link,
                                            EventReceiver& receiver, const FilterLimits& limits,
                                            std::shared_ptr<FilterBudget> budget,
                                            Clock::duration stall) {
  Input in{.socket = socket, .stall = stall};
  asio::steady_timer pace(co_await asio::this_coro::executor);
  const Clock::duration interval =
      limits.frames_per_sec == 0 ? Clock::duration::zero()
                                 : Clock::duration(std::chrono::seconds(1)) / limits.frames_per_sec;
  // The earliest time the next frame is read: the rate, and nine times as long as the last frame
  // took to compile, so that a subscriber flooding large filters takes at most a tenth of the
  // thread it shares with other subscribers.
  std::optional<Clock::time_point> next_frame;
  for (;;) {
    // Frames beyond the rate wait here, unread: the subscriber's own writes block meanwhile.
    if (next_frame && Clock::now() < *next_frame) {
      pace.expires_at(*next_frame);
      co_await pace.async_wait(use_tuple);
    }
    std::array<unsigned char, 4> prefix{};
    Input::Status status = Input::Status::Ok;
    for (std::size_t got = 0; got < prefix.size() && status == Input::Status::Ok;) {
      if (in.buffered() == 0) {
        // Between frames a subscriber may stay silent for ever; within one, not for long.
        status = co_await in.fill(got > 0);
        if (status == Input::Status::End && got == 0) {
          co_await wait_for_hangup(socket);
          co_return;
        }
        continue;
      }
      prefix[got++] = static_cast<unsigned char>(in.ahead[in.pos++]);
    }
    const std::size_t length = std::size_t{prefix[0]} | std::size_t{prefix[1]} << 8 |
                               std::size_t{prefix[2]} << 16 | std::size_t{prefix[3]} << 24;
    Payload payload;
    if (status == Input::Status::Ok) {
      if (length > limits.max_frame_bytes) {
        // What follows cannot be told apart from the rest of this frame any more.
        co_await hand_over(link, receiver,
                           refusal(fmt::format("filter frame of {} bytes exceeds "
                                               "filter_max_frame_bytes={}; closing the connection",
                                               length, limits.max_frame_bytes),
                                   FilterChange::Then::Close));
        co_await wait_for_hangup(socket);
        co_return;
      }
      payload = co_await read_payload(in, length, budget);
      status = payload.status;
    }
    switch (status) {
      case Input::Status::Ok:
        break;
      case Input::Status::Failed:
        co_return;
      case Input::Status::End:
        co_await hand_over(link, receiver, refusal(std::string(kCutShort)));
        co_await wait_for_hangup(socket);
        co_return;
      case Input::Status::Stalled:
        co_await hand_over(link, receiver,
                           refusal(stalled_text(stall), FilterChange::Then::Stalled));
        co_await wait_for_hangup(socket);
        co_return;
    }
    const Clock::time_point started = Clock::now();
    FilterChange change = compile(payload, limits, budget);
    const Clock::time_point compiled = Clock::now();
    next_frame = std::max(started + interval, compiled + kCompileShare * (compiled - started));
    payload = Payload{};  // the frame's bytes go back before the wait
    co_await hand_over(link, receiver, std::move(change));
  }
}

#pragma GCC diagnostic pop

}  // namespace quillmere
