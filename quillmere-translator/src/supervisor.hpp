#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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
// ending (however it ends), SIGINT, SIGTERM. Later occurrences are ignored.
class Supervisor {
 public:
  explicit Supervisor(boost::asio::io_context& io);
  ~Supervisor();

  // Installs the SIGTERM listener, whose failure is returned, and the SIGINT listener, whose
  // failure completes the wait as a SIGINT would.
  Result<void> watch_signals();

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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The one log line for an occurrence ("SIGTERM received, shutting down", "task returned Ok", ...).
void log_occurrence(const Occurrence& occurrence);

}  // namespace quillmere
