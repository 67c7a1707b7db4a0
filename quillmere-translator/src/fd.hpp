#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace quillmere {

// Owns a file descriptor: closes it on every path out of a read or write.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The whole file, or the errno of the failed call. With `regular_only`, a FIFO or a device, which
// could block the reader or never end, is refused with EINVAL before anything is read.
std::expected<std::string, int> read_file(const std::filesystem::path& path, bool regular_only);

}  // namespace quillmere
