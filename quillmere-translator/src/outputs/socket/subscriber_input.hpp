#pragma once

// What a subscriber sends, and how it reaches the task that delivers its events. Asio-heavy: for
// the IPC server only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "outputs/socket/broadcast.hpp"
#include "outputs/socket/filter_budget.hpp"
#include "outputs/socket/ipc_server.hpp"
#include "outputs/socket/subscriber_filter.hpp"

namespace quillmere {

// The outcome of one filter frame, handed from a subscriber's input to its delivery, which puts
// it in force at its place in the stream and writes the answer there.
struct FilterChange {
  enum class Then : std::uint8_t {
    GoOn,     // delivery goes on
    Close,    // the input cannot be followed any more: the connection closes after the answer
    Stalled,  // stopped in the middle of a frame: dropped as a stalled subscriber after the answer
  };
  std::shared_ptr<const SubscriberFilter> filter;  // null: refused, the filter in force stays
  BudgetShare held;                                // the filter's part of the budget
  std::string error;                               // why it was refused
  Then then = Then::GoOn;
};

// Between a subscriber's input and its delivery: two tasks on the subscriber's one thread.
struct SubscriberLink {
  explicit SubscriberLink(const boost::asio::any_io_executor& executor) : taken(executor) {}
  std::optional<FilterChange> change;  // set by the input, taken by the delivery
  boost::asio::steady_timer taken;     // cancelled by the delivery once it has taken `change`
};

// Reads what the subscriber sends: filter frames, each compiled and handed over through `link`
// (waking the delivery's wait on `receiver`) before the next one is read, and no sooner than
// 1 / `limits.frames_per_sec` after the one before. A frame stopped for `stall` is handed over as
// a stall. Ends only when the subscriber hangs up or its socket fails: the end of its input is
// not its end (many tools shut down their sending side to say they send nothing), and a refusal
// that closes the connection is the delivery's to carry out.
boost::asio::awaitable<void> read_subscriber_input(
    boost::asio::local::stream_protocol::socket& socket, SubscriberLink& link,
    EventReceiver& receiver, const FilterLimits& limits, std::shared_ptr<FilterBudget> budget,
    std::chrono::steady_clock::duration stall);

}  // namespace quillmere
