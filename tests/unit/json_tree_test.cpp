/*
 * Checks a JSON value tree made in two ways: by nested factory calls, or slot by slot through
 * JsonBuilder, which reserves slots, fills them, sorts the members and is then turned into a
 * value. Written text is compared for the factories, while builder results are read back through
 * root(). Object members end up in byte order of their keys either way, but a repeated key is
 * resolved by the factory and reported by the builder.
 */
#include "json_tree.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quillmere {
// Lets a failed comparison print JSON. gtest finds it by argument-dependent lookup, which would
// miss it inside the unnamed namespace below.
void PrintTo(const JsonValue& value, std::ostream* os) { *os << to_json(value); }

namespace {

// Integers keep the full range of both signed and unsigned 64 bits, a whole float keeps its `.0`
// so it still reads as a float, and NaN, which JSON cannot express, becomes null.
TEST(ToJson, WritesEveryKindOfValueCompactly) {
  const struct {
    const char* name;
    JsonValue value;
    std::string json;
  } cases[] = {
      {"null", JsonValue::null(), "null"},
      {"default", JsonValue(), "null"},
      {"true", JsonValue::boolean(true), "true"},
      {"false", JsonValue::boolean(false), "false"},
      {"zero", JsonValue::integer(std::uint64_t{0}), "0"},
      {"u64 max", JsonValue::integer(std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"i64 min", JsonValue::integer(std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808"},
      {"positive signed", JsonValue::integer(std::int64_t{42}), "42"},
      {"float one", JsonValue::floating(1.0), "1.0"},
      {"float NaN", JsonValue::floating(std::numeric_limits<double>::quiet_NaN()), "null"},
      {"empty string", JsonValue::string(""), R"("")"},
      {"empty array", JsonValue::array({}), "[]"},
      {"empty object", JsonValue::object({}), "{}"},
      {"array",
       JsonValue::array(
           {JsonValue::integer(std::int64_t{1}), JsonValue::string("a"), JsonValue::null()}),
       R"([1,"a",null])"},
      {"nested", JsonValue::object({{"list", JsonValue::array({JsonValue::object({})})}}),
       R"({"list":[{}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(c.value), c.json);
  }
}

// Keys compare as unsigned bytes: Z (0x5a) precedes a (0x61), and the 0xc3 that starts é follows z
// (0x7a). Compared as signed chars, 0xc3 would be negative and sort first.
TEST(JsonObject, OrdersMembersByKeyBytes) {
  const struct {
    const char* name;
    JsonValue value;
    std::string json;
  } cases[] = {
      {"record keys",
       JsonValue::object({{"text", JsonValue::string("hi")},
                          {"$type", JsonValue::string("app.bsky.feed.post")},
                          {"createdAt", JsonValue::string("2024")}}),
       R"({"$type":"app.bsky.feed.post","createdAt":"2024","text":"hi"})"},
      {"upper case first",
       JsonValue::object(
           {{"b", JsonValue::null()}, {"a", JsonValue::null()}, {"Z", JsonValue::null()}}),
       R"({"Z":null,"a":null,"b":null})"},
      {"prefix first",
       JsonValue::object({{"ab", JsonValue::null()}, {"a", JsonValue::boolean(true)}}),
       R"({"a":true,"ab":null})"},
      {"bytes above 0x7f last",
       JsonValue::object({{"\xc3\xa9", JsonValue::null()}, {"z", JsonValue::null()}}),
       "{\"z\":null,\"\xc3\xa9\":null}"},
      {"repeated key keeps the last value",
       JsonValue::object({{"k", JsonValue::integer(std::int64_t{1})},
                          {"k", JsonValue::integer(std::int64_t{2})}}),
       R"({"k":2})"},
      {"escaped key", JsonValue::object({{"a\"b", JsonValue::null()}}), R"({"a\"b":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(c.value), c.json);
  }
}

TEST(JsonBuilder, SortsMembersAndReportsDuplicates) {
  // Twenty members written in reverse order exercise the larger sort as well.
  for (const std::uint32_t count : {3u, 20u}) {
    JsonBuilder builder(1, 0);
    // The slots are consecutive, so member i is addressed as first + i. Slot 0 is the root.
    const std::uint32_t first = builder.add_slots(count);
    builder.set_object(0, first, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // For three members this gives k102, k101, k100. Starting at 100 keeps the numbers at three
      // digits, so byte order equals numeric order; plain k10 would sort before k2.
      const std::string key = "k" + std::to_string(100 + count - 1 - i);
      // The string dies with this pass but the key is read back after finish(), so the test relies
      // on the builder holding the bytes itself.
      builder.set_key(first + i, key);
      // Matches the number in the key less 100, which shows below that values move along with
      // their keys.
      builder.set_uint(first + i, count - 1 - i);
    }
    std::string_view duplicate;
    ASSERT_TRUE(builder.sort_members(0, duplicate));
    // Finishing consumes the builder, so sorting has to come first.
    const JsonValue value = std::move(builder).finish();
    ASSERT_EQ(value.root().size(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(value.root().key(i), "k" + std::to_string(100 + i));
      EXPECT_EQ(value.root().value(i).as_uint(), i);
    }
  }
  for (const std::uint32_t count : {3u, 20u}) {
    JsonBuilder builder(1, 0);
    const std::uint32_t first = builder.add_slots(count);
    builder.set_object(0, first, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Three members get k0, k1, k1. Among twenty, the two k1 lie at positions 1 and 19 and
      // become neighbours only through sorting.
      builder.set_key(first + i, i == count - 1 ? "k1" : "k" + std::to_string(i));
    }
    std::string_view duplicate;
    EXPECT_FALSE(builder.sort_members(0, duplicate));
    EXPECT_EQ(duplicate, "k1");
  }
}

TEST(JsonValue, ComparesStructurally) {
  // Builds a new tree on each call, so equality is tested between separate trees.
  const auto record = [] {
    return JsonValue::object({{"a", JsonValue::array({JsonValue::integer(std::int64_t{-1})})},
                              {"b", JsonValue::string("x")}});
  };
  EXPECT_EQ(record(), record());
  EXPECT_NE(record(),
            JsonValue::object({{"a", JsonValue::array({})}, {"b", JsonValue::string("x")}}));
  EXPECT_NE(record(),
            JsonValue::object({{"a", JsonValue::array({JsonValue::integer(std::int64_t{-1})})},
                               {"c", JsonValue::string("x")}}));
  EXPECT_NE(JsonValue::integer(std::uint64_t{1}), JsonValue::floating(1.0));
  // These are equal as doubles, so the comparison has to look beyond `==` to tell them apart.
  EXPECT_NE(JsonValue::floating(0.0), JsonValue::floating(-0.0));
  EXPECT_NE(JsonValue::string("a"), JsonValue::string("b"));
  // The factory's signedness does not matter, just the number.
  EXPECT_EQ(JsonValue::integer(std::int64_t{5}), JsonValue::integer(std::uint64_t{5}));
}

}  // namespace
}  // namespace quillmere
