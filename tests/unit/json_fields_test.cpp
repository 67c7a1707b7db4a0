/*
 * Checks a JSON scanner that finds pieces of a text and hands them back in their written form,
 * without building a tree. Lookups such as json_member give raw values, which json_integer,
 * json_string or json_elements then read in a second step. Member lookups and listings refuse a
 * text that is not one complete object, even if the wanted key stood before the fault. The element
 * visitor differs: it passes elements on as it reads, so a fault can come after some were taken.
 * Most checks are tables whose rows are named in failures through SCOPED_TRACE.
 */
#include "quillmere/json_fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {
namespace {

// The scan has to reach the end of the text before it may answer: `{"seq":4} x` holds the key but
// yields nothing. Brackets inside strings do not count, so the `"}"` in the row with spaces leaves
// the object open. The row with 100000 brackets would exhaust the stack of a reader that recursed
// without a limit.
TEST(JsonFields, FindsMembersOfWellFormedObjects) {
  const struct {
    const char* name;
    std::string object;
    std::string key;
    // An absent key and malformed text both give nullopt; the lookup does not tell them apart.
    std::optional<std::string> value;
  } cases[] = {
      {"acknowledgement", R"({"stream":"kEvents","seq":42})", "seq", "42"},
      {"duplicate", R"({"stream":"kEvents","seq":42,"duplicate":true})", "duplicate", "true"},
      {"nested object", R"({"error":{"code":503,"description":"x"}})", "error",
       R"({"code":503,"description":"x"})"},
      {"spaces everywhere", " {\n \"a\" : [ 1 , { \"b\" : \"}\" } ] ,\t\"c\":null } ", "c", "null"},
      {"key only inside a nested value", R"({"a":{"seq":1}})", "seq", std::nullopt},
      {"key only inside a string", R"({"a":"\"seq\":1"})", "seq", std::nullopt},
      {"escaped quote in a string", R"({"a":"x\"y","seq":7})", "seq", "7"},
      {"first of a repeated key", R"({"seq":1,"seq":2})", "seq", "1"},
      {"empty object", "{}", "seq", std::nullopt},
      {"not an object", R"(["seq",1])", "seq", std::nullopt},
      {"cut short", R"({"stream":"kEvents","seq":4)", "seq", std::nullopt},
      {"cut inside a string", R"({"stream":"EVE)", "stream", std::nullopt},
      {"missing colon", R"({"seq" 4})", "seq", std::nullopt},
      {"trailing comma", R"({"seq":4,})", "seq", std::nullopt},
      {"text after the object", R"({"seq":4} x)", "seq", std::nullopt},
      {"control character in a string", "{\"a\":\"\x01\",\"seq\":4}", "seq", std::nullopt},
      {"numbers and literals", R"({"a":[0,-1,2.5,-2.5e3,1E+2,true,false,null],"seq":1})", "seq",
       "1"},
      {"misspelt literal", R"({"a":tru,"seq":1})", "seq", std::nullopt},
      {"number with a leading zero", R"({"a":01,"seq":1})", "seq", std::nullopt},
      {"number without digits after the point", R"({"a":1.,"seq":1})", "seq", std::nullopt},
      {"deep nesting as a member", "{\"a\":" + std::string(100000, '[') + "}", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = json_member(c.object, c.key);
    // Copied into an owned string so that both sides have the same optional type.
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, c.value);
  }
}

TEST(JsonFields, ReadsIntegersStringsArraysAndTrue) {
  EXPECT_EQ(json_integer("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(json_integer("-3"), -3);
  // The whole text has to be an integer that fits: `1e3` is refused though its value is whole,
  // `12x` for what follows the digits, and the twenty nines because they exceed 64 bits instead of
  // being clamped.
  for (const char* bad : {"1.5", "1e3", "\"1\"", "99999999999999999999", "", "12x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(json_integer(bad), std::nullopt);
  }
  // An absent member passes straight through, so a lookup's result can be given to the reader
  // unchecked.
  EXPECT_EQ(json_integer(std::nullopt), std::nullopt);

  EXPECT_EQ(json_string(R"("plain")"), "plain");
  EXPECT_EQ(json_string(R"("a\"b\\c\/d\n\t")"), "a\"b\\c/d\n\t");
  // One, two and three bytes would not cover this: the surrogate pair d83d de00 joins to 0x10000 +
  // (0x3d << 10) + 0x200 = 0x1f600, which takes four bytes in UTF-8.
  EXPECT_EQ(json_string(R"("\u00e9\u20ac\ud83d\ude00")"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // In `"abc\"` the last quote is escaped, so the string stays open, and a single quote cannot
  // both open and close one. Half a surrogate pair has no UTF-8 form.
  for (const char* bad :
       {R"("\x")", R"("\u12")", R"("abc\")", "abc", "42", "\"", R"("\ud83d")", R"("\ude00")"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(json_string(bad), std::nullopt);
  }

  // Blanks around an element are trimmed, and a string keeps its quotes, ready for json_string.
  EXPECT_EQ(json_elements(R"([ "a" , {"b":[1]}, 2 ])"),
            (std::vector<std::string_view>{R"("a")", R"({"b":[1]})", "2"}));
  // An empty array is a success with no elements, distinct from the nullopt of a malformed one.
  EXPECT_EQ(json_elements("[]"), std::vector<std::string_view>{});
  for (const char* bad : {"[1,]", "[1", "{}", "null", "[1] 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(json_elements(bad), std::nullopt);
  }

  EXPECT_TRUE(json_true("true"));
  EXPECT_FALSE(json_true("false"));
  EXPECT_FALSE(json_true(std::nullopt));
}

// The end is the offset just past the closing quote: `"abc"` fills offsets 0 to 4, so the answer
// is 5. Escapes are stepped over but not validated here; json_string is what refuses `\x`.
TEST(JsonFields, FindsWhereAStringEnds) {
  const struct {
    const char* name;
    std::string text;
    std::size_t quote;
    std::optional<std::size_t> end;
    // A raw control byte is reported, not refused; one right after a backslash does not set the
    // flag. The table writes the raw byte in octal because `\x01b` would take the b as a hex
    // digit.
    bool control_bytes;
  } cases[] = {
      {"plain", R"("abc",1)", 0, 5, false},
      {"empty", R"("")", 0, 2, false},
      {"escaped quote", R"("a\"b")", 0, 6, false},
      {"escaped backslash before the quote", R"("a\\")", 0, 5, false},
      {"opening quote further in", R"({"key":1})", 1, 6, false},
      {"escapes not checked", R"("\x\u12")", 0, 8, false},
      {"raw control byte", "\"a\001b\"", 0, 5, true},
      {"escaped control byte", "\"a\\\x01\"", 0, 5, false},
      {"cut short", R"("abc)", 0, std::nullopt, false},
      {"backslash at the end", R"("abc\)", 0, std::nullopt, false},
      {"escaped closing quote only", R"("abc\")", 0, std::nullopt, false},
      {"no quote there", R"(x"a")", 0, std::nullopt, false},
      {"past the end", R"("a")", 3, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = json_string_end(c.text, c.quote);
    ASSERT_EQ(found ? std::optional<std::size_t>(found->end) : std::nullopt, c.end);
    if (found) {
      EXPECT_EQ(found->control_bytes, c.control_bytes);
    }
  }
}

// Unlike json_member, which settles on the first of a repeated key, the listing keeps all of them.
// The forty brackets are properly closed, so it is depth alone that gets that row refused.
TEST(JsonFields, ListsMembersInOrderAndOnlyOfWellFormedObjects) {
  const struct {
    const char* name;
    std::string object;
    std::optional<std::vector<std::string>> members;  // "key=value", the key with its quotes
  } cases[] = {
      {"two", R"({"a":1,"b":[2,{"c":3}]})",
       std::vector<std::string>{R"("a"=1)", R"("b"=[2,{"c":3}])"}},
      {"repeated and escaped keys kept as written", R"({"a":1, "a" : "x","a":null})",
       std::vector<std::string>{R"("a"=1)", R"("a"="x")", R"("a"=null)"}},
      {"empty", " { } ", std::vector<std::string>{}},
      {"not an object", "[1]", std::nullopt},
      {"cut short", R"({"a":[1,2)", std::nullopt},
      {"text after it", R"({"a":1}{})", std::nullopt},
      {"nested too deep", R"({"a":)" + std::string(40, '[') + std::string(40, ']') + "}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto members = json_members(c.object);
    ASSERT_EQ(members.has_value(), c.members.has_value());
    // The assertion above made both sides agree, so here neither holds a list to compare.
    if (!members) continue;
    std::vector<std::string> shown;
    for (const auto& m : *members) shown.push_back(std::string(m.key) + "=" + std::string(m.value));
    EXPECT_EQ(shown, *c.members);
  }
}

TEST(JsonFields, HandsOverEachElementAndStopsWhenAsked) {
  const struct {
    const char* name;
    std::string array;
    std::size_t stop_after;  // elements taken before the visitor says stop
    // Stopping early counts as well-formed: `[1,2,3` lacks its bracket, but the scan ends before
    // it could notice.
    bool well_formed;
    std::vector<std::string> visited;
  } cases[] = {
      {"all", R"([1, "two", {"three":3}, [4]])", 9, true, {"1", R"("two")", R"({"three":3})", "[4]"}},
      {"stopped early", R"([1,2,3)", 2, true, {"1", "2"}},
      {"empty", "[ ]", 9, true, {}},
      {"a fault after some", R"([1,2,,3])", 9, false, {"1", "2"}},
      {"not an array", R"({"a":1})", 9, false, {}},
      {"text after it", "[1] 2", 9, false, {"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> visited;
    const bool well_formed = json_each_element(c.array, [&](std::string_view element) {
      visited.emplace_back(element);
      // True means go on. With stop_after 2 the first call returns 1 < 2 and the second 2 < 2, so
      // the second element is the last; 9 exceeds the length of the arrays here.
      return visited.size() < c.stop_after;
    });
    EXPECT_EQ(well_formed, c.well_formed);
    EXPECT_EQ(visited, c.visited);
  }
}

}  // namespace
}  // namespace quillmere
