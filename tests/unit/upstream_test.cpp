/*
 * Checks how a cursor is added to a URL and how the delay between connection attempts grows. Both
 * tests are tables of inputs and exact results. The delay cases go through waits(), which feeds
 * each result of next_backoff into the next call, so a case covers a whole run of endings and not
 * a single step.
 */
#include "relay/upstream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using quillmere::build_upstream_url;
using quillmere::next_backoff;

TEST(BuildUpstreamUrl, AppendsTheCursorAsGiven) {
  const struct {
    const char* base;
    std::optional<std::int64_t> cursor;
    const char* url;
  } cases[] = {
      {"wss://relay.example/xrpc/sub", std::nullopt, "wss://relay.example/xrpc/sub"},
      {"wss://relay.example/xrpc/sub", 42, "wss://relay.example/xrpc/sub?cursor=42"},
      {"wss://relay.example/xrpc/sub?x=1", 42, "wss://relay.example/xrpc/sub?x=1&cursor=42"},
      {"ws://h/p?", 7, "ws://h/p?&cursor=7"},
      {"ws://h/p?cursor=1", 9, "ws://h/p?cursor=1&cursor=9"},
      {"ws://h/p", -5, "ws://h/p?cursor=-5"},
      {"ws://h/p", 0, "ws://h/p?cursor=0"},
      {"ws://h/p", std::numeric_limits<std::int64_t>::min(),
       "ws://h/p?cursor=-9223372036854775808"},
      {"", 3, "?cursor=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(build_upstream_url(c.base, c.cursor), c.url);
  }
}

// The waits a loop makes for a run of connection endings (true = clean), starting at `min`.
std::vector<std::uint64_t> waits(std::uint64_t min, std::uint64_t max,
                                 const std::vector<bool>& clean) {
  // Each delay is recorded before it is advanced, so an ending shows in the wait after it and the
  // last ending changes nothing.
  std::vector<std::uint64_t> out;
  std::uint64_t delay = min;
  for (const bool c : clean) {
    out.push_back(delay);
    delay = next_backoff(delay, min, max, c);
  }
  return out;
}

// The cap applies to doubling but not to the reset: with min 5000 and max 1000 a failure gives
// 1000 and a clean end gives 5000 again. Doubling u64max / 2 + 1 in 64 bits would wrap to 0, yet
// the cap of 30000 is expected.
TEST(NextBackoff, DoublesOnErrorsAndResetsAfterACleanEnd) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::uint64_t min, max;
    std::vector<bool> clean;
    std::vector<std::uint64_t> waits;
  } cases[] = {
      {"defaults, a run of failures",
       500,
       30000,
       {0, 0, 0, 0, 0, 0, 0, 0},
       {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      // The wait right after a clean end still uses the grown delay; the one after that is reset.
      {"clean end after failures",
       500,
       30000,
       {0, 0, 0, 1, 0, 0},
       {500, 1000, 2000, 4000, 500, 1000}},
      {"min above max", 5000, 1000, {0, 0, 1, 0}, {5000, 1000, 1000, 5000}},
      {"min zero never waits", 0, 30000, {0, 0, 1, 0}, {0, 0, 0, 0}},
      {"saturates instead of wrapping", u64max - 1, u64max, {0, 0}, {u64max - 1, u64max}},
      {"near the top, capped", u64max / 2 + 1, 30000, {0, 0}, {u64max / 2 + 1, 30000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waits(c.min, c.max, c.clean), c.waits);
  }
}

}  // namespace
