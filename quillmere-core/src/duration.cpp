/*
 * Turns text such as "90s" or "2h", digits and one unit letter, into seconds, refusing results
 * above the caller's limit.
 */
#include "quillmere/duration.hpp"

namespace quillmere {

std::expected<std::uint64_t, DurationError> parse_duration_secs(std::string_view text,
                                                                std::uint64_t max_secs) {
  if (text.size() < 2) return std::unexpected(DurationError::NotADuration);
  std::uint64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::unexpected(DurationError::NotADuration);
  }
  text.remove_suffix(1);
  // All characters are checked before any counting, so "999x9s" is NotADuration even where 999
  // alone would pass the limit.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DurationError::NotADuration);
  }
  std::uint64_t count = 0;
  for (const char c : text) {
    count = count * 10 + static_cast<std::uint64_t>(c - '0');
    // Compared in units, not seconds: with max_secs 3600, "61m" fails because 61 > 3600 / 60.
    if (count > max_secs / unit) return std::unexpected(DurationError::TooLong);
  }
  return count * unit;
}

}  // namespace quillmere
