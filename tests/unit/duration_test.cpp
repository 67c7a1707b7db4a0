/*
 * Checks that parse_duration_secs() reads digits and one lowercase unit (s, m, h or d) as seconds,
 * up to a limit given by the caller. Well-formed text beyond the limit gives TooLong, and other
 * text NotADuration.
 */
#include "quillmere/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quillmere {
namespace {

TEST(ParseDurationSecs, TakesAWholeNumberAndOneUnitUpToTheLimit) {
  // Ten days are 864000 seconds. The limit itself is accepted, as "10d" shows, and 864001s is the
  // first value refused. Leading zeros are allowed, but a sign, a fraction, a space or a second
  // unit is not.
  constexpr std::uint64_t kLimit = std::uint64_t{10} * 86400;
  const struct {
    std::string text;
    std::expected<std::uint64_t, DurationError> secs;
  } cases[] = {
      {"0s", 0},
      {"90s", 90},
      {"2m", 120},
      {"72h", 72 * 3600},
      {"10d", kLimit},
      {"007s", 7},
      {"11d", std::unexpected(DurationError::TooLong)},
      {"864001s", std::unexpected(DurationError::TooLong)},
      // Digits enough to overflow 64 bits stop at the limit instead.
      {"99999999999999999999999h", std::unexpected(DurationError::TooLong)},
      {"", std::unexpected(DurationError::NotADuration)},
      {"s", std::unexpected(DurationError::NotADuration)},
      {"72", std::unexpected(DurationError::NotADuration)},
      {"72H", std::unexpected(DurationError::NotADuration)},
      {"1w", std::unexpected(DurationError::NotADuration)},
      {"-1s", std::unexpected(DurationError::NotADuration)},
      {"+1s", std::unexpected(DurationError::NotADuration)},
      {"1.5h", std::unexpected(DurationError::NotADuration)},
      {" 1h", std::unexpected(DurationError::NotADuration)},
      {"1hs", std::unexpected(DurationError::NotADuration)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_duration_secs(c.text, kLimit), c.secs) << c.text;
  }
}

}  // namespace
}  // namespace quillmere
