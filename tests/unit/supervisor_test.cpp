/*
 * Checks how a supervisor reports the first thing to happen, a task's end or a signal, and how the
 * drain that follows is ended. Tasks run on the Runner's thread, while the test thread blocks in
 * wait() and then in wait_drain(). Signals are raised in the test process itself, so
 * watch_signals() has to succeed before the first std::raise, or the default action would end the
 * process.
 */
#include "supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <thread>

namespace quillmere {
namespace {

namespace asio = boost::asio;

// An io_context run by one thread for the length of a test.
class Runner {
 public:
  Runner() : thread_([this] { io.run(); }) {}
  ~Runner() { stop(); }
  // A supervisor that listens for signals must outlive the thread running its handlers.
  void stop() {
    // Without the guard run() still goes on while timers are pending, and one test leaves a
    // one-hour sleeper behind; io.stop() makes it return without waiting for them.
    work_.reset();
    io.stop();
    // The destructor calls stop() again after a test has done so, and joining a thread twice
    // throws.
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context io;

 private:
  // Keeps run() from returning before a test has given it work. Members are built in order of
  // declaration, so io and this guard must stay above the thread that depends on them.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::thread thread_;
};

// The result is taken by value because the coroutine body starts later, when the caller's
// temporary may be gone; the coroutine frame keeps its own copy.
asio::awaitable<Result<void>> returns(Result<void> result) { co_return result; }

asio::awaitable<Result<void>> throws() {
  throw std::runtime_error("boom");
  // Never reached, but it makes this function a coroutine. Without it the exception would leave
  // the plain call to throws() on the test thread instead of ending the supervised task.
  co_return Result<void>{};
}

asio::awaitable<Result<void>> throws_non_exception() {
  throw 42;
  co_return Result<void>{};
}

asio::awaitable<void> returns_nothing() { co_return; }

asio::awaitable<Result<void>> sleeps_then(std::chrono::milliseconds delay, Result<void> result) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return result;
}

TEST(Supervisor, RecordsHowATaskEnded) {
  using Outcome = Occurrence::Outcome;
  const struct {
    const char* name;
    std::function<void(Supervisor&)> start;
    Outcome outcome;
    std::string err;
  } cases[] = {
      {"success", [](Supervisor& s) { s.start("upstream", returns({})); }, Outcome::Ok, ""},
      {"task without a result", [](Supervisor& s) { s.start("upstream", returns_nothing()); },
       Outcome::Ok, ""},
      {"error: its own message only",
       [](Supervisor& s) {
         s.start(
             "upstream",
             returns(std::unexpected(Error("Address already in use").context("bind 127.0.0.1:1"))));
       },
       Outcome::Failed, "bind 127.0.0.1:1"},
      {"exception", [](Supervisor& s) { s.start("upstream", throws()); }, Outcome::Panicked,
       "task panicked with message \"boom\""},
      {"exception of another type",
       [](Supervisor& s) { s.start("upstream", throws_non_exception()); }, Outcome::Panicked,
       "task panicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner;
    Supervisor supervisor(runner.io);
    c.start(supervisor);
    const Occurrence ended = supervisor.wait();
    EXPECT_EQ(ended.kind, Occurrence::Kind::TaskEnded);
    EXPECT_EQ(ended.task, "upstream");
    EXPECT_EQ(ended.outcome, c.outcome);
    EXPECT_EQ(ended.err, c.err);
  }
}

TEST(Supervisor, ReportsOnlyTheFirstTaskToEnd) {
  Runner runner;
  Supervisor supervisor(runner.io);
  supervisor.start("upstream", sleeps_then(std::chrono::hours(1), {}));
  supervisor.start("ipc_server", sleeps_then(std::chrono::milliseconds(1), {}));
  supervisor.start("metrics",
                   sleeps_then(std::chrono::milliseconds(200), std::unexpected(Error("later"))));
  const Occurrence ended = supervisor.wait();
  EXPECT_EQ(ended.task, "ipc_server");
  EXPECT_EQ(ended.outcome, Occurrence::Outcome::Ok);
  // The 300 ms outlast the failure due at 200 ms. The second wait() must still give the first
  // occurrence, which the earlier call did not use up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(supervisor.wait().task, "ipc_server");
}

// After the first occurrence the drain waits for its condition, for the deadline, or for one
// more SIGINT/SIGTERM; SIGHUP and SIGUSR1 neither start nor cut it.
TEST(Supervisor, DrainEndsWhenDoneAtTheDeadlineOrOnASecondSignal) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  Runner runner;
  Supervisor supervisor(runner.io);
  ASSERT_TRUE(supervisor.watch_signals());
  supervisor.start("upstream", sleeps_then(100ms, {}));
  EXPECT_TRUE(supervisor.running("upstream"));
  EXPECT_FALSE(supervisor.running("metrics"));  // never started

  std::raise(SIGHUP);
  std::raise(SIGUSR1);
  // This has to be handled before the upstream task ends at 100 ms, or that end would be the first
  // occurrence instead.
  std::raise(SIGTERM);
  EXPECT_EQ(supervisor.wait().kind, Occurrence::Kind::Sigterm);

  // The signal that began the drain does not count as the second one.
  EXPECT_EQ(supervisor.wait_drain([] { return false; }, Clock::now() + 50ms),
            Supervisor::DrainEnd::TimedOut);
  // The task ends about 100 ms after its start, so the 10 s are only a ceiling.
  EXPECT_EQ(
      supervisor.wait_drain([&] { return !supervisor.running("upstream"); }, Clock::now() + 10s),
      Supervisor::DrainEnd::Done);
  std::raise(SIGHUP);
  EXPECT_EQ(supervisor.wait_drain([] { return false; }, Clock::now() + 50ms),
            Supervisor::DrainEnd::TimedOut);
  // The signal may be handled before wait_drain() is entered, so it has to be remembered until the
  // drain looks for it.
  std::raise(SIGINT);
  EXPECT_EQ(supervisor.wait_drain([] { return false; }, Clock::now() + 10s),
            Supervisor::DrainEnd::SecondSignal);
  // Locals are destroyed in reverse order, the supervisor before the runner, so the thread is
  // joined here while the supervisor still exists.
  runner.stop();
}

// A drain that a task's end began is cut by the first signal.
TEST(Supervisor, AnySignalCutsADrainThatATaskBegan) {
  using namespace std::chrono_literals;
  Runner runner;
  Supervisor supervisor(runner.io);
  ASSERT_TRUE(supervisor.watch_signals());
  supervisor.start("metrics", returns(std::unexpected(Error("Address already in use"))));
  // Waiting first settles the task's end as the first occurrence; raised earlier, SIGTERM would
  // race with it.
  EXPECT_EQ(supervisor.wait().kind, Occurrence::Kind::TaskEnded);
  std::raise(SIGTERM);
  EXPECT_EQ(supervisor.wait_drain([] { return false; }, std::chrono::steady_clock::now() + 10s),
            Supervisor::DrainEnd::SecondSignal);
  runner.stop();
}

}  // namespace
}  // namespace quillmere
