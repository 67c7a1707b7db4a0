#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace quillmere {

enum class DurationError {
  NotADuration,  // not a whole number followed by one of s, m, h, d
  TooLong,       // more than the caller's limit
};

// "90s", "2m", "72h", "7d": a whole number and one unit, as seconds, at most `max_secs`.
std::expected<std::uint64_t, DurationError> parse_duration_secs(std::string_view text,
                                                                std::uint64_t max_secs);

}  // namespace quillmere
