#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "quillmere/fd.hpp"

namespace quillmere {

// How much of a file read_file takes, and for how long.
struct ReadBounds {
  // A larger file fails with EFBIG; its size is looked at before reading and counted while reading,
  // so a file that grows meanwhile is caught too.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // Looked at between reads: a slow file system fails with ETIMEDOUT once it passes. A single
  // read that never returns is not cut short.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The whole of a regular file, or the errno of the failed call. A FIFO or a device, which could
// block the reader or never end, is refused with EINVAL before anything is read; a directory fails
// as reading it does (EISDIR).
std::expected<std::string, int> read_file(const std::filesystem::path& path,
                                          ReadBounds bounds = {});

// Whether `path` is a regular file this process can open for reading, or the errno of the failed
// call; EINVAL for anything but a regular file. Nothing is read.
std::expected<void, int> check_readable_file(const std::filesystem::path& path);

// Writes the whole of `bytes` to `fd`, going on after short writes and interruptions; or the errno
// of the failed call, and 0 when a call wrote nothing at all.
std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace quillmere
