#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "config/config.hpp"
#include "quillmere/error.hpp"

namespace quillmere {

// Reloads the configuration (SIGHUP) on a thread of its own: not on the thread that hears SIGTERM
// and SIGINT, which must stay free to hear them, nor on one that serves the relay or subscribers.
// One reload runs at a time; requests that come during one are folded into one more after it. A
// reload that never ends (a file on a hung mount) holds up later reloads and nothing else, not
// even the exit.
class ConfigReloader {
 public:
  using Load = std::function<Result<Config>()>;
  // Takes each reload's outcome: never after the reloader is destroyed, never two at once.
  using Apply = std::function<void(Result<Config>)>;

  // A request that finds a reload still loading after `stuck_after` is answered at once, through
  // `apply` on the requesting thread, with an error that says so; it still runs after that one.
  ConfigReloader(Load load, Apply apply, std::chrono::nanoseconds stuck_after = kConfigReadTime);
  // Returns at once, also while a reload is loading: that one is left to end alone, and what it
  // loaded is dropped.
  ~ConfigReloader();
  ConfigReloader(const ConfigReloader&) = delete;
  ConfigReloader& operator=(const ConfigReloader&) = delete;

  // Asks for a reload and returns without waiting for one (beyond an `apply` in progress).
  void request();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmere
