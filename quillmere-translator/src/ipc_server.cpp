#include "ipc_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log.hpp"
#include "metrics.hpp"
#include "outgoing_event.hpp"
#include "quillmere/ipc.hpp"
#include "scoped_count.hpp"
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
    return std::unexpected(Error(fmt::format("probe {}: {}", path, std::strerror(errno))));
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int err = connected == 0 ? 0 : errno;
  ::close(fd);
  // Only a refusal proves the socket stale; a full backlog (EAGAIN) means someone listens.
  if (err == ECONNREFUSED || err == ENOENT) return {};
  if (err == 0 || err == EAGAIN) {
    return std::unexpected(Error(fmt::format("another instance is listening on {}", path)));
  }
  return std::unexpected(Error(fmt::format(
      "cannot tell whether another instance is listening on {}: {}", path, std::strerror(err))));
}

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

constexpr std::string_view kTarget = "quillmere_translator::ipc_server";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Clears the way for the socket: a socket file left by an earlier run is removed; anything else
// at the path is someone's file or directory and is left alone, and so is a live socket.
Result<void> remove_stale_socket(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(Error("file name contained an unexpected NUL byte"));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(Error(fmt::format("inspect {}: {}", path, std::strerror(errno))));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(
        Error(fmt::format("refusing to replace {}: it exists and is not a socket", path)));
  }
  if (auto alone = refuse_live_instance(path); !alone) return alone;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        Error(fmt::format("remove stale socket {}: {}", path, std::strerror(errno))));
  }
  return {};
}

// Appends `json` to `batch` as one frame, unless it is too large for a frame.
Result<void> append_frame(std::string& batch, std::string_view json) {
  if (auto fits = check_frame_size(json.size()); !fits) return fits;
  const auto prefix = frame_length_prefix(json.size());
  batch.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  batch.append(json);
  return {};
}

// Writes what `batch` holds, if anything, and empties it.
asio::awaitable<Result<void>> flush(local::socket& socket, std::string& batch) {
  if (batch.empty()) co_return Result<void>{};
  auto written = co_await write_frames(socket, batch);
  batch.clear();
  co_return written;
}

asio::awaitable<void> serve_subscriber(local::socket socket, EventReceiver receiver,
                                       [[maybe_unused]] ScopedCount live) {
  QM_LOG(log::Level::Info, kTarget, "IPC subscriber connected");
  // Events that are already waiting go out together: one write and one wake-up for many frames
  // instead of two writes and a wake-up each. The bytes on the socket are the same. A batch is
  // written once it reaches kBatchBytes, so it never holds more than that plus one frame.
  constexpr std::size_t kBatchBytes = 256 * 1024;
  constexpr std::size_t kTakeAtOnce = 64;
  std::string batch;
  std::vector<std::shared_ptr<const OutgoingEvent>> taken;
  std::optional<Error> gone;  // why the subscriber is dropped
  bool closed = false;
  while (!gone && !closed) {
    // Wait only with nothing left to write.
    std::expected<std::size_t, broadcast::RecvError> got;
    if (batch.empty()) {
      got = co_await receiver.recv_many(taken, kTakeAtOnce);
    } else {
      got = receiver.try_recv_many(taken, kTakeAtOnce);
    }
    if (!got && got.error().kind == broadcast::RecvError::Kind::Lagged) {
      metrics::events_dropped().with("ipc_lag").add(got.error().missed);
      QM_LOG(log::Level::Warn, kTarget, "IPC subscriber lagged",
             log::u64("lag", got.error().missed));
      continue;
    }
    closed = !got && got.error().kind == broadcast::RecvError::Kind::Closed;
    for (const auto& event : taken) {
      if (auto appended = append_frame(batch, event->json()); !appended) {
        gone = std::move(appended).error();  // the frames before it still go out
        break;
      }
      if (batch.size() >= kBatchBytes) {
        if (auto written = co_await flush(socket, batch); !written) {
          gone = written.error();
          break;
        }
      }
    }
    taken.clear();
    if (got && !gone) continue;  // more may be waiting
    // Nothing more is waiting, the channel closed, or the subscriber is to be dropped.
    if (auto written = co_await flush(socket, batch); !written && !gone) gone = written.error();
  }
  if (gone) {
    QM_LOG(log::Level::Debug, kTarget, "IPC subscriber gone", log::display("err", gone->message()));
  }
}

}  // namespace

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
  // The file is removed at a stop only while it is still the one bound here.
  struct stat bound {};
  const bool have_bound = ::lstat(path.c_str(), &bound) == 0;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(Error(fmt::format("listen on {}: {}", path, ec.message())));
  QM_LOG(log::Level::Info, kTarget, "IPC socket listening", log::display("path", path));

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
  for (std::size_t accepted = 0;; ++accepted) {
    // Each subscriber's socket belongs to the thread that serves it, so its I/O never changes
    // threads.
    const auto runs_on = subscriber_executors[accepted % subscriber_executors.size()];
    auto [aec, socket] = co_await acceptor.async_accept(runs_on, use_tuple);
    if (control.stop && control.stop->requested()) break;
    if (aec) co_return std::unexpected(Error(fmt::format("accept on {}: {}", path, aec.message())));
    // The receiver is created now, so the subscriber sees exactly the events from this moment on.
    asio::co_spawn(runs_on,
                   serve_subscriber(std::move(socket), sender.subscribe(), ScopedCount(live)),
                   LogEscaped{"ipc_subscriber"});
  }
  co_return Result<void>{};
}

}  // namespace quillmere
