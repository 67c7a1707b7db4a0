#include "config/reloader.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quillmere {

// Shared by the reloader and its thread, which may outlive it while a load does not return.
struct ConfigReloader::State {
  State(Load l, Apply a, std::chrono::nanoseconds stuck)
      : load(std::move(l)), apply(std::move(a)), stuck_after(stuck) {}

  const Load load;
  const Apply apply;
  const std::chrono::nanoseconds stuck_after;
  std::mutex mutex;
  std::condition_variable changed;
  bool pending = false;                                                // guarded by mutex
  bool stopping = false;                                               // guarded by mutex
  std::optional<std::chrono::steady_clock::time_point> loading_since;  // guarded by mutex
  std::thread thread;

  // Loads outside the lock, so that a request never waits for the file; applies under it, so
  // that nothing is applied once the reloader is gone.
  static void run(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
      s->changed.wait(lock, [&] { return s->pending || s->stopping; });
      if (s->stopping) return;
      s->pending = false;
      s->loading_since = std::chrono::steady_clock::now();
      lock.unlock();
      Result<Config> config = s->load();
      lock.lock();
      s->loading_since.reset();
      if (s->stopping) return;
      s->apply(std::move(config));
    }
  }
};

ConfigReloader::ConfigReloader(Load load, Apply apply, std::chrono::nanoseconds stuck_after)
    : state_(std::make_shared<State>(std::move(load), std::move(apply), stuck_after)) {
  state_->thread = std::thread([state = state_] { State::run(state); });
}

ConfigReloader::~ConfigReloader() {
  bool loading = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    loading = state_->loading_since.has_value();
  }
  state_->changed.notify_all();
  if (!loading) {
    state_->thread.join();
    return;
  }
  // A thread that is loading may never come back; it holds its own share of the state and
  // touches nothing else once it sees `stopping`.
  state_->thread.detach();
}

void ConfigReloader::request() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    const auto since = state_->loading_since;
    if (since && std::chrono::steady_clock::now() - *since >= state_->stuck_after) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - *since);
      state_->apply(std::unexpected(
          Error(fmt::format("the previous reload has been reading the file for {} s; this one "
                            "follows when it ends",
                            secs.count()))));
    }
    state_->pending = true;
  }
  state_->changed.notify_all();
}

}  // namespace quillmere
