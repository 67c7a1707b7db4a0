#include "quillmere/rfc3339.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmere {
namespace {

TEST(ParseRfc3339, ConvertsToMicrosecondsSinceTheEpoch) {
  const struct {
    std::string text;
    std::int64_t expected;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-01T00:00:00Z", 1704067200000000},
      {"2024-01-01T00:00:00.1234567+01:00", 1704063600123456},
      {"2024-01-01t00:00:00z", 1704067200000000},
      {"2024-01-01 00:00:00Z", 1704067200000000},
      {"2024-01-01T00:00:00.5Z", 1704067200500000},
      {"2024-01-01T00:00:00.000001Z", 1704067200000001},
      {"2024-01-01T00:00:00.00000099999999999999999999Z", 1704067200000000},
      {"2024-01-01T05:30:00+05:30", 1704067200000000},
      {"2023-12-31T23:59:00-00:01", 1704067200000000},
      {"2023-12-31T23:59:60Z", 1704067200000000},
      {"2023-12-31T23:59:60.25Z", 1704067200250000},
      {"2024-02-29T12:00:00Z", 1709208000000000},
      {"1969-12-31T23:59:59Z", -1000000},
      {"1969-12-31T23:59:59.75Z", -250000},
      {"0000-01-01T00:00:00Z", -62167219200000000},
      {"9999-12-31T23:59:59.999999Z", 253402300799999999},
      {"2026-12-15T02:36:52.998Z", 1797302212998000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339_us(c.text), c.expected);
  }
}

TEST(ParseRfc3339, RefusesWhatIsNoDateTime) {
  const char* cases[] = {
      "",
      "2024-01-01",
      "2024-01-01T00:00:00",        // the zone is mandatory
      "2024-01-01T00:00Z",          // so are the seconds
      "2024-01-01X00:00:00Z",       // separator
      "2024-01-01T00:00:00.Z",      // a fraction needs a digit
      "2024-01-01T00:00:00,5Z",     // comma fraction
      "24-01-01T00:00:00Z",         // two-digit year
      "+2024-01-01T00:00:00Z",      // signed year
      "2024-1-01T00:00:00Z",        // one-digit month
      "2024-00-01T00:00:00Z",       // month 0
      "2024-13-01T00:00:00Z",       // month 13
      "2023-02-29T00:00:00Z",       // no leap year
      "2024-04-31T00:00:00Z",       // April has 30 days
      "2024-01-00T00:00:00Z",       // day 0
      "2024-01-01T24:00:00Z",       // hour 24
      "2024-01-01T00:60:00Z",       // minute 60
      "2024-01-01T00:00:61Z",       // second 61
      "2024-01-01T00:00:00+0100",   // offset without colon
      "2024-01-01T00:00:00+01",     // offset without minutes
      "2024-01-01T00:00:00+24:00",  // offset hour 24
      "2024-01-01T00:00:00+01:60",  // offset minute 60
      "2024-01-01T00:00:00ZZ",      // trailing text
      "2024-01-01T00:00:00Z ",      // trailing space
      "2024-01-01T0a:00:00Z",       // not a digit
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_rfc3339_us(text), std::nullopt);
  }
}

}  // namespace
}  // namespace quillmere
