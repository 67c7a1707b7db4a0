#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quillmere/error.hpp"

namespace boost::asio {
class io_context;
}

namespace quillmere {

// What ended the service's wait: a signal, or the first task to end and how it ended.
struct Occurrence {
  enum class Kind { Sigint, Sigterm, TaskEnded } kind;
  std::string_view task;  // the log name, for TaskEnded
  enum class Outcome { Ok, Failed, Panicked } outcome = Outcome::Ok;
  std::string err;  // Failed: the error's own message; Panicked: what escaped the task
};

// Starts the long-running tasks as coroutines and lets one thread wait for the first of: a task
// ending (however it ends), SIGINT, SIGTERM; then for the drain that follows it. SIGHUP calls the
// hangup action when there is one; otherwise it, like SIGUSR1, is logged and ignored.
class Supervisor {
 public:
  // Tasks started without an executor run on `io`; signals are handled on a thread of the
  // supervisor's own.
  explicit Supervisor(boost::asio::io_context& io);
  ~Supervisor();

  // Installs the SIGTERM listener, whose failure is returned, the SIGINT listener, whose failure
  // completes the wait as a SIGINT would, and the SIGHUP and SIGUSR1 listeners.
  // `on_hangup` runs on the signal thread for each SIGHUP, so it must return at once (schedule
  // the work elsewhere): while it runs, SIGTERM and SIGINT are not heard.
  Result<void> watch_signals(std::function<void()> on_hangup = {});

  void start(std::string_view name, boost::asio::awaitable<Result<void>> task);
  void start(std::string_view name, boost::asio::awaitable<void> task);
  // The same, on the given executor instead of the supervisor's own io_context.
  void start(std::string_view name, const boost::asio::any_io_executor& executor,
             boost::asio::awaitable<Result<void>> task);
  void start(std::string_view name, const boost::asio::any_io_executor& executor,
             boost::asio::awaitable<void> task);

  // Blocks the calling thread, which must not be one of the runtime's, until the first
  // occurrence.
  Occurrence wait();

  // Whether the task of that name has been started and has not ended yet.
  bool running(std::string_view name) const;

  enum class DrainEnd { Done, SecondSignal, TimedOut };
  // After `wait`: blocks until `done` holds, SIGINT or SIGTERM arrives once more (beyond one that
  // began the drain), or `deadline` passes. `done` is polled, so it may take any lock.
  DrainEnd wait_drain(const std::function<bool()>& done,
                      std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The one log line for an occurrence ("SIGTERM received, shutting down", "task returned Ok", ...).
void log_occurrence(const Occurrence& occurrence);

// The completion handler of a detached coroutine (one subscriber, one HTTP connection): an
// exception that escaped it is logged at ERROR with the task's name instead of vanishing.
struct LogEscaped {
  std::string_view task;
  void operator()(const std::exception_ptr& failure) const;
};

}  // namespace quillmere
