#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "quillmere/fd.hpp"

namespace quillmere {

// The whole file, or the errno of the failed call. With `regular_only`, a FIFO or a device, which
// could block the reader or never end, is refused with EINVAL before anything is read.
std::expected<std::string, int> read_file(const std::filesystem::path& path, bool regular_only);

// Whether `path` is a regular file this process can open for reading, or the errno of the failed
// call; EINVAL for anything but a regular file. Nothing is read.
std::expected<void, int> check_readable_file(const std::filesystem::path& path);

}  // namespace quillmere
