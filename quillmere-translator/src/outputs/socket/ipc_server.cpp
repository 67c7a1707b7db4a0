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
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ops/log.hpp"
#include "ops/metrics.hpp"
#include "outputs/outgoing_event.hpp"
#include "quillmere/ipc.hpp"
#include "base/scoped_count.hpp"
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

// Takes events from the channel and writes them until the channel closes or the subscriber is
// dropped; returns why it was dropped.
asio::awaitable<std::optional<Gone>> deliver(local::socket& socket, EventReceiver& receiver,
                                             std::chrono::steady_clock::duration stall) {
  // A batch is written once it reaches kBatchBytes, so it never holds more than that plus one
  // frame.
  constexpr std::size_t kBatchBytes = std::size_t{256} * 1024;
  constexpr std::size_t kTakeAtOnce = 64;
  Batch batch;
  std::vector<std::shared_ptr<const OutgoingEvent>> taken;
  for (;;) {
    // Wait only with nothing left to write.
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
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (auto appended = append_frame(batch.bytes, taken[i]->json()); !appended) {
        // The frames before it still go out.
        auto gone = co_await flush(socket, batch, stall);
        co_return gone ? std::move(gone) : Gone{std::move(appended).error()};
      }
      batch.frame_ends.push_back(batch.bytes.size());
      if (batch.bytes.size() >= kBatchBytes) {
        if (auto gone = co_await flush(socket, batch, stall)) {
          gone->unsent += taken.size() - i - 1;
          co_return gone;
        }
      }
    }
    taken.clear();
    if (got) continue;  // more may be waiting
    // Nothing more is waiting, or the channel closed.
    if (auto gone = co_await flush(socket, batch, stall)) co_return gone;
    if (closed) co_return std::nullopt;
  }
}

// Whether the subscriber has hung up (closed its end, or shut it down both ways) or its socket
// failed.
bool hung_up(local::socket& socket) {
  pollfd state{.fd = socket.native_handle(), .events = 0, .revents = 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

// Ends when the subscriber hangs up, as soon as it does, also while no event is flowing.
// Subscribers have nothing to say; whatever they send is read and dropped. The end of what they
// send is not their end: many tools shut down their sending side to say they send nothing, and go
// on reading. From then on only a hang-up ends the watch; a subscriber gone without one is noticed
// when a write to it fails.
asio::awaitable<void> watch_for_hangup(local::socket& socket) {
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (ec == asio::error::eof) break;
    if (ec) co_return;
  }
  // The check and the wait follow each other on this thread, so a hang-up between them is still
  // reported to the wait.
  while (!hung_up(socket)) {
    auto [ec] = co_await socket.async_wait(local::socket::wait_error, use_tuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> serve_subscriber(local::socket socket, EventReceiver receiver,
                                       std::chrono::steady_clock::duration stall,
                                       [[maybe_unused]] ScopedCount live) {
  QM_LOG(log::Level::Info, kTarget, "IPC subscriber connected");
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  auto executor = co_await asio::this_coro::executor;
  // Whichever ends first cancels the other: a hang-up ends the delivery even while it waits for
  // events, and the end of delivery stops the watch.
  auto [order, deliver_failure, gone, watch_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, deliver(socket, receiver, stall), asio::deferred),
          asio::co_spawn(executor, watch_for_hangup(socket), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) {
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
                                    ScopedCount(live)),
                   LogEscaped{"ipc_subscriber"});
  }
  co_return Result<void>{};
}

#pragma GCC diagnostic pop

}  // namespace quillmere
