#include "service.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "ack_tracker.hpp"
#include "broadcast.hpp"
#include "cursor.hpp"
#include "http.hpp"
#include "ipc_server.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "nats_output.hpp"
#include "service_manager.hpp"
#include "stop_signal.hpp"
#include "supervisor.hpp"
#include "upstream.hpp"

namespace quillmere {
namespace {
constexpr std::string_view TARGET = "quillmere_translator";
// How long a stop waits at least for the relay reader to end and its cursor to reach the disk.
constexpr auto CURSOR_SAVE_TIME = std::chrono::seconds(5);
// Cursor writes failing for this many flush intervals make /health answer "cursor not persisted".
constexpr std::uint64_t CURSOR_STALE_INTERVALS = 3;

// Every subscriber and metrics client holds a descriptor, and the soft limit is often far below
// the hard one (1024 against 524288), so the service takes all the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    QM_LOG(log::Level::Warn, TARGET, "file descriptor limit not raised",
           log::display("err", std::system_category().message(errno)));
    return;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    const rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      QM_LOG(log::Level::Warn, TARGET, "file descriptor limit not raised",
             log::u64("soft", limit.rlim_cur), log::u64("hard", limit.rlim_max),
             log::display("err", std::system_category().message(errno)));
      return;
    }
    limit = raised;
  }
  QM_LOG(log::Level::Info, TARGET, "file descriptor limit", log::u64("soft", limit.rlim_cur),
         log::u64("hard", limit.rlim_max));
}

// Whether the cursor file keeps up: not when writes have been failing for `stale_after`. A cursor
// that is not written because it has not changed is no failure.
bool cursor_persisted(const CursorWriter& writer, std::chrono::nanoseconds stale_after) {
  const auto since = writer.failing_since();
  return !since || CursorWriter::Clock::now() - *since < stale_after;
}
}  // namespace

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

Result<int> run_service(Runtime& runtime, const Config& config, std::function<void()> on_hangup) {
  Runtime::State& threads = *runtime.state_;
  const Translator& translator = config.translator;
  const auto drain_time = std::chrono::milliseconds(
      std::min<std::uint64_t>(translator.drain_timeout_ms, std::uint64_t{1} << 40));
  // Lines logged from here on never wait for standard output. On the way out the writer gets this
  // long again to write what is queued, so a stuck output delays the exit but never holds it.
  const auto log_flush_time = std::max<std::chrono::nanoseconds>(drain_time, CURSOR_SAVE_TIME);
  log::WriterThread log_writer(log_flush_time);

  raise_descriptor_limit();
  if (auto cursor = check_cursor_path(translator.cursor_path); !cursor) {
    return std::unexpected(std::move(cursor).error());
  }
  // Two instances on one socket would fight over it and over the cursor file: the second stops
  // here, before it has touched either.
  const std::string socket_path = translator.ipc_socket_path.string();
  if (auto alone = hold_instance_lock(socket_path); !alone) {
    return std::unexpected(std::move(alone).error());
  }
  if (auto alone = refuse_live_instance(socket_path); !alone) {
    return std::unexpected(std::move(alone).error());
  }
  // The entry point keeps one sender until the drain, so the channel stays open while tasks run.
  // Events released before a subscriber read them are counted when they are released, so a
  // subscriber that stopped reading shows its loss at once.
  auto sender = broadcast::channel<OutgoingEvent>(
      translator.broadcast_buffer,
      broadcast::Limits{
          .max_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(
              translator.broadcast_max_bytes, std::numeric_limits<std::size_t>::max())),
          .on_missed = [](std::uint64_t missed) {
            metrics::events_dropped().with("ipc_lag").add(missed);
          }});
  if (!sender) return std::unexpected(std::move(sender).error());
  std::optional<EventSender> own_sender(std::move(*sender));

  Supervisor supervisor(threads.context(0));
  // The listeners come before the tasks, so that a service that answers on its sockets also
  // shuts down cleanly on a signal.
  if (auto listening = supervisor.watch_signals(std::move(on_hangup)); !listening) {
    return std::unexpected(std::move(listening).error());
  }

  // Declared before the tasks start and destroyed after the runtime stops, so the upstream task
  // never outlives it.
  CursorWriter cursor_writer(translator.cursor_path);
  // The NATS output, when configured: it connects in the background; the relay is read
  // once it is ready.
  AckTracker acks;
  std::unique_ptr<NatsOutput> nats_output;
  std::optional<NatsSink> nats_sink;
  if (translator.nats) {
    auto started = NatsOutput::start(*translator.nats, acks);
    if (!started) return std::unexpected(std::move(started).error());
    nats_output = std::move(*started);
    nats_sink.emplace(NatsSink{*nats_output, acks, translator.nats->subject_prefix,
                               static_cast<std::size_t>(translator.nats->max_pending)});
  }
  const StopSignal upstream_stop(threads.context(0).get_executor());
  const StopSignal ipc_stop(threads.context(1).get_executor());
  const auto live_subscribers = std::make_shared<std::atomic<std::size_t>>(0);
  // Ready for the service manager once both listeners are up; the relay is reached in the
  // background, as after any reconnect.
  const auto listeners_pending = std::make_shared<std::atomic<int>>(2);
  const auto listening = [listeners_pending] {
    if (listeners_pending->fetch_sub(1) == 1) service_manager::notify_ready();
  };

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
                           .connect_timeout_secs = translator.connect_timeout_secs,
                           .idle_timeout_secs = translator.idle_timeout_secs,
                           .max_message_bytes = translator.max_message_bytes,
                           .max_frame_output_bytes = translator.max_frame_output_bytes,
                           .nats_sink = nats_sink ? &*nats_sink : nullptr,
                       },
                       *own_sender, cursor_writer, upstream_stop));
  supervisor.start(
      "ipc_server", threads.context(1).get_executor(),
      run_ipc_server(translator.ipc_socket_path.string(), *own_sender,
                     std::move(subscriber_executors),
                     IpcServerControl{
                         .stop = ipc_stop,
                         .live_subscribers = live_subscribers,
                         .subscriber_stall = std::chrono::seconds(std::min<std::uint64_t>(
                             translator.subscriber_stall_secs, std::uint64_t{1} << 32)),
                         .socket_mode = translator.ipc_socket_mode,
                         .socket_gid = translator.ipc_socket_group
                                           ? std::optional(translator.ipc_socket_group->gid)
                                           : std::nullopt,
                         .on_listening = listening,
                     }));
  const auto cursor_stale_after = std::chrono::seconds(
      CURSOR_STALE_INTERVALS * std::min<std::uint64_t>(translator.cursor_flush_secs, 1u << 30));
  HealthChecks health{.cursor_persisted = [&cursor_writer, cursor_stale_after] {
    return cursor_persisted(cursor_writer, cursor_stale_after);
  }};
  // The output outlives the endpoint: the workers are joined before it is destroyed.
  const NatsOutput* output = nats_output.get();
  if (output) health.nats_connected = [output] { return output->connected(); };
  health.before_scrape = [output, live_subscribers] {
    metrics::ipc_subscribers().set(static_cast<std::int64_t>(live_subscribers->load()));
    if (output) output->update_gauges();
  };
  supervisor.start("metrics", threads.context(1).get_executor(),
                   serve_metrics(translator.metrics.bind, std::move(health), listening));
  if (const auto interval = service_manager::watchdog_interval()) {
    supervisor.start("watchdog", threads.context(0).get_executor(),
                     service_manager::feed_watchdog(*interval));
  }

  const Occurrence occurrence = supervisor.wait();
  service_manager::notify_stopping();
  log_occurrence(occurrence);
  // Only a stop that was asked for is a success; a task that ended is a failure to report.
  const int status = occurrence.kind == Occurrence::Kind::TaskEnded ? 1 : 0;

  // The drain: stop reading the relay (the upstream task asks for the cursor of the last frame
  // it published), stop accepting subscribers and remove the socket file, then close the channel
  // so that each subscriber takes what is left and ends. Subscribers get `drain_timeout_ms`; the
  // reader and its cursor write get at least CURSOR_SAVE_TIME, whatever that setting.
  const auto start = std::chrono::steady_clock::now();
  upstream_stop.request();
  ipc_stop.request();
  own_sender.reset();
  const auto cursor_saved = [&] { return !supervisor.running("upstream") && cursor_writer.idle(); };
  const auto subscribers_done = [&] {
    return !supervisor.running("ipc_server") && live_subscribers->load() == 0;
  };
  auto drained = supervisor.wait_drain([&] { return cursor_saved() && subscribers_done(); },
                                       start + drain_time);
  if (drained == Supervisor::DrainEnd::TimedOut) {
    drained = supervisor.wait_drain(
        cursor_saved, start + std::max<std::chrono::nanoseconds>(drain_time, CURSOR_SAVE_TIME));
    QM_LOG(log::Level::Warn, TARGET, "drain timed out",
           log::u64("subscribers", live_subscribers->load()),
           log::boolean("cursor_saved", cursor_saved()));
  }
  if (drained == Supervisor::DrainEnd::SecondSignal) {
    QM_LOG(log::Level::Warn, TARGET, "second signal received, exiting at once");
  }
  if (drained != Supervisor::DrainEnd::Done && !cursor_saved()) {
    // A reader or a disk that does not finish must not hold the exit up as well.
    log_writer.stop(std::chrono::steady_clock::now() + log_flush_time);
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // Join the workers before the listeners are destroyed, so that no handler runs meanwhile.
  // `log_writer` goes last, with what the others logged on their way out.
  runtime.stop();
  return status;
}

}  // namespace quillmere
