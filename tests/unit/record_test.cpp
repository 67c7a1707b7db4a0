/*
 * Feeds hand-built CBOR blocks to two converters and holds both to one answer: decode_record,
 * whose tree to_json turns into text, and the writer behind written(), which appends JSON from the
 * block itself. The tables of accepted, refused and forged blocks run through both, so a change to
 * one converter alone shows up as a mismatch. Refusals are compared by message, with its byte
 * offset where it has one. The two base64 tests and the UTF-8 test each take only one of the
 * paths.
 */
#include "record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "allocation_counter.hpp"
#include "car.hpp"
#include "cbor_builder.hpp"
#include "decode_record.hpp"
#include "reference_base.hpp"

namespace quillmere {
namespace {

using namespace quillmere::test;

// Text of the CID that block_cid() returns. In base32 the letter a stands for five zero bits, so
// the 52 a's cover a digest of zeros.
const std::string zero_cid_text = "bafyrei" + std::string(52, 'a');

Cid block_cid() { return parse_cid(cid_v1()).value().cid; }

// A map of `count` members "k00", "k01", ... given in reverse; with `repeat`, the last one given
// takes the key of the first.
Bytes reversed_map(int count, bool repeat = false) {
  // Major type 5 is a map, and its head counts members rather than items: 20 members mean 40 items
  // follow.
  Bytes block = head(5, static_cast<std::uint64_t>(count));
  for (int i = count - 1; i >= 0; --i) {
    // With count 20 and `repeat`, the final member is written as k19 instead of k00. The equal
    // keys then stand at opposite ends of the map, so comparing neighbours in input order would
    // miss them.
    const int key = repeat && i == 0 ? count - 1 : i;
    block = cat({block, text(fmt::format("k{:02}", key)), uint(static_cast<std::uint64_t>(i))});
  }
  return block;
}

std::string reversed_json(int count) {
  std::string s = "{";
  // The two-digit padding makes numeric order equal byte order for up to 100 members: k02 sorts
  // before k10, whereas k2 would come after it.
  for (int i = 0; i < count; ++i) s += fmt::format("{}\"k{:02}\":{}", i ? "," : "", i, i);
  return s + "}";
}

// The text writer's JSON of `block`, which it appends after what `out` holds; one writer for
// every call, so that what one record leaves behind, refused or not, shows in the next.
std::expected<std::string, RecordError> written(const Bytes& block) {
  static RecordJsonWriter writer;
  std::string out = "prefix";
  if (auto error = writer.write(block, block_cid(), out)) return std::unexpected(*error);
  EXPECT_EQ(out.substr(0, 6), "prefix");
  return out.substr(6);
}

// Base64 is written three bytes at a time from a table of character pairs: byte strings of every
// length up to 40 and bytes of every value in every place read as the plain encoding does.
TEST(DecodeRecord, BytesOfEveryValueInEveryPlaceInBase64) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Lengths 0 to 40 pass through all three remainders modulo 3, so endings with no padding, one =
  // and two = all occur.
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t seed = 0; seed < 16; ++seed) {
      SCOPED_TRACE(testing::Message() << length << " bytes, seed " << seed);
      const auto data = varied_bytes(length, seed);
      const std::string json =
          R"({"$bytes":")" + reference_rfc4648(data, alphabet, 6, true) + R"("})";
      // An std::expected equals a plain string only when it holds a value equal to it, so a
      // refusal fails here as well.
      EXPECT_EQ(written(bytes(Bytes(data.begin(), data.end()))), json);
    }
  }
}

// A CBOR negative integer encodes -1 - n, so nint(9223372036854775808) is -9223372036854775809,
// one below the int64 range, and is expected as a JSON string. Members come out sorted by the
// bytes of their keys: B (0x42) before a, then ab, then b. An item may have at most 127 containers
// around it, which is why an empty array still passes as the 128th level.
TEST(DecodeRecord, ConvertsEveryAcceptedValue) {
  const struct {
    const char* name;
    Bytes block;
    std::string json;
  } cases[] = {
      {"post",
       map({{"text", text("hi")},
            {"$type", text("app.bsky.feed.post")},
            {"createdAt", text("2024-01-01T00:00:00Z")}}),
       R"({"$type":"app.bsky.feed.post","createdAt":"2024-01-01T00:00:00Z","text":"hi"})"},
      {"key byte order", map({{"b", uint(1)}, {"a", uint(2)}, {"B", uint(3)}, {"ab", uint(4)}}),
       R"({"B":3,"a":2,"ab":4,"b":1})"},
      {"empty map", map({}), "{}"},
      {"empty array", array({}), "[]"},
      {"scalars", array({boolean(false), boolean(true), null(), text("")}),
       R"([false,true,null,""])"},
      {"u64 max", uint(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"i64 min", integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"minus one", nint(0), "-1"},
      {"below i64", nint(9223372036854775808ULL), R"("-9223372036854775809")"},
      {"-2^64", nint(std::numeric_limits<std::uint64_t>::max()), R"("-18446744073709551616")"},
      {"non-minimal integer", wide_head(0, 5, 8), "5"},
      {"non-minimal length", cat({wide_head(3, 2, 4), from_string("ok")}), R"("ok")"},
      {"float64", float64(-2.5), "-2.5"},
      {"float32 widened", float32(1.5f), "1.5"},
      {"float32 tenth", float32(0.1f), "0.10000000149011612"},
      {"float one", float64(1.0), "1.0"},
      {"NaN", float64(std::numeric_limits<double>::quiet_NaN()), "null"},
      {"infinity", float64(-std::numeric_limits<double>::infinity()), "null"},
      {"float32 infinity", float32(std::numeric_limits<float>::infinity()), "null"},
      {"bytes one", bytes({0xff}), R"({"$bytes":"/w=="})"},
      {"bytes two", bytes({0x00, 0x01}), R"({"$bytes":"AAE="})"},
      {"bytes three", bytes({0x01, 0x02, 0x03}), R"({"$bytes":"AQID"})"},
      {"bytes empty", bytes({}), R"({"$bytes":""})"},
      {"link", link(cid_v1()), R"({"$link":")" + zero_cid_text + R"("})"},
      {"link v0", link(cid_v0()), R"({"$link":"QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51"})"},
      {"link in list in map", map({{"refs", array({uint(1), link(cid_v1(0x55))})}}),
       R"({"refs":[1,{"$link":"bafkrei)" + std::string(52, 'a') + R"("}]})"},
      {"escaped text", text("a\"\\\n\x01\xc3\xa9"), "\"a\\\"\\\\\\n\\u0001\xc3\xa9\""},
      {"127 enclosing arrays", nested_arrays(127, uint(1)),
       std::string(127, '[') + "1" + std::string(127, ']')},
      {"empty array as 128th level", nested_arrays(127, array({})),
       std::string(128, '[') + std::string(128, ']')},
      {"127 enclosing maps",
       [] {
         // Built from the inside out: each turn wraps the value so far as the only member of a new
         // map.
         Bytes b = uint(1);
         for (int i = 0; i < 127; ++i) b = map_any({{text("k"), b}});
         return b;
       }(),
       [] {
         std::string s = "1";
         for (int i = 0; i < 127; ++i) s.insert(0, R"({"k":)").append("}");
         return s;
       }()},
      {"maps reordered inside reordered maps",
       map_any(
           {{text("zz"), array({map({{"b", uint(1)}, {"a", map({{"d", null()}, {"c", uint(2)}})}}),
                                map({{"y", uint(3)}, {"x", uint(4)}})})},
            {text("a"), map({{"q", uint(5)}, {"p", uint(6)}})}}),
       R"({"a":{"p":6,"q":5},"zz":[{"a":{"c":2,"d":null},"b":1},{"x":4,"y":3}]})"},
      {"empty key", map({{"a", uint(1)}, {"", uint(2)}}), R"({"":2,"a":1})"},
      {"keys sharing their first byte", map({{"ab", uint(1)}, {"aa", uint(2)}, {"a", uint(3)}}),
       R"({"a":3,"aa":2,"ab":1})"},
      {"keys that need escaping", map({{"b\n", uint(1)}, {"a\"", uint(2)}}),
       R"({"a\"":2,"b\n":1})"},
      {"20 members in reverse", reversed_map(20), reversed_json(20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = decode_record(c.block, block_cid());
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(to_json(*record), c.json);
    const auto text = written(c.block);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, c.json);
  }
}

// A forbidden item is reported at the byte where it starts, but bad UTF-8 where the string's
// contents start: the integer key is at byte 1, after the map head, and the invalid UTF-8 key at
// byte 2, after its own head too. A count is checked as soon as it is read: two members need at
// least 4 bytes, so with 3 left the refusal comes at byte 1.
TEST(DecodeRecord, RefusesWhatDagCborForbids) {
  // An array head with an eight-byte count of 2^32. Cut to 32 bits the count would be 0 and the
  // block would pass for an empty array.
  const Bytes long_count = {0x9b, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  const struct {
    const char* name;
    Bytes block;
    std::string source;
  } cases[] = {
      {"empty block", {}, "unexpected end of input at byte 0"},
      {"two items", cat({uint(1), uint(2)}), "trailing bytes after the record at byte 1"},
      {"map ends after one member", cat({head(5, 2), text("a"), text("bcdef")}),
       "unexpected end of input at byte 9"},
      {"map count beyond the input", cat({head(5, 2), text("a"), uint(1)}),
       "unexpected end of input at byte 1"},
      {"truncated text", cat({head(3, 5), from_string("ab")}), "unexpected end of input at byte 1"},
      {"truncated argument", {0x19, 0x01}, "unexpected end of input at byte 1"},
      {"huge text length",
       {0x7b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "unexpected end of input at byte 9"},
      {"huge bytes length",
       {0x5b, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00},
       "unexpected end of input at byte 9"},
      {"huge array count", long_count, "unexpected end of input at byte 9"},
      {"huge map count",
       {0xbb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "unexpected end of input at byte 9"},
      {"duplicate key", map({{"a", uint(1)}, {"b", uint(2)}, {"a", uint(3)}}),
       R"(duplicate map key "a")"},
      {"duplicate key in a nested map",
       map({{"x", map({{"c", uint(1)}, {"c", uint(2)}})}, {"b", map({{"a", uint(1)}})}}),
       R"(duplicate map key "c")"},
      {"duplicate key among 20", reversed_map(20, true), R"(duplicate map key "k19")"},
      {"integer key", map_any({{uint(1), uint(2)}}), "map key is not a text string at byte 1"},
      {"bytes key", map_any({{bytes({0x61}), uint(2)}}), "map key is not a text string at byte 1"},
      {"date tag", map({{"t", tag(1, uint(0))}}), "unsupported tag 1 at byte 3"},
      {"link around text", tag(42, text("bafy")), "link is not a byte string at byte 2"},
      {"link without 0x00", tag(42, bytes(cid_v1())), "link without its 0x00 prefix at byte 2"},
      {"link of one byte", tag(42, bytes({0x00})), "link without its 0x00 prefix at byte 2"},
      {"link with a bad CID", tag(42, bytes({0x00, 0x02, 0x71, 0x12, 0x00})),
       "link at byte 2: Unrecognized CID version"},
      {"link with bytes after its CID", tag(42, bytes(cat({{0x00}, cid_v1(), {0x00}}))),
       "link at byte 2 has 1 bytes after its CID"},
      {"undefined", undefined(), "undefined at byte 0"},
      {"float16", array({float16(0x3c00)}), "16-bit float at byte 1"},
      {"simple 16", simple(16), "unsupported simple value at byte 0"},
      {"simple 255", simple(255), "unsupported simple value at byte 0"},
      {"indefinite array", {0x9f, 0x01, 0xff}, "indefinite length item at byte 0"},
      {"indefinite text", {0x7f, 0x61, 0x61, 0xff}, "indefinite length item at byte 0"},
      {"break", {0xff}, "unexpected break at byte 0"},
      {"indefinite tag number", {0xdf}, "indefinite length item at byte 0"},
      {"reserved information", {0x1c}, "invalid additional information 28 at byte 0"},
      {"invalid UTF-8", text("\xc3\x28"), "invalid UTF-8 in text string at byte 1"},
      {"invalid UTF-8 key", map({{"\xff", uint(1)}}), "invalid UTF-8 in text string at byte 2"},
      {"surrogate", text("\xed\xa0\x80"), "invalid UTF-8 in text string at byte 1"},
      {"overlong", text("\xc0\xaf"), "invalid UTF-8 in text string at byte 1"},
      {"beyond U+10FFFF", text("\xf4\x90\x80\x80"), "invalid UTF-8 in text string at byte 1"},
      {"cut sequence after ASCII", text("abcdefgh\xe2\x82"),
       "invalid UTF-8 in text string at byte 1"},
      {"128 enclosing arrays", nested_arrays(128, uint(1)), "nesting too deep at byte 128"},
      {"empty array as 129th level", nested_arrays(128, array({})), "nesting too deep at byte 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = decode_record(c.block, block_cid());
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().message(), c.source);
    EXPECT_EQ(cid_to_string(record.error().cid), zero_cid_text);
    // The text writer refuses the same way, at the same byte.
    const auto text = written(c.block);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), record.error());
  }
}

// An item takes at least one byte, so a count is refused once it exceeds the bytes left after
// setting aside one for each item still owed to the enclosing containers. In the first case the
// outer array has 100630 bytes for its 100000 items and is accepted. After the second head, at
// byte 10, 100625 bytes are left and 99999 are owed, and the remaining 626 cannot hold 100000
// items.
TEST(DecodeRecord, ForgedCountsCostNoMoreThanTheBlock) {
  // 127 nested arrays, each claiming as many items as there are filler bytes after them.
  constexpr std::size_t filler = 100000;
  Bytes block;
  for (int i = 0; i < 127; ++i) block = cat({block, wide_head(4, filler, 4)});
  // A zero byte is a complete CBOR integer, so the filler is well-formed and only the counts can
  // cause the refusal.
  block.resize(block.size() + filler, 0x00);
  const struct {
    const char* name;
    Bytes block;
    std::string source;
  } cases[] = {
      {"nested arrays", block, "unexpected end of input at byte 10"},
      {"nested maps",
       cat({wide_head(5, 1000, 4), text("k"), wide_head(5, 1000, 4), Bytes(3000, 0x00)}),
       "unexpected end of input at byte 12"},
      {"item longer than it owed", cat({head(4, 10), wide_head(0, 1, 8), array({uint(1)})}),
       "unexpected end of input at byte 11"},
  };
  // In the map case 3000 bytes are left at byte 12 and 1998 are owed to the outer map's other 999
  // members; 1002 are too few for 1000 members of two items. In the last case an integer takes
  // nine bytes where one was set aside, so at byte 11 one byte is left against eight owed items,
  // and an unsigned subtraction would wrap to a huge allowance.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional lets the result be built inside the counted lambda and still exist for the
    // checks after it.
    std::optional<decltype(decode_record(c.block, block_cid()))> record;
    const std::size_t allocated =
        bytes_allocated_by([&] { record.emplace(decode_record(c.block, block_cid())); });
    ASSERT_FALSE(record->has_value());
    EXPECT_EQ(record->error().message(), c.source);
    // For the first case the limit is about 6.4 million bytes (64 * 100635), while granting 127
    // arrays of 100000 items would take 12.7 million even at one byte per item.
    EXPECT_LT(allocated, 64 * c.block.size());
    EXPECT_EQ(written(c.block).error(), record->error());
  }
  // The outer count is owed before the inner one is granted.
  const auto record = decode_record(Bytes{0x82, 0x81, 0x01}, block_cid());
  ASSERT_FALSE(record.has_value());
  // After the head 0x82 two bytes are left for two items. The inner head 0x81 uses one and the
  // outer array's second item is owed the other, so nothing remains for the inner array's item.
  EXPECT_EQ(record.error().message(), "unexpected end of input at byte 2");
}

TEST(DecodeRecord, AcceptsValidUtf8OfEveryLength) {
  // The escapes sit at the edges of each encoded length: U+0080 and U+07FF, U+0800 and U+FFFF with
  // U+D7FF, the last code point before the surrogates, between them, then U+10000 and U+10FFFF.
  const std::string samples[] = {"plain ascii text, longer than eight bytes",
                                 "\xc2\x80\xdf\xbf",                      // two bytes
                                 "\xe0\xa0\x80\xed\x9f\xbf\xef\xbf\xbf",  // three bytes
                                 "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",      // four bytes
                                 "mixed \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80 end"};
  for (const auto& s : samples) {
    SCOPED_TRACE(s);
    const auto record = decode_record(text(s), block_cid());
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(record->root().as_string(), s);
  }
}

// Holds the tree path to fixed strings, where the earlier base64 test computes its answers for the
// text writer. The bytes fb ef be split into four groups of 111110, which is 62, written as +.
TEST(DecodeRecord, ByteStringsArePaddedBase64) {
  const struct {
    Bytes input;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0xff}, "/w=="},
      {{0x00, 0x01}, "AAE="},
      {{0x01, 0x02, 0x03}, "AQID"},
      {from_string("hello world"), "aGVsbG8gd29ybGQ="},
      {{0xfb, 0xef, 0xbe, 0x00}, "++++AA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto record = decode_record(bytes(c.input), block_cid());
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(to_json(*record), R"({"$bytes":")" + c.text + R"("})");
  }
}

}  // namespace
}  // namespace quillmere
