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

#include "outputs/socket/broadcast.hpp"
#include "relay/cursor.hpp"
#include "ops/http.hpp"
#include "outputs/socket/ipc_server.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"
#include "outputs/nats/nats_output.hpp"
#include "outputs/socket/socket_output.hpp"
#include "relay/output_gate.hpp"
#include "ops/service_manager.hpp"
#include "base/stop_signal.hpp"
#include "supervisor.hpp"
#include "relay/upstream.hpp"

namespace quillmere {
namespace {
constexpr std::string_view kTarget = "quillmere_translator";
// How long a stop waits at least for the relay reader to end and its cursor to reach the disk.
constexpr auto kCursorSaveTime = std::chrono::seconds(5);
// Cursor writes failing for this many flush intervals make /health answer "cursor not persisted".
constexpr std::uint64_t kCursorStaleIntervals = 3;

// Every subscriber and metrics client holds a descriptor, and the soft limit is often far below
// the hard one (1024 against 524288), so the service takes all the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    QM_LOG(log::Level::Warn, kTarget, "file descriptor limit not raised",
           log::display("err", std::system_category().message(errno)));
    return;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    const rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      QM_LOG(log::Level::Warn, kTarget, "file descriptor limit not raised",
             log::u64("soft", limit.rlim_cur), log::u64("hard", limit.rlim_max),
             log::display("err", std::system_category().message(errno)));
      return;
    }
    limit = raised;
  }
  QM_LOG(log::Level::Info, kTarget, "file descriptor limit", log::u64("soft", limit.rlim_cur),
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

namespace {

// The drain after the wait: the relay reader stops (it lets the durable outputs store what is in
// flight, then asks for the cursor), the IPC server stops accepting and removes the socket file,
// and the channel closes so that each subscriber takes what is left and ends. Subscribers get
// `drain_timeout_ms`; the reader and its cursor write get at least kCursorSaveTime, whatever
// that setting.
struct Drain {
  Supervisor& supervisor;
  CursorWriter& cursor_writer;
  const std::atomic<std::size_t>& live_subscribers;
  std::chrono::milliseconds drain_time;

  bool cursor_saved() const { return !supervisor.running("upstream") && cursor_writer.idle(); }
  bool subscribers_done() const {
    return !supervisor.running("ipc_server") && live_subscribers.load() == 0;
  }

  // Whether the cursor was saved, so that the exit may wait for the rest to wind down.
  bool wait() const {
    const auto start = std::chrono::steady_clock::now();
    auto drained = supervisor.wait_drain([&] { return cursor_saved() && subscribers_done(); },
                                         start + drain_time);
    if (drained == Supervisor::DrainEnd::TimedOut) {
      drained = supervisor.wait_drain(
          [&] { return cursor_saved(); },
          start + std::max<std::chrono::nanoseconds>(drain_time, kCursorSaveTime));
      QM_LOG(log::Level::Warn, kTarget, "drain timed out",
             log::u64("subscribers", live_subscribers.load()),
             log::boolean("cursor_saved", cursor_saved()));
    }
    if (drained == Supervisor::DrainEnd::SecondSignal) {
      QM_LOG(log::Level::Warn, kTarget, "second signal received, exiting at once");
    }
    return drained == Supervisor::DrainEnd::Done || cursor_saved();
  }
};

// Two instances on one socket, or on one cursor file, would fight over it: the second stops here,
// before it has touched either. The returned descriptor holds the cursor's lock; the socket's is
// held until the process ends.
Result<Fd> claim_instance(const Translator& translator) {
  if (auto cursor = check_cursor_path(translator.cursor_path); !cursor) {
    return std::unexpected(std::move(cursor).error());
  }
  const std::string socket_path = translator.ipc_socket_path.string();
  if (auto alone = hold_instance_lock(socket_path); !alone) {
    return std::unexpected(std::move(alone).error());
  }
  if (auto alone = refuse_live_instance(socket_path); !alone) {
    return std::unexpected(std::move(alone).error());
  }
  return hold_cursor_lock(translator.cursor_path);
}

// The channel of the socket output. Events released before a subscriber read them are counted
// when they are released, so a subscriber that stopped reading shows its loss at once.
Result<EventSender> open_channel(const Translator& translator) {
  return broadcast::channel<OutgoingEvent>(
      translator.broadcast_buffer,
      broadcast::Limits{
          .max_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(
              translator.broadcast_max_bytes, std::numeric_limits<std::size_t>::max())),
          .on_missed = [](std::uint64_t missed) {
            metrics::events_dropped().with("ipc_lag").add(missed);
          }});
}

// The outputs of the relay's frames, in the order they take them: the stream output, when one is
// configured, before the socket output, which goes on at once.
struct Outputs {
  std::unique_ptr<NatsOutput> nats;
  std::optional<SocketOutput> socket;
  std::vector<Output*> all;
  std::vector<DurableOutput*> durable;

  Result<void> open(const Translator& translator, const EventSender& sender) {
    if (translator.nats) {
      auto started = NatsOutput::start(*translator.nats);
      if (!started) return std::unexpected(std::move(started).error());
      nats = std::move(*started);
      all.push_back(nats.get());
      durable.push_back(nats.get());
    }
    socket.emplace(sender);
    all.push_back(&*socket);
    return {};
  }

  // The first output's problem, for /health and /ready.
  std::optional<std::string_view> problem() const {
    for (const Output* output : all) {
      if (auto p = output->problem()) return p;
    }
    return std::nullopt;
  }
};

// The settings as the subscribers' filters take them; a bound past what a size can hold holds
// everything.
FilterLimits filter_limits(const Translator& translator) {
  const auto size = [](std::uint64_t value) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::size_t>::max()));
  };
  return FilterLimits{
      .max_frame_bytes = size(translator.filter_max_frame_bytes),
      .bounds = {.max_collections = size(translator.filter_max_collections),
                 .max_dids = size(translator.filter_max_dids),
                 .sync_events = translator.emit_sync_events},
      .max_total_bytes = size(translator.filter_max_total_bytes),
      .frames_per_sec = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          translator.filter_frames_per_sec, std::numeric_limits<std::uint32_t>::max())),
  };
}

IpcServerControl ipc_control(const Translator& translator, const StopSignal& stop,
                             std::shared_ptr<std::atomic<std::size_t>> live_subscribers,
                             std::function<void()> on_listening) {
  return IpcServerControl{
      .stop = stop,
      .live_subscribers = std::move(live_subscribers),
      .subscriber_stall = std::chrono::seconds(
          std::min<std::uint64_t>(translator.subscriber_stall_secs, std::uint64_t{1} << 32)),
      .socket_mode = translator.ipc_socket_mode,
      .socket_gid = translator.ipc_socket_group
                        ? std::optional(translator.ipc_socket_group->gid)
                        : std::nullopt,
      .on_listening = std::move(on_listening),
      .filters = filter_limits(translator),
  };
}

HealthChecks health_checks(const Translator& translator, const CursorWriter& cursor_writer,
                           const Outputs& outputs, const RelaySignals& signals,
                           std::shared_ptr<std::atomic<std::size_t>> live_subscribers) {
  const auto cursor_stale_after = std::chrono::seconds(
      kCursorStaleIntervals * std::min<std::uint64_t>(translator.cursor_flush_secs, 1u << 30));
  // The outputs outlive the endpoint: the workers are joined before they are destroyed.
  const NatsOutput* nats = outputs.nats.get();
  return HealthChecks{
      .cursor_persisted = [&cursor_writer, cursor_stale_after] {
        return cursor_persisted(cursor_writer, cursor_stale_after);
      },
      .output_problem = [&outputs] { return outputs.problem(); },
      .relay_problem = [&signals] {
        return signals.cursor_refused() ? std::optional<std::string_view>("relay refuses the cursor")
                                        : std::nullopt;
      },
      .before_scrape = [nats, live_subscribers = std::move(live_subscribers)] {
        metrics::ipc_subscribers().set(static_cast<std::int64_t>(live_subscribers->load()));
        if (nats) nats->update_gauges();
      },
  };
}

}  // namespace

Result<int> run_service(Runtime& runtime, const Config& config, std::function<void()> on_hangup) {
  Runtime::State& threads = *runtime.state_;
  const Translator& translator = config.translator;
  const auto drain_time = std::chrono::milliseconds(
      std::min<std::uint64_t>(translator.drain_timeout_ms, std::uint64_t{1} << 40));
  // Lines logged from here on never wait for standard output. On the way out the writer gets this
  // long again to write what is queued, so a stuck output delays the exit but never holds it.
  const auto log_flush_time = std::max<std::chrono::nanoseconds>(drain_time, kCursorSaveTime);
  log::WriterThread log_writer(log_flush_time);

  raise_descriptor_limit();
  // Held until the cursor writer below has written its last.
  auto cursor_lock = claim_instance(translator);
  if (!cursor_lock) return std::unexpected(std::move(cursor_lock).error());
  // The entry point keeps one sender until the drain, so the channel stays open while tasks run.
  auto sender = open_channel(translator);
  if (!sender) return std::unexpected(std::move(sender).error());
  std::optional<EventSender> own_sender(std::move(*sender));

  Supervisor supervisor(threads.context(0));
  // The listeners come before the tasks, so that a service that answers on its sockets also
  // shuts down cleanly on a signal.
  if (auto listening = supervisor.watch_signals(std::move(on_hangup)); !listening) {
    return std::unexpected(std::move(listening).error());
  }
  // Declared before the tasks start and destroyed after the runtime stops, so the upstream task
  // never outlives them. The stream output connects in the background; the relay is read once
  // it has room.
  CursorWriter cursor_writer(translator.cursor_path);
  RelaySignals relay_signals(translator.seq_jump_threshold, translator.cursor_path);
  Outputs outputs;
  if (auto opened = outputs.open(translator, *own_sender); !opened) {
    return std::unexpected(std::move(opened).error());
  }
  OutputGate gate(threads.context(0).get_executor(), outputs.durable);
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
                   run_upstream(translator, RelayOutputs{outputs.all, gate}, cursor_writer,
                                relay_signals, upstream_stop));
  if (gate.durable()) {
    supervisor.start("outputs", threads.context(0).get_executor(), gate.watch_failures());
  }
  supervisor.start("ipc_server", threads.context(1).get_executor(),
                   run_ipc_server(translator.ipc_socket_path.string(), *own_sender,
                                  std::move(subscriber_executors),
                                  ipc_control(translator, ipc_stop, live_subscribers, listening)));
  supervisor.start("metrics", threads.context(1).get_executor(),
                   serve_metrics(translator.metrics.bind,
                                 health_checks(translator, cursor_writer, outputs, relay_signals,
                                               live_subscribers),
                                 listening));
  if (const auto interval = service_manager::watchdog_interval()) {
    supervisor.start("watchdog", threads.context(0).get_executor(),
                     service_manager::feed_watchdog(*interval));
  }

  const Occurrence occurrence = supervisor.wait();
  service_manager::notify_stopping();
  log_occurrence(occurrence);
  // Only a stop that was asked for is a success; a task that ended is a failure to report.
  const int status = occurrence.kind == Occurrence::Kind::TaskEnded ? 1 : 0;
  const Drain drain{.supervisor = supervisor,
                    .cursor_writer = cursor_writer,
                    .live_subscribers = *live_subscribers,
                    .drain_time = drain_time};
  upstream_stop.request();
  ipc_stop.request();
  own_sender.reset();
  if (!drain.wait()) {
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
