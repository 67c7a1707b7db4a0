#include "service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http.hpp"
#include "log.hpp"

namespace quillmere {
namespace {

namespace asio = boost::asio;

constexpr std::string_view TARGET = "quillmere_translator";

// What ended the wait: a signal, or a task with its outcome.
struct Occurrence {
  enum class Kind { Sigint, Sigterm, TaskEnded } kind;
  std::string_view task;  // log name, for TaskEnded
  enum class Outcome { Ok, Failed, Panicked } outcome = Outcome::Ok;
  std::string err;  // the error's own message, or the panic description
};

// Keeps the first occurrence offered and wakes the waiting thread; later ones are dropped.
class FirstOccurrence {
 public:
  void offer(Occurrence occurrence) {
    {
      std::lock_guard lock(mutex_);
      if (first_) return;
      first_ = std::move(occurrence);
    }
    ready_.notify_all();
  }

  Occurrence wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return first_.has_value(); });
    return *first_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Occurrence> first_;
};

std::string describe_panic(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("task panicked with message \"{}\"", e.what());
  } catch (...) {
    return "task panicked";
  }
}

// Starts each long-running task as a coroutine and records how the first one ended.
class Supervisor {
 public:
  explicit Supervisor(asio::io_context& io) : io_(io) {}

  void start(std::string_view name, asio::awaitable<Result<void>> task) {
    asio::co_spawn(io_, std::move(task),
                   [first = first_, name](std::exception_ptr failure, Result<void> result) {
                     Occurrence ended{Occurrence::Kind::TaskEnded, name};
                     if (failure) {
                       ended.outcome = Occurrence::Outcome::Panicked;
                       ended.err = describe_panic(failure);
                     } else if (!result) {
                       ended.outcome = Occurrence::Outcome::Failed;
                       ended.err = result.error().message();
                     }
                     first->offer(std::move(ended));
                   });
  }

  // Completes the wait when the signal arrives; when the listener cannot be installed, at once.
  void watch(asio::signal_set& signals, Occurrence::Kind kind) {
    signals.async_wait([first = first_, kind](const boost::system::error_code& ec, int) {
      if (ec != asio::error::operation_aborted) first->offer({kind});
    });
  }
  void offer(Occurrence occurrence) { first_->offer(std::move(occurrence)); }

  Occurrence wait() { return first_->wait(); }

 private:
  asio::io_context& io_;
  std::shared_ptr<FirstOccurrence> first_ = std::make_shared<FirstOccurrence>();
};

void log_task_exit(const Occurrence& ended) {
  using Outcome = Occurrence::Outcome;
  switch (ended.outcome) {
    case Outcome::Ok:
      QM_LOG(log::Level::Info, TARGET, "task returned Ok", log::str("task", ended.task));
      break;
    case Outcome::Failed:
      QM_LOG(log::Level::Error, TARGET, "task exited with error", log::str("task", ended.task),
             log::display("err", ended.err));
      break;
    case Outcome::Panicked:
      QM_LOG(log::Level::Error, TARGET, "task panicked or was cancelled",
             log::str("task", ended.task), log::display("err", ended.err));
      break;
  }
}

}  // namespace

struct Runtime::State {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
};

Runtime::Runtime(std::unique_ptr<State> state) : state_(std::move(state)) {}
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime() { stop(); }

Result<Runtime> Runtime::start() {
  try {
    auto state = std::make_unique<State>();
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      state->workers.emplace_back([&io = state->io] {
        // A handler that throws must not take its worker thread down with it.
        for (;;) {
          try {
            io.run();
            return;
          } catch (const std::exception& e) {
            QM_LOG(log::Level::Error, TARGET, "unhandled exception in runtime worker",
                   log::display("err", e.what()));
          }
        }
      });
    }
    return Runtime(std::move(state));
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()).context("failed to build the asynchronous runtime"));
  }
}

void Runtime::stop() {
  if (!state_) return;
  state_->work.reset();
  state_->io.stop();
  for (std::thread& worker : state_->workers) {
    if (worker.joinable()) worker.join();
  }
  state_->workers.clear();
}

Result<void> run_service(Runtime& runtime, const Config& config) {
  asio::io_context& io = runtime.state_->io;
  Supervisor supervisor(io);

  // The listeners come before the tasks, so that a service that answers on its sockets also
  // shuts down cleanly on a signal.
  asio::signal_set sigterm(io);
  boost::system::error_code ec;
  sigterm.add(SIGTERM, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  supervisor.watch(sigterm, Occurrence::Kind::Sigterm);

  asio::signal_set sigint(io);
  sigint.add(SIGINT, ec);
  if (ec) {
    supervisor.offer({Occurrence::Kind::Sigint});
  } else {
    supervisor.watch(sigint, Occurrence::Kind::Sigint);
  }

  supervisor.start("metrics", serve_metrics(config.translator.metrics.bind));

  const Occurrence first = supervisor.wait();
  switch (first.kind) {
    case Occurrence::Kind::Sigint:
      QM_LOG(log::Level::Info, TARGET, "SIGINT received, shutting down");
      break;
    case Occurrence::Kind::Sigterm:
      QM_LOG(log::Level::Info, TARGET, "SIGTERM received, shutting down");
      break;
    case Occurrence::Kind::TaskEnded:
      log_task_exit(first);
      break;
  }
  // Join the workers before the listeners are destroyed, so that no handler runs meanwhile.
  runtime.stop();
  return {};
}

}  // namespace quillmere
