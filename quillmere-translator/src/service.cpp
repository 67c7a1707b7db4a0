#include "service.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "broadcast.hpp"
#include "http.hpp"
#include "ipc_server.hpp"
#include "log.hpp"
#include "supervisor.hpp"
#include "upstream.hpp"

namespace quillmere {

// One io_context per worker thread: a task's completions stay on the thread that runs it instead
// of being handed between threads, which costs a wake-up per operation.
struct Runtime::State {
  struct Worker {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;

  boost::asio::io_context& context(std::size_t i) { return workers[i % workers.size()]->io; }
};

Runtime::Runtime(std::unique_ptr<State> state) : state_(std::move(state)) {}
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime() { stop(); }

Result<Runtime> Runtime::start() {
  try {
    auto state = std::make_unique<State>();
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i)
      state->workers.push_back(std::make_unique<State::Worker>());
    for (auto& worker : state->workers) {
      worker->thread = std::thread([&io = worker->io] {
        // A handler that throws must not take its worker thread down with it.
        for (;;) {
          try {
            io.run();
            return;
          } catch (const std::exception& e) {
            QM_LOG(log::Level::Error, "quillmere_translator",
                   "unhandled exception in runtime worker", log::display("err", e.what()));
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
  for (auto& worker : state_->workers) {
    worker->work.reset();
    worker->io.stop();
  }
  for (auto& worker : state_->workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

Result<void> run_service(Runtime& runtime, const Config& config) {
  Runtime::State& threads = *runtime.state_;
  Supervisor supervisor(threads.context(0));
  // The listeners come before the tasks, so that a service that answers on its sockets also
  // shuts down cleanly on a signal.
  if (auto listening = supervisor.watch_signals(); !listening) return listening;

  const Translator& translator = config.translator;
  // The entry point keeps one sender until the end, so the channel stays open while tasks run.
  auto sender = broadcast::channel<OutgoingEvent>(translator.broadcast_buffer);
  if (!sender) return std::unexpected(std::move(sender).error());

  // The upstream task has the first thread to itself where there are two or more; the IPC
  // server, its subscribers and the metrics endpoint share the others.
  std::vector<boost::asio::any_io_executor> subscriber_executors;
  for (std::size_t i = 1; i < std::max<std::size_t>(threads.workers.size(), 2); ++i) {
    subscriber_executors.push_back(threads.context(i).get_executor());
  }
  supervisor.start("upstream", threads.context(0).get_executor(),
                   run_upstream(
                       UpstreamSettings{
                           .upstream_url = translator.upstream_url,
                           .cursor_path = translator.cursor_path.string(),
                           .wanted_collections = translator.wanted_collections,
                           .cursor_flush_secs = translator.cursor_flush_secs,
                           .reconnect_min_delay_ms = translator.reconnect_min_delay_ms,
                           .reconnect_max_delay_ms = translator.reconnect_max_delay_ms,
                       },
                       *sender));
  supervisor.start("ipc_server", threads.context(1).get_executor(),
                   run_ipc_server(translator.ipc_socket_path.string(), *sender,
                                  std::move(subscriber_executors)));
  supervisor.start("metrics", threads.context(1).get_executor(),
                   serve_metrics(translator.metrics.bind));

  log_occurrence(supervisor.wait());
  // Join the workers before the listeners are destroyed, so that no handler runs meanwhile.
  runtime.stop();
  return {};
}

}  // namespace quillmere
