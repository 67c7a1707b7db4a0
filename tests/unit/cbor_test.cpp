/*
 * Exercises read_cbor, the general CBOR reader, and the values it hands back. Accepted inputs are
 * compared through their diagnostic text, refused ones through the error message with its byte
 * position where it has one. Further tests cover where an item ends, heap use, the nesting limit,
 * walking an array's elements and conversion to a signed 64-bit integer. Builder helpers make the
 * ordinary inputs, while raw bytes spell out many of the malformed, chunked and indefinite ones.
 */
#include "cbor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "allocation_counter.hpp"
#include "cbor_builder.hpp"
#include "cbor_diag.hpp"

namespace quillmere {
namespace {

using namespace quillmere::test;

std::string read_diag(const Bytes& input) {
  auto item = read_cbor(input);
  if (!item) return "error: " + item.error().message();
  return diag(item->value);
}

// 0x81 is an array of one element, so nested_arrays(2, uint(1)) is 81 81 01. The depth must not be
// negative, as the cast would turn it into a huge size.
Bytes nested_arrays(int depth, const Bytes& inner) {
  Bytes out(static_cast<std::size_t>(depth), 0x81);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

TEST(ReadCbor, ReadsEveryKindOfItem) {
  // nint(n) encodes -1 - n, so nint(0) is -1 and the largest argument, 2^64 - 1, gives -2^64. The
  // half float 0x3e00 has exponent bits 15, meaning 2^0, and fraction 512/1024, hence 1.5; 0x0001
  // is the smallest subnormal, 2^-24. Duplicate map keys are kept, so whoever looks up a key has
  // to choose among them.
  const struct {
    const char* name;
    Bytes input;
    std::string expected;
  } cases[] = {
      {"small uint", uint(23), "23"},
      {"uint one byte", uint(24), "24"},
      {"largest uint", uint(18446744073709551615ULL), "18446744073709551615"},
      {"non-minimal uint", wide_head(0, 1, 8), "1"},
      {"minus one", nint(0), "-1"},
      {"most negative", nint(18446744073709551615ULL), "-18446744073709551616"},
      {"bytes", bytes({0x01, 0xff}), "h'01ff'"},
      {"empty text", text(""), "\"\""},
      {"utf-8 text", text("é🪟"), "\"é🪟\""},
      {"chunked text", {0x7f, 0x62, 'a', 'b', 0x60, 0x61, 'c', 0xff}, "\"abc\""},
      {"chunked bytes", {0x5f, 0x41, 0x01, 0x42, 0x02, 0x03, 0xff}, "h'010203'"},
      {"empty chunked bytes", {0x5f, 0xff}, "h''"},
      {"half float", float16(0x3e00), "1.5"},
      {"half subnormal", float16(0x0001), "5.960464477539063e-08"},
      {"half infinity", float16(0xfc00), "-inf"},
      {"single float", float32(0.25f), "0.25"},
      {"double float", float64(-2.5), "-2.5"},
      {"false", boolean(false), "false"},
      {"true", boolean(true), "true"},
      {"null", null(), "null"},
      {"undefined reads as null", undefined(), "null"},
      {"tag", tag(42, bytes({0x00, 0x01})), "42(h'0001')"},
      {"array", array({uint(1), array({text("x")}), map({})}), "[1, [\"x\"], {}]"},
      {"indefinite array", {0x9f, 0x01, 0x9f, 0xff, 0x02, 0xff}, "[1, [], 2]"},
      {"map keeps order, key types and duplicates",
       map_any({{text("b"), uint(1)}, {uint(7), null()}, {text("b"), uint(2)}}),
       "{\"b\": 1, 7: null, \"b\": 2}"},
      {"indefinite map", {0xbf, 0x61, 'a', 0x01, 0xff}, "{\"a\": 1}"},
      {"tag around indefinite map", cat({head(6, 1), {0xbf, 0xff}}), "1({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_diag(c.input), c.expected);
  }
}

TEST(ReadCbor, ReportsWhereTheItemEnds) {
  // The map is a1 62 'o' 'p' 01, five bytes, and the array is 81 02, two more, so the items end at
  // 5 and 7. The two zero bytes behind them must not disturb either read.
  const Bytes input = cat({map({{"op", uint(1)}}), array({uint(2)}), {0x00, 0x00}});
  auto first = read_cbor(input);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->end, 5u);
  EXPECT_EQ(first->value.encoded().size(), 5u);
  // The end of one item is the start offset of the next. It counts from the front of the input, so
  // the second read ends at 7, not at 2.
  auto second = read_cbor(input, first->end);
  ASSERT_TRUE(second);
  EXPECT_EQ(diag(second->value), "[2]");
  EXPECT_EQ(second->end, 7u);
  EXPECT_EQ(read_cbor(input, input.size()).error().message(), "unexpected end of input");
}

TEST(ReadCbor, RejectsMalformedInput) {
  // Huge counts must not overflow on the way to a refusal: 2^63 map entries, counted as keys plus
  // values, make 2^64, which wraps to 0 in 64 bits and would pass for an empty map. The position
  // for invalid UTF-8 lies past the string's head: in 82 01 62 c3 28 the head is byte 2 and the
  // refusal names byte 3. Text chunks are checked one by one, so c3 and a9 in separate chunks are
  // refused although together they form a character.
  const struct {
    const char* name;
    Bytes input;
    std::string error;
  } cases[] = {
      {"empty", {}, "unexpected end of input"},
      {"argument cut short", {0x19, 0x01}, "unexpected end of input"},
      {"string cut short", {0x63, 'a', 'b'}, "unexpected end of input"},
      {"huge byte string length",
       {0x5b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "unexpected end of input"},
      {"huge array count",
       {0x9b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       "unexpected end of input"},
      {"huge map count", {0xbb, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01}, "unexpected end of input"},
      {"array missing an element", {0x82, 0x01}, "unexpected end of input"},
      {"indefinite array without break", {0x9f, 0x01}, "unexpected end of input"},
      {"chunked text without break", {0x7f, 0x61, 'a'}, "unexpected end of input"},
      {"reserved additional information", {0x1c}, "malformed item at byte 0"},
      {"indefinite integer", {0x1f}, "malformed item at byte 0"},
      {"indefinite tag", {0xdf, 0x01}, "malformed item at byte 0"},
      {"reserved inside array", {0x82, 0x01, 0x5d}, "malformed item at byte 2"},
      {"lone break", {0xff}, "unexpected break at byte 0"},
      {"break in definite array", {0x82, 0x01, 0xff}, "unexpected break at byte 2"},
      {"chunk of another type", {0x7f, 0x41, 'a', 0xff}, "malformed item at byte 1"},
      {"chunk itself chunked", {0x5f, 0x5f, 0xff, 0xff}, "malformed item at byte 1"},
      {"two-byte simple below 32", {0xf8, 0x10}, "malformed item at byte 0"},
      {"unassigned simple value", simple(16), "unsupported simple value 16 at byte 0"},
      {"two-byte simple value", simple(32), "unsupported simple value 32 at byte 0"},
      {"invalid UTF-8", {0x82, 0x01, 0x62, 0xc3, 0x28}, "invalid UTF-8 in text string at byte 3"},
      {"overlong UTF-8", {0x62, 0xc0, 0x80}, "invalid UTF-8 in text string at byte 1"},
      {"UTF-8 surrogate", {0x63, 0xed, 0xa0, 0x80}, "invalid UTF-8 in text string at byte 1"},
      {"UTF-8 beyond U+10FFFF",
       {0x64, 0xf4, 0x90, 0x80, 0x80},
       "invalid UTF-8 in text string at byte 1"},
      {"UTF-8 cut by the string end", {0x61, 0xc3}, "invalid UTF-8 in text string at byte 1"},
      {"character split across chunks",
       {0x7f, 0x61, 0xc3, 0x61, 0xa9, 0xff},
       "invalid UTF-8 in text string at byte 2"},
      {"indefinite map ending after a key",
       {0xbf, 0x61, 'a', 0xff},
       "map key without a value at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = read_cbor(c.input);
    // This has to stop the test, because error() may only be asked of a refused result.
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().message(), c.error);
  }
}

// Frames are validated one after another on the hot path: neither an accepted item nor a refused
// one may touch the heap; a refusal's text is only built when someone asks for it.
TEST(ReadCbor, ValidatesAndRefusesWithoutAllocating) {
  const struct {
    const char* name;
    Bytes input;
    bool ok;
  } cases[] = {
      {"nested map", map({{"ops", array({map({{"path", text("a/b")}})})}}), true},
      {"chunked text", {0x7f, 0x61, 'a', 0x61, 'b', 0xff}, true},
      {"empty", {}, false},
      {"malformed head", {0xa1, 0x1c, 0x00}, false},
      {"invalid UTF-8", {0x62, 0xc3, 0x28}, false},
      {"unsupported simple value", simple(16), false},
      {"too deep", nested_arrays(257, uint(1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional stands outside the counted call and stores its value inline, so emplace adds no
    // heap use of its own and the result can be examined afterwards.
    std::optional<decltype(read_cbor(c.input))> item;
    EXPECT_EQ(bytes_allocated_by([&] { item.emplace(read_cbor(c.input)); }), 0u);
    // Without this check a row could pass by taking the other path, such as a valid map refused at
    // once for free.
    EXPECT_EQ(item->has_value(), c.ok);
  }
}

TEST(ReadCbor, LimitsNestingTo256) {
  // Arrays, maps and tags share one depth count, and a plain item inside them adds nothing. With
  // 257 one-byte heads the last stands at byte 256, the position reported. An empty innermost
  // container still counts: 255 arrays around an empty map make 256 and pass, 256 around an empty
  // array make 257 and fail.
  const struct {
    const char* name;
    Bytes input;
    std::string expected;
  } cases[] = {
      {"256 arrays", nested_arrays(256, uint(1)), "ok"},
      {"257 arrays", nested_arrays(257, uint(1)), "nesting deeper than 256 at byte 256"},
      {"256 containers ending in an empty map", nested_arrays(255, map({})), "ok"},
      {"257 containers ending in an empty array", nested_arrays(256, array({})),
       "nesting deeper than 256 at byte 256"},
      {"tags count", cat({nested_arrays(200, Bytes(57, 0xc1)), uint(0)}),
       "nesting deeper than 256 at byte 256"},
      {"256 tags", cat({Bytes(256, 0xc1), uint(0)}), "ok"},
      {"indefinite containers count", cat({Bytes(257, 0x9f), Bytes(257, 0xff)}),
       "nesting deeper than 256 at byte 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = read_cbor(c.input);
    EXPECT_EQ(item ? "ok" : item.error().message(), c.expected);
  }
}

TEST(ReadCbor, WalksDeepIndefiniteNesting) {
  // The outer array plus 255 open ones reaches exactly the limit of 256. The first element is 255
  // openings and 255 breaks, 510 bytes, so finding the 9 behind it means pairing the breaks with
  // their openings.
  const Bytes input = cat({{0x82}, Bytes(255, 0x9f), Bytes(255, 0xff), uint(9)});
  auto item = read_cbor(input);
  ASSERT_TRUE(item);
  std::vector<std::size_t> sizes;
  for (const auto& e : item->value.elements()) sizes.push_back(e.encoded().size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{510, 1}));
}

TEST(CborValue, ConvertsIntegersToI64OnlyInRange) {
  // A negative argument reaches as far as a positive one: nint(2^63 - 1) is -1 - (2^63 - 1) =
  // -2^63, the smallest int64, and 2^63 is out of range for both.
  const struct {
    Bytes input;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {uint(0), 0},
      {uint(9223372036854775807ULL), 9223372036854775807LL},
      {uint(9223372036854775808ULL), std::nullopt},
      {nint(9223372036854775807ULL), std::numeric_limits<std::int64_t>::min()},
      {nint(9223372036854775808ULL), std::nullopt},
      {nint(18446744073709551615ULL), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(read_diag(c.input));
    // The result is used without a check, so a row must hold valid CBOR.
    EXPECT_EQ(read_cbor(c.input)->value.as_i64(), c.expected);
  }
}

}  // namespace
}  // namespace quillmere
