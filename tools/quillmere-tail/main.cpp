// quillmere-tail: connects to the service's Unix socket and prints every event as one JSON line.

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quillmere/fd.hpp"
#include "quillmere/ipc.hpp"

namespace {

using quillmere::Fd;

constexpr std::size_t READ_CHUNK = 1 << 20;
constexpr std::size_t OUTPUT_FLUSH_BYTES = 1 << 20;

std::string os_error(int err) { return std::system_category().message(err); }

// Connects to `path`, retrying until `wait` has passed so the tail can start before the service.
std::optional<Fd> connect_socket(const std::string& path, std::chrono::milliseconds wait,
                                 std::string& error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    error = "socket path must be shorter than 108 bytes";
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      error = os_error(errno);
      return std::nullopt;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      return fd;
    }
    const int err = errno;
    if (std::chrono::steady_clock::now() >= deadline) {
      error = os_error(err);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads frames until the service closes the socket or `count` events have been printed.
int tail(int sock, std::uint64_t count) {
  std::vector<char> in(READ_CHUNK);
  quillmere::FrameDecoder frames;
  std::string out;
  out.reserve(OUTPUT_FLUSH_BYTES + READ_CHUNK);
  std::uint64_t printed = 0;
  for (;;) {
    const ssize_t n = ::read(sock, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fmt::print(stderr, "quillmere-tail: read failed: {}\n", os_error(errno));
      return 1;
    }
    if (n == 0) {
      if (frames.buffered() > 0) {
        fmt::print(stderr, "quillmere-tail: connection closed in the middle of a frame\n");
        return 1;
      }
      return 0;
    }
    frames.feed(std::string_view(in.data(), static_cast<std::size_t>(n)));
    for (;;) {
      const auto payload = frames.next();
      if (!payload) {
        fmt::print(stderr, "quillmere-tail: {}\n", payload.error().message());
        return 1;
      }
      if (!*payload) break;
      out.append(**payload);
      out.push_back('\n');
      if (++printed == count) return write_all(STDOUT_FILENO, out) ? 0 : 1;
    }
    // Flush once per read, so events show up promptly without a write per event.
    if (!write_all(STDOUT_FILENO, out)) return 1;
    out.clear();
  }
}

int run(int argc, char** argv) {
  CLI::App app{"Prints every event of a running quillmere-translator as one JSON line."};
  std::string socket_path = "var/quillmere.sock";
  std::uint64_t count = 0;
  double wait_secs = 5;
  app.add_option("--socket", socket_path, "IPC socket of the service")->capture_default_str();
  app.add_option("--count", count, "stop after this many events (0: until the service closes)")
      ->capture_default_str();
  app.add_option("--wait-secs", wait_secs, "keep retrying the connection this long")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  std::string error;
  const auto sock = connect_socket(
      socket_path, std::chrono::milliseconds(static_cast<std::int64_t>(wait_secs * 1000)), error);
  if (!sock) {
    fmt::print(stderr, "quillmere-tail: cannot connect to {}: {}\n", socket_path, error);
    return 1;
  }
  return tail(sock->get(), count);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "quillmere-tail: {}\n", e.what());
    return 1;
  }
}
