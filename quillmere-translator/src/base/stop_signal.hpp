#pragma once

// A request to stop one task, made from any thread and acted on by the task on its own executor.
// The task sets a hook for whatever it is waiting on (closing a socket, cancelling a timer); a
// request runs the hook on that executor, so neither side needs a lock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <utility>

namespace quillmere {

class StopSignal {
  struct State {
    explicit State(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
    boost::asio::any_io_executor executor;
    bool requested = false;
    std::function<void()> hook;
  };

 public:
  explicit StopSignal(boost::asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}

  // Any thread: marks the task as stopping and runs its current hook, on the task's executor.
  void request() const {
    boost::asio::post(state_->executor, [state = state_] {
      state->requested = true;
      if (state->hook) state->hook();
    });
  }

  // The task's executor only.
  bool requested() const { return state_->requested; }

  // The task's executor only: `hook` runs if a stop is requested while the returned guard lives;
  // at once, when one already was.
  class [[nodiscard]] Hook {
   public:
    Hook(Hook&& other) noexcept = default;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    Hook& operator=(Hook&&) = delete;
    ~Hook() {
      if (state_) state_->hook = nullptr;
    }

   private:
    friend class StopSignal;
    explicit Hook(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  Hook on_stop(std::function<void()> hook) const {
    state_->hook = std::move(hook);
    if (state_->requested) state_->hook();
    return Hook(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillmere
