#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere {

// An RFC 3339 date-time as microseconds since 1970-01-01T00:00:00Z, the fraction truncated;
// nothing when `s` is not one.
std::optional<std::int64_t> parse_rfc3339_us(std::string_view s);

}  // namespace quillmere
