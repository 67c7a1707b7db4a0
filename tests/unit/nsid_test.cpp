/*
 * Tables of accepted and refused text for two checks: is_valid_nsid takes a full NSID, a domain
 * part plus a name, and is_valid_nsid_prefix takes whole leading segments of the domain part
 * alone. Both hold a segment to 63 bytes and the domain part to 253, so the rows sit in pairs just
 * at and just over each limit.
 */
#include "quillmere/nsid.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The last segment has rules of its own: it starts with a letter and takes no hyphen, while domain
// segments may hold hyphens inside but not at either end. At least three segments are needed, so
// com.example fails.
TEST(IsValidNsid, AcceptsReversedDomainsWithANameAndNothingElse) {
  const std::string segment63(63, 'a');
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"app.bsky.feed.post", true},
      {"com.example.fooBar", true},
      {"net.users.bob.ping", true},
      {"a-0.b-1.c", true},
      {"cn.8.lex.stuff", true},  // only the first segment must not start with a digit
      {"com.example.v2", true},
      {"com." + segment63 + ".x", true},
      {"com." + segment63 + "a.x", false},  // a 64-byte segment
      {"com.example." + segment63, true},
      {"com.example." + segment63 + "a", false},
      {"", false},
      {"post", false},
      {"com.example", false},  // two segments
      {"com..example.x", false},
      {".com.example.x", false},
      {"com.example.x.", false},
      {"com.example.3x", false},       // the name starts with a letter
      {"com.example.foo-bar", false},  // no hyphen in the name
      {"com.-example.x", false},
      {"com.example-.x", false},
      {"1com.example.x", false},
      {"com.exa mple.x", false},
      {"com.example.*", false},
      {"com.example.>", false},
      {"com.exämple.x", false},
      {std::string("com.exa\0mple.x", 14), false},
      {"com.example.x\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quillmere::is_valid_nsid(c.text), c.valid);
  }
  // The domain part has 253 bytes at most.
  const std::string authority = "com." + segment63 + "." + segment63 + "." + segment63;  // 195
  // 195 bytes, a dot and 57 more make exactly 253. The name is not part of that sum: adding .x
  // gives 255 bytes and is still valid, while one more b makes the domain part 254 and fails.
  const std::string authority253 = authority + "." + std::string(57, 'b');
  EXPECT_TRUE(quillmere::is_valid_nsid(authority253 + ".x"));
  EXPECT_FALSE(quillmere::is_valid_nsid(authority253 + "b.x"));
}

// With no name to require, one segment is enough here, and cn.8 passes because a digit may start
// any segment but the first. A trailing dot or a wildcard is refused: the prefix is given bare.
// The long rows are three segments of 63, three dots and a last one of 61 or 62, which makes 253
// or 254.
TEST(IsValidNsidPrefix, AcceptsWholeLeadingSegmentsOfTheDomainPart) {
  const std::string segment63(63, 'a');
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"app.bsky.feed", true},
      {"app.bsky", true},
      {"app", true},
      {"org.example-lab", true},
      {"cn.8", true},
      {"com." + segment63, true},
      {"com." + segment63 + "a", false},
      {segment63 + "." + segment63 + "." + segment63 + "." + std::string(61, 'b'), true},  // 253
      {segment63 + "." + segment63 + "." + segment63 + "." + std::string(62, 'b'), false},
      {"", false},
      {"8com.example", false},
      {"app.bsky.", false},
      {".app", false},
      {"app..bsky", false},
      {"app.bsky.*", false},
      {"app.-bsky", false},
      {"app.bs_ky", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quillmere::is_valid_nsid_prefix(c.text), c.valid);
  }
}

}  // namespace
