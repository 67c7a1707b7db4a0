/*
 * Wraps the POSIX open, fstat, read and write calls, handing failures back as errno values; type
 * checks go through the open descriptor, so they judge the very file that was opened.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace quillmere {

std::expected<std::string, int> read_file(const std::filesystem::path& path, ReadBounds bounds) {
  // Non-blocking, so that opening a FIFO with no writer does not wait for one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(EINVAL);
  // A directory's st_size is not a content length, so it skips this test and reaches read.
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > bounds.max_bytes) {
    return std::unexpected(EFBIG);
  }
  std::string content;
  std::array<char, 65536> chunk;
  for (;;) {
    // Retries after EINTR pass here too, so repeated interruptions cannot outlast the deadline.
    if (std::chrono::steady_clock::now() > bounds.deadline) return std::unexpected(ETIMEDOUT);
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return content;
    // content.size() never exceeds max_bytes, so the subtraction cannot wrap, whereas a sum could
    // under the default maximum. With a limit of 100000 and 65536 bytes held, 34464 more fit and
    // 34465 fail.
    if (static_cast<std::size_t>(n) > bounds.max_bytes - content.size()) {
      return std::unexpected(EFBIG);
    }
    content.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

std::expected<void, int> check_readable_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO with no writer does not wait for one.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  return {};
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Without this exit the view would never shrink and the loop would spin.
    if (n == 0) return std::unexpected(0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quillmere
