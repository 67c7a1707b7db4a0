#include "quillmere/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "json_numbers.hpp"

namespace quillmere {
namespace {

std::string string_json(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

std::string float_json(double d) {
  std::string out;
  append_json_float(out, d);
  return out;
}

TEST(AppendJsonString, EscapesOnlyQuotesBackslashesAndControlBytes) {
  const struct {
    const char* name;
    std::string input;
    std::string json;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other control bytes", std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"slash and DEL kept", "a/b\x7f", "\"a/b\x7f\""},
      {"UTF-8 kept raw", "caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"mixed runs", "x\"y\tz\x01", R"("x\"y\tz\u0001")"},
      {"escapes anywhere in long runs", "abcdefg\nhijklmnop\"qrstuvwxyz012345\\6789ABCDEFGHIJK\x1f",
       R"("abcdefg\nhijklmnop\"qrstuvwxyz012345\\6789ABCDEFGHIJK\u001f")"},
      {"long run of bytes next to the escaped ones", " !#[]^~\x7f\xa2\xdc\x9f\xc3\xa9 0123456789",
       "\" !#[]^~\x7f\xa2\xdc\x9f\xc3\xa9 0123456789\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(string_json(c.input), c.json);
  }
}

// Strings are checked in blocks of sixteen bytes or words of eight, with an overlapping block or
// word at the end: a byte to escape must be found wherever it sits, in strings of any length, and
// the rest copied around it. The bytes around it are ASCII or not, which no escape concerns.
TEST(AppendJsonString, FindsEveryByteToEscapeWhateverTheStringsLength) {
  const struct {
    char byte;
    std::string_view escaped;
  } bytes[] = {{'"', R"(\")"}, {'\\', R"(\\)"}, {'\n', R"(\n)"}, {'\x1f', R"(\u001f)"}};
  for (const char fill : {'a', '\x7f', '\xe9', '\xff', ' ', '!', '#', '['}) {
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        for (const auto& b : bytes) {
          SCOPED_TRACE(testing::Message() << "fill " << int{static_cast<unsigned char>(fill)}
                                          << ", length " << length << ", at " << at);
          std::string input(length, fill);
          input[at] = b.byte;
          const std::string expected = "\"" + std::string(at, fill) + std::string(b.escaped) +
                                       std::string(length - at - 1, fill) + "\"";
          EXPECT_EQ(string_json(input), expected);
        }
      }
      EXPECT_EQ(string_json(std::string(length, fill)), "\"" + std::string(length, fill) + "\"");
    }
  }
}

// A string with an escape in each of several blocks: every run between them is copied whole.
TEST(AppendJsonString, EscapesInEveryBlockOfALongString) {
  std::string input;
  std::string expected = "\"";
  for (int i = 0; i < 40; ++i) {
    const std::string run(static_cast<std::size_t>(i % 19), static_cast<char>('a' + i % 26));
    input += run + (i % 2 == 0 ? "\n" : "\"");
    expected += run + (i % 2 == 0 ? "\\n" : "\\\"");
  }
  EXPECT_EQ(string_json(input), expected + "\"");
}

// Integers of eight digits and more are written in two parts, the last eight digits by pairs:
// every width, each side of every power of ten, and the limits, as to_chars writes them.
TEST(AppendJsonInteger, WritesWhatToCharsWrites) {
  const auto check = [](auto v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string out = "x";
    append_json_integer(out, v);
    EXPECT_EQ(out, "x" + std::string(buf, r.ptr)) << v;
  };
  std::uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits) {
    for (const std::uint64_t v : {power - 1, power, power + 1, power * 5 + 7}) {
      check(v);
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        check(static_cast<std::int64_t>(v));
        check(-static_cast<std::int64_t>(v));
      }
      if (v <= std::numeric_limits<std::uint32_t>::max()) {
        check(static_cast<std::uint32_t>(v));
        check(static_cast<std::int32_t>(v));
        check(-static_cast<std::int32_t>(v));
      }
    }
    if (digits < 20) power *= 10;
  }
  check(std::numeric_limits<std::int64_t>::min());
  check(std::numeric_limits<std::int64_t>::max());
  check(std::numeric_limits<std::uint64_t>::max());
  check(std::numeric_limits<std::int32_t>::min());
  check(std::numeric_limits<std::uint32_t>::max());
  check(std::int64_t{1'765'000'000'123'456});  // a time in microseconds
  // Digits of every value in each place, from a fixed sequence.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    check(x >> (i % 64));
    check(static_cast<std::int64_t>(x >> (i % 64)));
  }
}

TEST(AppendJsonFloat, WritesShortestRoundTripForms) {
  const struct {
    double value;
    std::string json;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-7, "0.0000001"},
      {1.5e-7, "0.00000015"},
      {1e-8, "1e-8"},
      {1.5e-8, "1.5e-8"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(float_json(c.value), c.json);
  }
}

}  // namespace
}  // namespace quillmere
