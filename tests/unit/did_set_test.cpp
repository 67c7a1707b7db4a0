/*
 * Checks that a DidSet, filled through a Builder and then fixed by finish(), finds exactly the
 * DIDs it was given, and that it stores the common did:plc form compactly. One test tries near
 * misses across DID methods, the other measures memory with 100000 generated DIDs.
 */
#include "outputs/socket/did_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

// A distinct did:plc DID for each n.
std::string plc(std::uint64_t n) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out = "did:plc:";
  // Writes n in base 32, lowest digit first, padded with 'a' to 24 characters. 7919 has the digits
  // 15, 23 and 7, so it gives "pxh" and then 21 times 'a'.
  for (int i = 0; i < 24; ++i, n /= 32) out += kAlphabet[n % 32];
  return out;
}

DidSet set_of(const std::vector<std::string>& dids) {
  DidSet::Builder builder;
  for (const auto& did : dids) builder.add(did);
  return std::move(builder).finish();
}

TEST(DidSet, FindsWhatItHoldsOfEveryMethodAndNothingElse) {
  // Six DIDs go in and five are held, since one is repeated. The uppercase one has the usual 24
  // characters but not the base32 alphabet, so it must be kept as written and not match its
  // lowercase twin.
  const DidSet set = set_of({"did:plc:4hsgvyomolaafiwiicwls4ly", "did:web:example.com",
                             "did:plc:short", "did:plc:4hsgvyomolaafiwiicwls4ly",
                             "did:plc:UPPERCASEISNOTBASE32XXXX", "did:key:z6Mk"});
  EXPECT_EQ(set.size(), 5u);
  const struct {
    std::string did;
    bool held;
  } cases[] = {
      {"did:plc:4hsgvyomolaafiwiicwls4ly", true},
      {"did:plc:4hsgvyomolaafiwiicwls4lz", false},  // one character off, in the last byte
      {"did:plc:5hsgvyomolaafiwiicwls4ly", false},  // and in the first
      {"did:web:example.com", true},
      {"did:web:example.co", false},
      {"did:web:example.comm", false},
      {"did:plc:short", true},
      {"did:plc:UPPERCASEISNOTBASE32XXXX", true},
      {"did:plc:uppercaseisnotbase32xxxx", false},
      {"did:key:z6Mk", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.did);
    EXPECT_EQ(set.contains(c.did), c.held);
  }
  EXPECT_FALSE(DidSet().contains("did:plc:4hsgvyomolaafiwiicwls4ly"));
  EXPECT_FALSE(set_of({}).contains("did:web:example.com"));
}

TEST(DidSet, HoldsAPlcDidInSeventeenBytes) {
  constexpr std::size_t kCount = 100000;
  std::vector<std::string> dids;
  for (std::size_t n = 0; n < kCount; ++n) dids.push_back(plc(n * 7919));
  DidSet::Builder builder;
  builder.reserve(kCount);
  for (const auto& did : dids) builder.add(did);
  const DidSet set = std::move(builder).finish();
  ASSERT_EQ(set.size(), kCount);
  for (const auto& did : dids) ASSERT_TRUE(set.contains(did)) << did;
  // n * 7919 + 1 is not a multiple of 7919, so none of these was added.
  for (std::size_t n = 0; n < 1000; ++n) EXPECT_FALSE(set.contains(plc(n * 7919 + 1)));
  // 15 bytes of key, and a 4-byte bucket start per two DIDs.
  EXPECT_LE(set.memory_bytes(), kCount * 17 + 64);
}

}  // namespace
}  // namespace quillmere
