#include "byte_scan.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::detail {
namespace {

// The first position of a byte that `flagged` accepts, one byte at a time.
template <class Flagged>
std::size_t reference(std::string_view s, Flagged flagged) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (flagged(static_cast<unsigned char>(s[i]))) return i;
  }
  return s.size();
}

// Clean bytes for each scanner, the neighbours of flagged ones among them: a word scan whose
// borrow runs on from a flagged byte must still report the first one.
constexpr std::string_view kClean = "a\x20\x21\x23\x5b\x5d\x7f~";
constexpr std::string_view kCleanJson = "a\x20\x21\x23\x5b\x5d\x7f\x80\xff~";

// Every scan through blocks of the kind `B`, texts shorter than a block as `kShort` says: the
// first flagged byte is found wherever it sits, in texts of every length, whatever follows it.
template <class B, ShortTexts kShort>
void check_scans() {
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", flagged at " << at);
      std::string ascii(length, 'a');
      std::string json(length, 'a');
      for (std::size_t i = 0; i < length; ++i) {
        ascii[i] = kClean[i % kClean.size()];
        json[i] = kCleanJson[i % kCleanJson.size()];
      }
      const std::string same = json;
      // A flagged byte at `at` (none when at == length), and more after it.
      for (const char flag : {'\x80', '\xff', '\x00', '\x1f', '"', '\\'}) {
        std::string a = ascii;
        std::string j = json;
        std::string other = same;
        if (at < length) {
          a[at] = flag;
          j[at] = flag;
          other[at] = static_cast<char>(other[at] ^ (flag == '\0' ? 0x01 : flag));
          for (std::size_t k = at + 2; k < length; k += 3) {
            a[k] = '\x80';
            j[k] = '"';
            other[k] = '\x01';
          }
        }
        const bool high = static_cast<unsigned char>(flag) >= 0x80;
        const std::size_t ascii_at = reference(a, [](unsigned char c) { return c >= 0x80; });
        EXPECT_EQ((ascii_front<B, kShort>(a)), ascii_at);
        EXPECT_EQ((is_ascii<B, kShort>(a)), ascii_at == length);
        if (at < length && high) {
          EXPECT_EQ(ascii_at, at);
        }
        const std::size_t json_at =
            reference(j, [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; });
        EXPECT_EQ((json_plain_front<B, kShort>(j)), json_at);
        std::string copied(length, '#');
        EXPECT_EQ((json_plain_front_copied<B, kShort>(copied.data(), j)), json_at);
        EXPECT_EQ(copied.substr(0, json_at), j.substr(0, json_at));
        if (at < length && !high) {
          EXPECT_EQ(json_at, at);
        }
        EXPECT_EQ((same_bytes<B, kShort>(other, same)), at == length);
        EXPECT_EQ((same_bytes<B, kShort>(same, same)), true);
      }
      if (length > 0) {
        EXPECT_FALSE((same_bytes<B, kShort>(same, std::string_view(same).substr(1))));
      }
    }
  }
}

TEST(ByteScan, PlainBlocksAndBytesFindTheFirstFlaggedByte) {
  check_scans<PlainBlock, ShortTexts::Bytes>();
}

TEST(ByteScan, PlainBlocksAndWordsFindTheFirstFlaggedByte) {
  check_scans<PlainBlock, ShortTexts::Words>();
}

TEST(ByteScan, TheMachinesBlocksAndWordsFindTheFirstFlaggedByte) {
  check_scans<Block, ShortTexts::Words>();
}

TEST(ByteScan, TheMachinesBlocksAndBytesFindTheFirstFlaggedByte) {
  check_scans<Block, ShortTexts::Bytes>();
}

// A clean text of every length through every tier, scanned and copied whole, and not a byte
// written outside the destination.
template <class B, ShortTexts kShort>
void check_copies() {
  for (std::size_t length = 0; length <= 40; ++length) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    std::string from(length, 'a');
    for (std::size_t i = 0; i < length; ++i) from[i] = static_cast<char>('a' + i % 26);
    std::string to(length + 2, '#');
    EXPECT_EQ((json_plain_front_copied<B, kShort>(to.data() + 1, from)), length);
    EXPECT_EQ(to, "#" + from + "#");
  }
}

TEST(ByteScan, CopiesEveryLengthExactly) {
  check_copies<Block, ShortTexts::Words>();
  check_copies<Block, ShortTexts::Bytes>();
  check_copies<PlainBlock, ShortTexts::Words>();
}

}  // namespace
}  // namespace quillmere::detail
