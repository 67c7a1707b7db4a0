#include "map_fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cbor_builder.hpp"
#include "cbor_diag.hpp"

namespace quillmere {
namespace {

using namespace quillmere::test;

// What take_fields found, as diagnostics of the values or "absent", separated by spaces.
std::string found_text(std::span<const std::optional<CborValue>> found) {
  std::string out;
  for (const auto& f : found) out += (out.empty() ? "" : " ") + (f ? diag(*f) : "absent");
  return out;
}

// The fields of `names` in the item `input`, through the entries read_cbor noted for it or by a
// walk over it; "no map" when take_fields refused the item.
std::string fields(const Bytes& input, std::span<const std::string_view> names, bool noted) {
  CborMapIndex index;
  auto item = read_cbor(input, 0, index);
  if (!item) return "unreadable";
  // Filled beforehand, so that what take_fields leaves unfound shows.
  std::vector<std::optional<CborValue>> found(names.size(), CborValue());
  CborCursor at(item->value);
  if (!take_fields(at, FieldNames(names), found, noted ? &index : nullptr)) {
    for (const auto& f : found) {
      if (f) return "no map, yet found " + found_text(found);
    }
    return "no map";
  }
  if (!at.done()) return "cursor not past the map";
  return found_text(found);
}

// Both ways of finding fields must agree; the walk's answer is returned.
std::string fields(const Bytes& input, std::span<const std::string_view> names) {
  std::string walked = fields(input, names, false);
  EXPECT_EQ(fields(input, names, true), walked);
  return walked;
}

TEST(TakeFields, TakesTheFirstEntryWithATextKey) {
  const Bytes chunked_key = {0x7f, 0x61, 'o', 0x61, 'p', 0xff};
  const struct {
    const char* name;
    Bytes map;
    std::string expected;  // diagnostic of the value, "absent", or "no map"
  } cases[] = {
      {"plain", map({{"x", uint(0)}, {"op", uint(1)}}), "1"},
      {"first of duplicates", map({{"op", text("a")}, {"op", uint(1)}}), "\"a\""},
      {"non-text keys skipped",
       map_any({{bytes({'o', 'p'}), uint(2)}, {uint(1), uint(3)}, {text("op"), uint(4)}}), "4"},
      {"chunked key", map_any({{chunked_key, uint(5)}}), "5"},
      {"prefix is no match", map({{"o", uint(1)}, {"opp", uint(2)}}), "absent"},
      {"missing", map({{"t", text("#commit")}}), "absent"},
      {"not a map", array({text("op"), uint(1)}), "no map"},
      {"indefinite map", {0xbf, 0x62, 'o', 'p', 0x06, 0xff}, "6"},
  };
  static constexpr std::string_view names[] = {"op"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fields(c.map, names), c.expected);
  }
}

// A walk steps over each value to reach the next key, with shortcuts for the common shapes: the
// key after a value of any shape must be found, by one name or by several.
TEST(TakeFields, ReachesTheKeyAfterAValueOfAnyShape) {
  const struct {
    const char* name;
    Bytes value;
    std::string expected;  // diagnostic of the value
  } cases[] = {
      {"empty array", array({}), "[]"},
      {"empty map", map({}), "{}"},
      {"empty indefinite array", {0x9f, 0xff}, "[]"},
      {"array", array({uint(1), array({uint(2)})}), "[1, [2]]"},
      {"map", map({{"x", map({{"y", uint(3)}})}}), "{\"x\": {\"y\": 3}}"},
      {"link", tag(42, bytes({0x00, 0x01})), "42(h'0001')"},
      {"tag around long text", tag(1, text(std::string(30, 'a'))),
       "1(\"" + std::string(30, 'a') + "\")"},
      {"tag around chunked text", tag(1, {0x7f, 0x61, 'a', 0x61, 'b', 0xff}), "1(\"ab\")"},
      {"tag around tag", tag(1, tag(2, bytes({0x01}))), "1(2(h'01'))"},
      {"tag around array", tag(1, array({uint(4)})), "1([4])"},
  };
  static constexpr std::string_view one[] = {"op"};
  static constexpr std::string_view two[] = {"z", "a"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = map({{"a", c.value}, {"op", uint(7)}, {"z", uint(8)}});
    EXPECT_EQ(fields(input, one), "7");
    EXPECT_EQ(fields(input, two), "8 " + c.expected);
  }
}

// The entries read_cbor notes while it validates a map stand in for a walk over it, and so does a
// lookup that walks the map once as it steps over it in an array: whatever the map, both find
// what the walk finds.
TEST(TakeFields, ThroughTheNotedEntriesOrTakenFromAnArrayFindWhatTheWalkFinds) {
  const Bytes chunked_key = {0x7f, 0x61, 'o', 0x61, 'p', 0xff};
  std::vector<std::pair<std::string_view, Bytes>> many;
  static const std::string keys = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t i = 0; i < 33; ++i)
    many.emplace_back(std::string_view(keys).substr(i, 1), uint(i));
  Bytes over_limit = head(5, many.size());
  for (const auto& [key, value] : many) over_limit = cat({over_limit, text(key), value});
  const struct {
    const char* name;
    Bytes map;
    bool noted;            // whether every entry fits in the index
    std::string expected;  // diagnostics of the values found for op, t and a
  } cases[] = {
      {"plain", map({{"t", text("#commit")}, {"op", uint(1)}}), true, "1 \"#commit\" absent"},
      {"empty", map({}), true, "absent absent absent"},
      {"duplicates", map({{"op", uint(1)}, {"op", uint(2)}, {"a", array({})}}), true,
       "1 absent []"},
      {"chunked and non-text keys",
       map_any({{uint(1), uint(0)}, {chunked_key, uint(5)}, {text("a"), tag(1, uint(2))}}), true,
       "5 absent 1(2)"},
      {"indefinite", {0xbf, 0x61, 't', 0x80, 0x62, 'o', 'p', 0x06, 0xff}, true, "6 [] absent"},
      {"empty indefinite", {0xbf, 0xff}, true, "absent absent absent"},
      {"more entries than noted", over_limit, false, "absent 19 0"},
      {"not a map", array({text("op"), uint(1)}), false, "no map"},
  };
  static constexpr std::string_view names[] = {"op", "t", "a"};
  static constexpr FieldNames table(names);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CborMapIndex index;
    auto item = read_cbor(c.map, 0, index);
    ASSERT_TRUE(item);
    EXPECT_EQ(index.complete, c.noted);
    EXPECT_EQ(fields(c.map, names), c.expected);

    // Taken from an array, ahead of another item: the same values, and the cursor then stands
    // on that item, in definite and indefinite arrays alike.
    const bool is_map = item->value.type() == CborType::Map;
    for (const bool indefinite : {false, true}) {
      SCOPED_TRACE(indefinite ? "indefinite array" : "definite array");
      const Bytes items =
          indefinite ? cat({{0x9f}, c.map, uint(77), {0xff}}) : cat({head(4, 2), c.map, uint(77)});
      auto array = read_cbor(items);
      ASSERT_TRUE(array);
      CborCursor cursor = array->value.element_cursor();
      std::optional<CborValue> taken[3];
      EXPECT_EQ(take_fields(cursor, table, taken), is_map);
      if (!is_map) {
        EXPECT_EQ(found_text(taken), "absent absent absent");
        cursor.skip();
      } else {
        EXPECT_EQ(found_text(taken), c.expected);
      }
      ASSERT_FALSE(cursor.done());
      EXPECT_EQ(diag(cursor.next()), "77");
      EXPECT_TRUE(cursor.done());
    }
  }
}

TEST(TakeFields, TypedReadingsTreatAWrongFirstEntryAsAbsent) {
  const Bytes input = map({{"n", text("1")},
                           {"n", uint(1)},
                           {"big", uint(9223372036854775808ULL)},
                           {"neg", nint(41)},
                           {"b", uint(1)},
                           {"t", boolean(true)},
                           {"s", {0x7f, 0x61, 'h', 0x62, 'i', '!', 0xff}}});
  auto item = read_cbor(input);
  ASSERT_TRUE(item);
  static constexpr std::string_view names[] = {"n", "big", "neg", "b", "t", "s"};
  std::optional<CborValue> found[6];
  CborCursor at(item->value);
  ASSERT_TRUE(take_fields(at, FieldNames(names), found));
  const auto& [n, big, neg, b, t, s] = found;
  EXPECT_EQ(i64_of(n), std::nullopt);
  EXPECT_EQ(i64_of(big), std::nullopt);
  EXPECT_EQ(i64_of(neg), -42);
  EXPECT_EQ(bool_of(b), std::nullopt);
  EXPECT_EQ(bool_of(t), true);
  ASSERT_TRUE(typed(s, CborType::Text));
  EXPECT_EQ(typed(s, CborType::Text)->to_string(), "hi!");
  ASSERT_TRUE(typed(n, CborType::Text));
  EXPECT_EQ(typed(n, CborType::Text)->to_string(), "1");
  EXPECT_FALSE(typed(t, CborType::Text));
  EXPECT_FALSE(typed(n, CborType::Integer));
}

TEST(TakeFields, ManyNamesInOnePassFollowTheSameRule) {
  const Bytes input = map_any({{text("b"), text("first b")},
                               {uint(1), uint(0)},
                               {text("a"), uint(1)},
                               {text("b"), text("second b")},
                               {text("a"), uint(2)}});
  static constexpr std::string_view names[] = {"a", "b", "c"};
  EXPECT_EQ(fields(input, names), "1 \"first b\" absent");
  EXPECT_EQ(fields(array({text("a"), uint(1)}), names), "no map");
}

}  // namespace
}  // namespace quillmere
