/*
 * Switches on the value's type and builds the string bottom-up, calling itself for a tag's
 * content, array elements and both halves of a map entry.
 */
#pragma once

// CBOR diagnostic notation (RFC 8949 8) of a validated value, so that expectations read as
// literals.

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>

#include "cbor.hpp"

namespace quillmere::test {

inline std::string diag(const CborValue& v) {
  std::string scratch;
  switch (v.type()) {
    case CborType::Integer: {
      if (!v.negative()) return std::to_string(v.argument());
      // -1 - argument, whose magnitude may need one bit more than 64.
      if (v.argument() == std::numeric_limits<std::uint64_t>::max()) return "-18446744073709551616";
      // The maximum had to leave above, since adding 1 would wrap it to 0. Argument 9 gives "-10".
      return "-" + std::to_string(v.argument() + 1);
    }
    case CborType::Bytes: {
      std::string out = "h'";
      for (auto b : v.byte_string(scratch)) out += fmt::format("{:02x}", b);
      return out + "'";
    }
    case CborType::Text:
      return "\"" + std::string(v.text(scratch)) + "\"";
    case CborType::Float:
      return fmt::format("{}", v.as_float());
    case CborType::Bool:
      return v.as_bool() ? "true" : "false";
    case CborType::Null:
      return "null";
    case CborType::Tag:
      return fmt::format("{}({})", v.tag_number(), diag(v.tag_content()));
    case CborType::Array: {
      std::string out = "[";
      // Only the opening bracket is in the string before the first element, and diag never returns
      // an empty string, so a size above 1 means a separator is due.
      for (const auto& e : v.elements()) out += (out.size() > 1 ? ", " : "") + diag(e);
      return out + "]";
    }
    case CborType::Map: {
      std::string out = "{";
      for (const auto& e : v.entries()) {
        out += (out.size() > 1 ? ", " : "") + diag(e.key) + ": " + diag(e.value);
      }
      return out + "}";
    }
  }
  // Reached only by a type outside the cases above.
  return "?";
}

}  // namespace quillmere::test
