#include "ipc_server.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "log.hpp"
#include "metrics.hpp"
#include "quillmere/event.hpp"
#include "quillmere/ipc.hpp"

namespace quillmere {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

constexpr std::string_view kTarget = "quillmere_translator::ipc_server";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Clears the way for the socket: a socket file left by an earlier run is removed; anything else
// at the path is someone's file or directory and is left alone.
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
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        Error(fmt::format("remove stale socket {}: {}", path, std::strerror(errno))));
  }
  return {};
}

asio::awaitable<void> serve_subscriber(local::socket socket, EventReceiver receiver) {
  QM_LOG(log::Level::Info, kTarget, "IPC subscriber connected");
  std::string payload;
  for (;;) {
    auto next = co_await receiver.recv();
    if (!next) {
      if (next.error().kind != broadcast::RecvError::Kind::Lagged) co_return;  // closed
      metrics::events_dropped().with("ipc_lag").add(next.error().missed);
      QM_LOG(log::Level::Warn, kTarget, "IPC subscriber lagged",
             log::u64("lag", next.error().missed));
      continue;
    }
    payload.clear();
    append_event(payload, **next);
    if (auto written = co_await write_frame(socket, payload); !written) {
      QM_LOG(log::Level::Debug, kTarget, "IPC subscriber gone",
             log::display("err", written.error().message()));
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> run_ipc_server(std::string path, EventSender sender) {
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
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(Error(fmt::format("listen on {}: {}", path, ec.message())));
  QM_LOG(log::Level::Info, kTarget, "IPC socket listening", log::display("path", path));

  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(use_tuple);
    if (aec) co_return std::unexpected(Error(fmt::format("accept on {}: {}", path, aec.message())));
    // The receiver is created now, so the subscriber sees exactly the events from this moment on.
    asio::co_spawn(executor, serve_subscriber(std::move(socket), sender.subscribe()),
                   [](std::exception_ptr) {});
  }
}

}  // namespace quillmere
