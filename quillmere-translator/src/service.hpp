#pragma once

#include <functional>
#include <memory>

#include "config/config.hpp"
#include "quillmere/error.hpp"

namespace quillmere {

// The asynchronous runtime: one io_context run by one worker thread per CPU. Stopping it (or
// destroying it) abandons every task at its next suspension point.
class Runtime {
 public:
  static Result<Runtime> start();
  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  ~Runtime();

  // Stops the io_context and joins the worker threads; later calls do nothing.
  void stop();

 private:
  friend Result<int> run_service(Runtime& runtime, const Config& config,
                                 std::function<void()> on_hangup);
  struct State;
  explicit Runtime(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the long-running tasks on `runtime` and waits for the first of: a task ending, SIGINT,
// SIGTERM. Logs which it was, drains (the relay reader stops and writes its cursor, subscribers
// take what is published, the socket file goes) within `drain_timeout_ms`, stops the runtime and
// returns the exit status: 0 after a signal, 1 after a task ended. Fails before starting anything
// when the SIGTERM listener cannot be installed or another instance serves the socket.
// `on_hangup` runs for each SIGHUP, on the signal thread, and must return at once.
Result<int> run_service(Runtime& runtime, const Config& config,
                        std::function<void()> on_hangup = {});

}  // namespace quillmere
