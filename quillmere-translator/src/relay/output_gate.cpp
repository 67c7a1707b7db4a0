/*
 * Keeps the last status taken from each durable output and lets coroutines sleep until one may
 * have changed. A report is posted to the executor, where the status is taken afresh, the listener
 * runs and the sleepers are woken to test their own conditions again. The shared state has no
 * lock, so queries, waits and posted reports must all run on that executor's thread.
 */
#include "relay/output_gate.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace quillmere {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct OutputGate::State {
  asio::any_io_executor executor;
  std::vector<DurableOutput*> outputs;
  std::vector<DurableStatus> status;  // by output, as last reported
  std::vector<asio::steady_timer*> waiting;
  std::function<void()> listener;

  void refresh(std::size_t i) {
    status[i] = outputs[i]->take_status();
    if (listener) listener();
    wake();
  }

  void wake() {
    // Cancelling only queues the completions, so no waiter resumes and erases itself from the list
    // while this loop walks it.
    for (auto* timer : waiting) timer->cancel();
  }

  // Parks the calling coroutine until a report, an interruption or `deadline`.
  asio::awaitable<void> park(Clock::time_point deadline = Clock::time_point::max()) {
    asio::steady_timer timer(executor, deadline);
    waiting.push_back(&timer);
    // The tuple form returns a cancelled wait as a value; an exception would skip the erase below
    // and leave a dangling pointer in the list.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(waiting, &timer);
  }
};

OutputGate::OutputGate(asio::any_io_executor executor, std::vector<DurableOutput*> outputs)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->status.resize(outputs.size());
  state_->outputs = std::move(outputs);
  for (std::size_t i = 0; i < state_->outputs.size(); ++i) {
    // The output may outlive the gate by a report or two: they hold the state, not the gate.
    state_->outputs[i]->report_changes([state = std::weak_ptr<State>(state_), i] {
      if (auto alive = state.lock()) {
        asio::post(alive->executor, [state, i] {
          if (auto s = state.lock()) s->refresh(i);
        });
      }
    });
    // What is true before the first report.
    asio::post(state_->executor, [state = state_, i] { state->refresh(i); });
  }
}

OutputGate::~OutputGate() {
  for (auto* output : state_->outputs) output->report_changes({});
}

bool OutputGate::durable() const { return !state_->outputs.empty(); }

bool OutputGate::has_room() const {
  return std::ranges::all_of(state_->status, [](const DurableStatus& s) { return s.room; });
}

std::optional<std::int64_t> OutputGate::durable_seq() const {
  std::optional<std::int64_t> least;
  // Outputs at 120 and 95 give 95: a higher number would pass over what the slower one has yet to
  // store.
  for (const DurableStatus& s : state_->status) {
    if (!s.durable_seq) return std::nullopt;
    least = least ? std::min(*least, *s.durable_seq) : *s.durable_seq;
  }
  return least;
}

// Unlike a posted report, this calls no listener and wakes no waiter.
void OutputGate::refresh() {
  for (std::size_t i = 0; i < state_->outputs.size(); ++i) {
    state_->status[i] = state_->outputs[i]->take_status();
  }
}

void OutputGate::on_report(std::function<void()> listener) { state_->listener = std::move(listener); }

void OutputGate::interrupt() { state_->wake(); }

asio::awaitable<void> OutputGate::wait_change() { co_await state_->park(); }

asio::awaitable<bool> OutputGate::wait_durable(std::int64_t seq, Clock::time_point deadline) {
  // Tested again after each wake-up, since a report may concern another output; an interruption
  // alone does not end this wait before its deadline.
  const auto reached = [&] {
    const auto durable = durable_seq();
    return durable && *durable >= seq;
  };
  while (!reached() && Clock::now() < deadline) co_await state_->park(deadline);
  co_return reached();
}

asio::awaitable<Result<void>> OutputGate::watch_failures() {
  // This copy keeps the state alive while the coroutine is parked, even past the gate's
  // destruction.
  const auto state = state_;
  for (;;) {
    for (const DurableStatus& s : state->status) {
      if (s.failure) co_return std::unexpected(*s.failure);
    }
    co_await state->park();
  }
}

}  // namespace quillmere
