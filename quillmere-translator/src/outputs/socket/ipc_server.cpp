#include "outputs/socket/ipc_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/scoped_count.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"
#include "outputs/outgoing_event.hpp"
#include "outputs/socket/subscriber_input.hpp"
#include "quillmere/ipc.hpp"
#include "supervisor.hpp"

namespace quillmere {

Result<void> hold_instance_lock(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  const std::string lock_path = path + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};  // no lock to be had where no socket can be made either: bind says why
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return std::unexpected(Error(fmt::format("another instance is listening on {}", path)));
    }
    return {};
  }
  return {};  // the descriptor stays open, and the lock held, until the process ends
}

Result<void> refuse_live_instance(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != path.npos) {
    return {};  // no socket can be there; binding reports the path's fault
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(
        Error(fmt::format("probe {}: {}", path, std::system_category().message(errno))));
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int err = connected == 0 ? 0 : errno;
  ::close(fd);
  // Only a refusal proves the socket stale; a full backlog (EAGAIN) means someone listens.
  if (err == ECONNREFUSED || err == ENOENT) return {};
  if (err == 0 || err == EAGAIN) {
    return std::unexpected(Error(fmt::format("another instance is listening on {}", path)));
  }
  return std::unexpected(
      Error(fmt::format("cannot tell whether another instance is listening on {}: {}", path,
                        std::system_category().message(err))));
}

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

constexpr std::string_view kTarget = "quillmere_translator::ipc_server";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kAcceptWarningInterval = std::chrono::seconds(1);

// Clears the way for the socket: a socket file left by an earlier run is removed; anything else
// at the path is someone's file or directory and is left alone, and so is a live socket.
Result<void> remove_stale_socket(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(Error("file name contained an unexpected NUL byte"));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(
        Error(fmt::format("inspect {}: {}", path, std::system_category().message(errno))));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(
        Error(fmt::format("refusing to replace {}: it exists and is not a socket", path)));
  }
  if (auto alone = refuse_live_instance(path); !alone) return alone;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(Error(
        fmt::format("remove stale socket {}: {}", path, std::system_category().message(errno))));
  }
  return {};
}

// Gives the socket file just bound at `path` its group, then its permission bits.
Result<void> set_socket_access(const std::string& path, std::uint32_t mode,
                               std::optional<std::uint32_t> gid) {
  const gid_t group = gid ? static_cast<gid_t>(*gid) : ::getegid();
  if (::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(Error(
        fmt::format("set group {} of {}: {}", group, path, std::system_category().message(errno))));
  }
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(Error(fmt::format("set mode {:04o} of {}: {}", mode, path,
                                             std::system_category().message(errno))));
  }
  return {};
}

// The process at the other end of a subscriber's socket, for the log; 0 when unknown.
std::int64_t peer_pid(local::socket& socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return 0;
  }
  return credentials.pid;
}

// Frames gathered for one subscriber and written together: one write and one wake-up for many
// frames instead of two writes and a wake-up each. The bytes on the socket are the same.
struct Batch {
  std::string bytes;
  std::vector<std::size_t> frame_ends;  // where each frame ends in `bytes`

  bool empty() const { return bytes.empty(); }
  void clear() {
    bytes.clear();
    frame_ends.clear();
  }
  // Frames not completely written when only `written` bytes went out.
  std::size_t frames_after(std::size_t written) const {
    return static_cast<std::size_t>(
        frame_ends.end() - std::upper_bound(frame_ends.begin(), frame_ends.end(), written));
  }
};

// Why a subscriber is dropped.
struct Gone {
  Error error;
  bool stalled = false;
  std::size_t unsent = 0;  // events taken from the channel but never delivered
};

// Writes the whole batch and empties it. The socket is non-blocking: a write goes straight
// through while the subscriber keeps up, and waits only when its buffer is full. A subscriber
// whose socket takes no byte for `stall` is stalled.
asio::awaitable<std::optional<Gone>> flush(local::socket& socket, Batch& batch,
                                           std::chrono::steady_clock::duration stall) {
  std::size_t written = 0;
  std::optional<asio::steady_timer> timer;
  const auto drop = [&](Error error, bool stalled) {
    Gone gone{std::move(error), stalled, batch.frames_after(written)};
    batch.clear();
    return gone;
  };
  while (written < batch.bytes.size()) {
    boost::system::error_code ec;
    const std::size_t n = socket.write_some(
        asio::buffer(batch.bytes.data() + written, batch.bytes.size() - written), ec);
    written += n;
    if (n > 0 || (!ec && written == batch.bytes.size())) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return drop(Error(ec ? ec.message() : "write zero"), false);
    }
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(stall);
    auto [order, writable, expired] =
        co_await asio::experimental::make_parallel_group(
            socket.async_wait(local::socket::wait_write, asio::deferred),
            timer->async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !expired) co_return drop(Error("no byte taken for the stall time"), true);
    if (order[0] == 0 && writable) co_return drop(Error(writable.message()), false);
  }
  batch.clear();
  co_return std::nullopt;
}

// The filter a subscriber has put in force, if any, and its part of the filters' budget.
class ActiveFilter {
 public:
  ActiveFilter() = default;
  ActiveFilter(const ActiveFilter&) = delete;
  ActiveFilter& operator=(const ActiveFilter&) = delete;
  ~ActiveFilter() {
    if (filter_) metrics::ipc_filters_active().add(-1);
  }

  // Whether the subscriber wants `event`: with no filter of its own, every event.
  bool wants(const OutgoingEvent& event) const { return !filter_ || filter_->matches(event); }

  // From the receiver's next event on, `filter` decides; the channel asks it too, so that events
  // it would drop do not count as lost when they are released unread.
  void replace(std::shared_ptr<const SubscriberFilter> filter, BudgetShare held,
               EventReceiver& receiver) {
    if (!filter_) metrics::ipc_filters_active().add(1);
    receiver.set_interest(std::make_shared<const broadcast::Interest<OutgoingEvent>>(
        [filter](const OutgoingEvent& event) { return filter->matches(event); }));
    filter_ = std::move(filter);
    held_ = std::move(held);
  }

 private:
  std::shared_ptr<const SubscriberFilter> filter_;
  BudgetShare held_;
};

// Puts `change` in force after the events already in `batch` and writes its answer right there,
// so every event before the answer followed the old filter and every one after it follows the
// new one. Returns why the subscriber is dropped when the change ends the connection.
std::optional<Gone> apply(FilterChange change, ActiveFilter& active, Batch& batch,
                          EventReceiver& receiver) {
  std::string answer;
  if (change.filter) {
    answer = change.filter->answer();
    active.replace(std::move(change.filter), std::move(change.held), receiver);
  } else {
    answer = refusal_answer(change.error);
    metrics::ipc_filter_errors().increment();
  }
  // An answer is short, far below the frame limit; it is no event, so not in `frame_ends`.
  (void)append_frame(batch.bytes, answer);
  switch (change.then) {
    case FilterChange::Then::GoOn:
      return std::nullopt;
    case FilterChange::Then::Close:
      return Gone{Error(std::move(change.error))};
    case FilterChange::Then::Stalled:
      return Gone{Error(std::move(change.error)), true};
  }
  return std::nullopt;
}

// How many of `events` the subscriber wants.
std::size_t wanted(std::span<const std::shared_ptr<const OutgoingEvent>> events,
                   const ActiveFilter& active) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const auto& e) { return active.wants(*e); }));
}

// Takes events from the channel and writes those the subscriber wants, and the answers to its
// filter frames in their place, until the channel closes or the subscriber is dropped; returns
// why it was dropped.
asio::awaitable<std::optional<Gone>> deliver(local::socket& socket, EventReceiver& receiver,
                                             SubscriberLink& link,
                                             std::chrono::steady_clock::duration stall) {
  // A batch is written once it reaches kBatchBytes, so it never holds more than that plus one
  // frame.
  constexpr std::size_t kBatchBytes = std::size_t{256} * 1024;
  constexpr std::size_t kTakeAtOnce = 64;
  Batch batch;
  ActiveFilter active;
  std::vector<std::shared_ptr<const OutgoingEvent>> taken;
  for (;;) {
    if (link.change) {
      FilterChange change = std::move(*link.change);
      link.change.reset();
      link.taken.cancel();
      if (auto gone = apply(std::move(change), active, batch, receiver)) {
        auto failed = co_await flush(socket, batch, stall);
        co_return failed ? std::move(failed) : std::move(gone);
      }
    }
    // Wait only with nothing left to write; the input's wake-up ends a wait with no event.
    std::expected<std::size_t, broadcast::RecvError> got;
    if (batch.empty()) {
      got = co_await receiver.recv_many(taken, kTakeAtOnce);
    } else {
      got = receiver.try_recv_many(taken, kTakeAtOnce);
    }
    if (!got && got.error().kind == broadcast::RecvError::Kind::Lagged) {
      // The loss was counted by the channel when the events were released.
      QM_LOG(log::Level::Warn, kTarget, "IPC subscriber lagged",
             log::u64("lag", got.error().missed));
      continue;
    }
    const bool closed = !got && got.error().kind == broadcast::RecvError::Kind::Closed;
    std::uint64_t filtered = 0;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (!active.wants(*taken[i])) {
        ++filtered;
        continue;
      }
      if (auto appended = append_frame(batch.bytes, taken[i]->json()); !appended) {
        // The frames before it still go out.
        auto gone = co_await flush(socket, batch, stall);
        co_return gone ? std::move(gone) : Gone{std::move(appended).error()};
      }
      batch.frame_ends.push_back(batch.bytes.size());
      if (batch.bytes.size() >= kBatchBytes) {
        if (auto gone = co_await flush(socket, batch, stall)) {
          gone->unsent += wanted(std::span(taken).subspan(i + 1), active);
          co_return gone;
        }
      }
    }
    if (filtered > 0) metrics::ipc_events_filtered().add(filtered);
    taken.clear();
    if (got) continue;  // more may be waiting
    // Nothing more is waiting, or the channel closed.
    if (auto gone = co_await flush(socket, batch, stall)) co_return gone;
    if (closed) co_return std::nullopt;
  }
}

asio::awaitable<void> serve_subscriber(local::socket socket, EventReceiver receiver,
                                       std::chrono::steady_clock::duration stall,
                                       std::shared_ptr<const FilterLimits> limits,
                                       std::shared_ptr<FilterBudget> budget,
                                       [[maybe_unused]] ScopedCount live) {
  QM_LOG(log::Level::Info, kTarget, "IPC subscriber connected");
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  auto executor = co_await asio::this_coro::executor;
  SubscriberLink link(executor);
  // Whichever ends first cancels the other: a hang-up ends the delivery even while it waits for
  // events, and the end of delivery stops the reading.
  auto [order, deliver_failure, gone, input_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, deliver(socket, receiver, link, stall), asio::deferred),
          asio::co_spawn(executor,
                         read_subscriber_input(socket, link, receiver, *limits, std::move(budget),
                                               stall),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) {
    if (input_failure) std::rethrow_exception(input_failure);
    QM_LOG(log::Level::Debug, kTarget, "IPC subscriber gone",
           log::display("err", "subscriber closed the connection"));
    co_return;
  }
  if (deliver_failure) std::rethrow_exception(deliver_failure);
  if (!gone) co_return;
  if (gone->stalled) {
    const std::uint64_t missed = gone->unsent + receiver.pending();
    metrics::events_dropped().with("ipc_stalled").add(missed);
    QM_LOG(log::Level::Warn, kTarget, "IPC subscriber stalled", log::i64("pid", peer_pid(socket)),
           log::u64("missed", missed));
    co_return;
  }
  QM_LOG(log::Level::Debug, kTarget, "IPC subscriber gone",
         log::display("err", gone->error.message()));
}

}  // namespace

// GCC 12 pairs Asio's coroutine-frame allocation and deallocation wrongly once this frame grows
// (a false -Wmismatched-new-delete); both are Asio's own aligned operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<void>> run_ipc_server(
    std::string path, EventSender sender, std::vector<asio::any_io_executor> subscriber_executors,
    IpcServerControl control) {
  if (auto removed = remove_stale_socket(path); !removed) co_return removed;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return std::unexpected(Error("path must be shorter than SUN_LEN"));
  }

  auto executor = co_await asio::this_coro::executor;
  local::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(local(), ec);
  if (!ec) acceptor.bind(local::endpoint(path), ec);
  if (ec) co_return std::unexpected(Error(fmt::format("bind {}: {}", path, ec.message())));
  // Connecting fails until the socket listens, so access is settled before anyone can be let in.
  if (auto access = set_socket_access(path, control.socket_mode, control.socket_gid); !access) {
    ::unlink(path.c_str());
    co_return access;
  }
  // The file is removed at a stop only while it is still the one bound here.
  struct stat bound {};
  const bool have_bound = ::lstat(path.c_str(), &bound) == 0;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(Error(fmt::format("listen on {}: {}", path, ec.message())));
  QM_LOG(log::Level::Info, kTarget, "IPC socket listening", log::display("path", path));
  if (control.on_listening) control.on_listening();

  // At a stop the file goes first, while it is certainly still the one bound here, then the
  // listening socket.
  const auto remove_socket_file = [&] {
    struct stat now {};
    if (have_bound && ::lstat(path.c_str(), &now) == 0 && now.st_dev == bound.st_dev &&
        now.st_ino == bound.st_ino) {
      ::unlink(path.c_str());
    }
  };
  std::optional<StopSignal::Hook> on_stop;
  if (control.stop) {
    on_stop.emplace(control.stop->on_stop([&] {
      remove_socket_file();
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }));
  }
  if (subscriber_executors.empty()) subscriber_executors.push_back(executor);
  const auto live = control.live_subscribers ? control.live_subscribers
                                             : std::make_shared<std::atomic<std::size_t>>(0);
  // A stop leaves subscribers behind, so what they read stays theirs to hold.
  const auto filter_limits = std::make_shared<const FilterLimits>(control.filters);
  const auto filter_budget = std::make_shared<FilterBudget>(control.filters.max_total_bytes);
  metrics::ipc_filters_active().add(0);  // exposed from the start
  // Out of descriptors, accepting fails until some are given back: the server pauses instead of
  // spinning or ending, and says so at most once a second.
  asio::steady_timer pause(executor);
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  for (std::size_t accepted = 0;; ++accepted) {
    // Each subscriber's socket belongs to the thread that serves it, so its I/O never changes
    // threads.
    const auto runs_on = subscriber_executors[accepted % subscriber_executors.size()];
    auto [aec, socket] = co_await acceptor.async_accept(runs_on, use_tuple);
    if (control.stop && control.stop->requested()) break;
    if (aec == asio::error::no_descriptors || aec.value() == ENFILE ||
        aec == asio::error::no_buffer_space || aec == asio::error::no_memory) {
      const auto now = std::chrono::steady_clock::now();
      if (!last_warning || now - *last_warning >= kAcceptWarningInterval) {
        last_warning = now;
        QM_LOG(log::Level::Warn, kTarget, "IPC accept failed, pausing",
               log::display("err", aec.message()));
      }
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(use_tuple);
      if (control.stop && control.stop->requested()) break;
      continue;
    }
    if (aec) co_return std::unexpected(Error(fmt::format("accept on {}: {}", path, aec.message())));
    // The receiver is created now, so the subscriber sees exactly the events from this moment on.
    asio::co_spawn(runs_on,
                   serve_subscriber(std::move(socket), sender.subscribe(), control.subscriber_stall,
                                    filter_limits, filter_budget, ScopedCount(live)),
                   LogEscaped{"ipc_subscriber"});
  }
  co_return Result<void>{};
}

#pragma GCC diagnostic pop

}  // namespace quillmere
