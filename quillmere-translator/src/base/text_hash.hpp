#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace quillmere {

// Hashes std::string and std::string_view alike, so a set or map of strings is searched with a
// view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

}  // namespace quillmere
