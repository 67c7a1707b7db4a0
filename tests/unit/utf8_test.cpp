/*
 * Checks UTF-8 validation, the ASCII scan and the length of a sequence at an offset. A table
 * covers the edges of what strict UTF-8 allows, a sweep moves single bytes and a two-byte sequence
 * through texts of many lengths, and a last table asks for lengths within one mixed text.
 */
#include "quillmere/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "byte_scan.hpp"

namespace quillmere {
namespace {

// The invalid cases sit just past a limit: C0 AF would spell U+002F, which fits one byte, ED A0 80
// would be U+D800, and F4 90 80 80 would be U+110000. Some literals are split because a following
// letter from a to f would be read as part of the hex escape.
TEST(Utf8, AcceptsOnlyStrictUtf8) {
  const struct {
    const char* name;
    // A std::string, since one case starts with a NUL byte and needs its length of 10 given.
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "did:plc:abcdefghijklmnop", true},
      {"two bytes", "\xC3\xBC", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"lowest of each length", std::string("\x00\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", 10), true},
      {"highest of each length", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},
      {"multi-byte after a word of ascii",
       "abcdefgh\xE2\x82\xAC"
       "abcdefgh",
       true},
      {"last before the surrogates", "\xED\x9F\xBF", true},
      {"first after the surrogates", "\xEE\x80\x80", true},
      {"overlong two bytes C0", "\xC0\xAF", false},
      {"overlong two bytes C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
      {"lead byte FF", "\xFF", false},
      {"lone continuation", "\x80", false},
      {"truncated two bytes", "\xC3", false},
      {"truncated three bytes", "\xE2\x82", false},
      {"truncated four bytes", "\xF0\x9F\x98", false},
      {"truncated after a word of ascii", "abcdefgh\xF0\x9F\x98", false},
      {"ascii where a continuation belongs",
       "\xE2\x82"
       "A",
       false},
      {"invalid among ascii words",
       "abcdefgh\xC0\xAF"
       "abcdefgh",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

// Texts are checked in blocks of sixteen bytes or words of eight, with an overlapping block or
// word at the end: a stray byte must be found wherever it sits, and a valid sequence accepted
// wherever it sits, in texts of any length.
TEST(Utf8, FindsEveryByteWhateverTheTextsLength) {
  // Lengths up to 40 cover texts shorter than a word, two whole blocks of sixteen and uneven
  // tails.
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", at " << at);
      std::string text(length, 'a');
      EXPECT_TRUE(detail::is_ascii(text));
      // 0x80 is the lowest byte outside ASCII and also invalid alone, so both checks must refuse
      // it.
      text[at] = '\x80';
      EXPECT_FALSE(detail::is_ascii(text));
      EXPECT_FALSE(is_valid_utf8(text));
      // 0x7f, the highest ASCII byte, overwrites the stray one and makes the text valid again.
      text[at] = '\x7f';
      EXPECT_TRUE(is_valid_utf8(text));
      // The last position has no room for a second byte. At 15 the pair crosses from the first
      // sixteen bytes into the next.
      if (at + 1 < length) {
        text[at] = '\xC3';
        text[at + 1] = '\xBC';
        EXPECT_FALSE(detail::is_ascii(text));
        EXPECT_TRUE(is_valid_utf8(text));
      }
    }
  }
}

// Zero means that no valid sequence starts at the offset: 2 is inside a two-byte sequence, 10
// holds an overlong form, and at 12 the text ends one byte early.
TEST(Utf8, SequenceLengthAtAnOffset) {
  const std::string text = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xC0\xAF\xE2\x82";
  const struct {
    std::size_t at;
    std::size_t length;
  } cases[] = {{0, 1}, {1, 2}, {2, 0}, {3, 3}, {6, 4}, {10, 0}, {12, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(utf8_sequence_length(text, c.at), c.length);
  }
}

}  // namespace
}  // namespace quillmere
