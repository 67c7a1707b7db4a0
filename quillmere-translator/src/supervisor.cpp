#include "supervisor.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <mutex>
#include <optional>

#include "log.hpp"

namespace quillmere {
namespace {

namespace asio = boost::asio;

constexpr std::string_view TARGET = "quillmere_translator";

// Keeps the first occurrence offered and wakes the waiting thread; later ones are dropped.
// Shared with the completion handlers, which may run after the supervisor is gone.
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

asio::awaitable<Result<void>> infallible(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return Result<void>{};
}

}  // namespace

struct Supervisor::State {
  explicit State(asio::io_context& io) : io(io), sigterm(io), sigint(io) {}
  asio::io_context& io;
  asio::signal_set sigterm;
  asio::signal_set sigint;
  std::shared_ptr<FirstOccurrence> first = std::make_shared<FirstOccurrence>();

  void watch(asio::signal_set& signals, Occurrence::Kind kind) {
    signals.async_wait([first = first, kind](const boost::system::error_code& ec, int) {
      if (ec != asio::error::operation_aborted) first->offer({kind});
    });
  }
};

Supervisor::Supervisor(asio::io_context& io) : state_(std::make_unique<State>(io)) {}
Supervisor::~Supervisor() = default;

Result<void> Supervisor::watch_signals() {
  boost::system::error_code ec;
  state_->sigterm.add(SIGTERM, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  state_->watch(state_->sigterm, Occurrence::Kind::Sigterm);

  state_->sigint.add(SIGINT, ec);
  if (ec) {
    state_->first->offer({Occurrence::Kind::Sigint});
  } else {
    state_->watch(state_->sigint, Occurrence::Kind::Sigint);
  }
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

void Supervisor::start(std::string_view name, const asio::any_io_executor& executor,
                       asio::awaitable<Result<void>> task) {
  asio::co_spawn(executor, std::move(task),
                 [first = state_->first, name](std::exception_ptr failure, Result<void> result) {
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

Occurrence Supervisor::wait() { return state_->first->wait(); }

void log_occurrence(const Occurrence& occurrence) {
  using Kind = Occurrence::Kind;
  using Outcome = Occurrence::Outcome;
  if (occurrence.kind == Kind::Sigint) {
    QM_LOG(log::Level::Info, TARGET, "SIGINT received, shutting down");
    return;
  }
  if (occurrence.kind == Kind::Sigterm) {
    QM_LOG(log::Level::Info, TARGET, "SIGTERM received, shutting down");
    return;
  }
  switch (occurrence.outcome) {
    case Outcome::Ok:
      QM_LOG(log::Level::Info, TARGET, "task returned Ok", log::str("task", occurrence.task));
      break;
    case Outcome::Failed:
      QM_LOG(log::Level::Error, TARGET, "task exited with error", log::str("task", occurrence.task),
             log::display("err", occurrence.err));
      break;
    case Outcome::Panicked:
      QM_LOG(log::Level::Error, TARGET, "task panicked or was cancelled",
             log::str("task", occurrence.task), log::display("err", occurrence.err));
      break;
  }
}

}  // namespace quillmere
