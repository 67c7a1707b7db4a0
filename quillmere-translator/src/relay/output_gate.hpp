#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "outputs/output.hpp"
#include "quillmere/error.hpp"

namespace quillmere {

// The relay reader's view of the durable outputs, kept on the reader's thread: whether they take
// more, and how far the cursor may go. Each output posts its changes onto the reader's executor;
// nothing here polls or blocks. With no durable output there is always room and no durable seq.
class OutputGate {
 public:
  // `executor` is the relay reader's; the outputs outlive the gate.
  OutputGate(boost::asio::any_io_executor executor, std::vector<DurableOutput*> outputs);
  ~OutputGate();
  OutputGate(const OutputGate&) = delete;
  OutputGate& operator=(const OutputGate&) = delete;

  bool durable() const;
  bool has_room() const;
  // The smallest newest-durable seq over the outputs; none while one of them has none.
  std::optional<std::int64_t> durable_seq() const;

  // Takes every output's status now: after a frame was handed over, what it holds has grown
  // before any report could say so.
  void refresh();
  // Called on the reader's thread after each report, until replaced.
  void on_report(std::function<void()> listener);
  // Wakes every wait below, so that its caller can look at why (a stop).
  void interrupt();

  // Until the next report or interruption.
  boost::asio::awaitable<void> wait_change();
  // Until the durable seq reaches `seq` or `deadline` passes; whether it did.
  boost::asio::awaitable<bool> wait_durable(std::int64_t seq,
                                            std::chrono::steady_clock::time_point deadline);
  // Ends with the first failure an output reports: one it can never recover from.
  boost::asio::awaitable<Result<void>> watch_failures();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmere
