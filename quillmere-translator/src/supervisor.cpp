/*
 * Spawns named coroutines and turns the end of each one, like the arrival of SIGINT or SIGTERM,
 * into an Occurrence that one blocked thread can pick up. Signal handlers on a private thread and
 * completion handlers of the tasks feed the same mutex-guarded record, which keeps the first
 * occurrence, the names still running and a count of stop signals. The caller blocks in wait()
 * first and in wait_drain() after it, because the drain is judged against the count taken at that
 * first occurrence.
 */
#include "supervisor.hpp"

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

#include "ops/log.hpp"

namespace quillmere {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quillmere_translator";

// The first occurrence offered, the tasks still running and how many stop signals arrived, for the
// thread that waits. Shared with the completion handlers, which may run after the supervisor is
// gone.
class Occurrences {
 public:
  // Later occurrences never replace the first, but they still update the task list and the signal
  // count. If SIGTERM comes first, both counters become 1 and the next signal makes it 2 > 1; if a
  // task ends first, the snapshot is 0 and a single signal already exceeds it.
  void offer(Occurrence occurrence) {
    {
      std::lock_guard lock(mutex_);
      if (occurrence.kind != Occurrence::Kind::TaskEnded) ++stop_signals_;
      // Must come before the move below, which empties the occurrence. It erases every entry equal
      // to the name, so names have to be distinct for running() to tell tasks apart.
      if (occurrence.kind == Occurrence::Kind::TaskEnded) std::erase(running_, occurrence.task);
      if (!first_) {
        first_ = std::move(occurrence);
        signals_before_drain_ = stop_signals_;
      }
    }
    // Notifies on every offer, not just the first, since signalled_again() sleeps on the same
    // condition after first_ is set.
    changed_.notify_all();
  }

  // Only the view is stored, so the characters of the name must outlive this object and the
  // completion handler that also holds it.
  void started(std::string_view task) {
    std::lock_guard lock(mutex_);
    running_.push_back(task);
  }

  bool running(std::string_view task) const {
    std::lock_guard lock(mutex_);
    return std::find(running_.begin(), running_.end(), task) != running_.end();
  }

  // Returns a copy and leaves first_ in place: an occurrence offered before the call is not
  // missed, and calling again gives the same one at once.
  Occurrence wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return first_.has_value(); });
    return *first_;
  }

  // Whether a stop signal came after the one, if any, that began the drain. Waits up to `until`.
  bool signalled_again(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until,
                               [&] { return first_ && stop_signals_ > signals_before_drain_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Occurrence> first_;
  std::vector<std::string_view> running_;
  unsigned stop_signals_ = 0;
  unsigned signals_before_drain_ = 0;
};

// Rethrowing is the way to look inside an exception_ptr. The pointer must not be null, which both
// callers check.
std::string describe_panic(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("task panicked with message \"{}\"", e.what());
  } catch (...) {
    return "task panicked";
  }
}

// Gives a void task the result type the common start() expects. An exception passes through the
// co_await and still reaches the completion handler as a failure.
asio::awaitable<Result<void>> infallible(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return Result<void>{};
}

}  // namespace

struct Supervisor::State {
  explicit State(asio::io_context& context)
      : io(context), sigterm(signal_io), sigint(signal_io), ignored(signal_io) {}
  // The signal handlers stop running before anything they touch goes away.
  ~State() {
    work.reset();
    signal_io.stop();
    // The thread was never started if watch_signals() was not called or failed on SIGTERM.
    // Otherwise the join also waits for a hangup action that is still running.
    if (signal_thread.joinable()) signal_thread.join();
  }

  asio::io_context& io;
  // Signals have a thread of their own: a task that blocks its thread (a cursor file on a hung
  // mount, say) must not keep SIGTERM from being heard.
  asio::io_context signal_io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work =
      asio::make_work_guard(signal_io);
  asio::signal_set sigterm;
  asio::signal_set sigint;
  asio::signal_set ignored;  // SIGHUP (unless there is a hangup action), SIGUSR1
  std::shared_ptr<Occurrences> first = std::make_shared<Occurrences>();
  std::function<void()> on_hangup;  // set before the signal thread starts
  std::thread signal_thread;

  // Waits for every arrival, not only the first: a second one cuts the drain short.
  static void watch(asio::signal_set& signals, const std::shared_ptr<Occurrences>& first,
                    Occurrence::Kind kind) {
    // The set is captured by reference, which holds because State joins the signal thread before
    // its members go; the record is captured as a shared pointer.
    signals.async_wait([&signals, first, kind](const boost::system::error_code& ec, int) {
      if (ec == asio::error::operation_aborted) return;
      first->offer({kind});
      watch(signals, first, kind);
    });
  }

  static void log_ignored(asio::signal_set& signals, const std::function<void()>& on_hangup) {
    // Both references point at members of State, so on_hangup must be the stored function and not
    // a temporary.
    signals.async_wait([&signals, &on_hangup](const boost::system::error_code& ec, int signum) {
      if (ec == asio::error::operation_aborted) return;
      if (signum == SIGHUP && on_hangup) {
        on_hangup();
      } else {
        QM_LOG(log::Level::Info, kTarget,
               signum == SIGHUP ? "SIGHUP received, ignored" : "SIGUSR1 received, ignored");
      }
      log_ignored(signals, on_hangup);
    });
  }
};

Supervisor::Supervisor(asio::io_context& io) : state_(std::make_unique<State>(io)) {}
Supervisor::~Supervisor() = default;

// Call it at most once after a success: assigning to a thread that is still joinable ends the
// process.
Result<void> Supervisor::watch_signals(std::function<void()> on_hangup) {
  state_->on_hangup = std::move(on_hangup);
  boost::system::error_code ec;
  state_->sigterm.add(SIGTERM, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  State::watch(state_->sigterm, state_->first, Occurrence::Kind::Sigterm);

  state_->sigint.add(SIGINT, ec);
  if (ec) {
    state_->first->offer({Occurrence::Kind::Sigint});
  } else {
    State::watch(state_->sigint, state_->first, Occurrence::Kind::Sigint);
  }

  // Without listeners these two would end the process; a failure leaves them at that.
  state_->ignored.add(SIGHUP, ec);
  state_->ignored.add(SIGUSR1, ec);
  State::log_ignored(state_->ignored, state_->on_hangup);
  // Started last, so no handler can run before the waits are armed and on_hangup is stored.
  state_->signal_thread = std::thread([&io = state_->signal_io] { io.run(); });
  return {};
}

void Supervisor::start(std::string_view name, asio::awaitable<Result<void>> task) {
  start(name, state_->io.get_executor(), std::move(task));
}

void Supervisor::start(std::string_view name, asio::awaitable<void> task) {
  start(name, state_->io.get_executor(), infallible(std::move(task)));
}

void Supervisor::start(std::string_view name, const asio::any_io_executor& executor,
                       asio::awaitable<void> task) {
  start(name, executor, infallible(std::move(task)));
}

// The other overloads end here.
void Supervisor::start(std::string_view name, const asio::any_io_executor& executor,
                       asio::awaitable<Result<void>> task) {
  // Registered before the spawn: a task that ended on another thread first would be erased before
  // it was added, and would then count as running for good.
  state_->first->started(name);
  asio::co_spawn(
      executor, std::move(task),
      [first = state_->first, name](const std::exception_ptr& failure, Result<void> result) {
        Occurrence ended{Occurrence::Kind::TaskEnded, name};
        // Checked before the result, because a task that threw comes with a default-constructed
        // result, which reads as success.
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

Occurrence Supervisor::wait() { return state_->first->wait(); }

bool Supervisor::running(std::string_view name) const { return state_->first->running(name); }

// Tests done() first, so a drain that has finished by the deadline still counts as Done. Each
// round sleeps up to 5 ms or to the deadline if nearer: with 2 ms left it sleeps 2 ms, then tests
// done() once more before reporting TimedOut. A further signal ends the sleep early.
Supervisor::DrainEnd Supervisor::wait_drain(const std::function<bool()>& done,
                                            std::chrono::steady_clock::time_point deadline) {
  constexpr auto kPoll = std::chrono::milliseconds(5);
  for (;;) {
    if (done()) return DrainEnd::Done;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return DrainEnd::TimedOut;
    if (state_->first->signalled_again(std::min(deadline, now + kPoll))) {
      return DrainEnd::SecondSignal;
    }
  }
}

void LogEscaped::operator()(const std::exception_ptr& failure) const {
  // A null pointer means the coroutine ended normally.
  if (!failure) return;
  QM_LOG(log::Level::Error, kTarget, "task panicked or was cancelled", log::str("task", task),
         log::display("err", describe_panic(failure)));
}

// The kind is settled before the outcome, because a signal carries the default outcome Ok and
// would otherwise be logged as a task that returned.
void log_occurrence(const Occurrence& occurrence) {
  using Kind = Occurrence::Kind;
  using Outcome = Occurrence::Outcome;
  if (occurrence.kind == Kind::Sigint) {
    QM_LOG(log::Level::Info, kTarget, "SIGINT received, shutting down");
    return;
  }
  if (occurrence.kind == Kind::Sigterm) {
    QM_LOG(log::Level::Info, kTarget, "SIGTERM received, shutting down");
    return;
  }
  switch (occurrence.outcome) {
    case Outcome::Ok:
      QM_LOG(log::Level::Info, kTarget, "task returned Ok", log::str("task", occurrence.task));
      break;
    case Outcome::Failed:
      QM_LOG(log::Level::Error, kTarget, "task exited with error", log::str("task", occurrence.task),
             log::display("err", occurrence.err));
      break;
    case Outcome::Panicked:
      QM_LOG(log::Level::Error, kTarget, "task panicked or was cancelled",
             log::str("task", occurrence.task), log::display("err", occurrence.err));
      break;
  }
}

}  // namespace quillmere
