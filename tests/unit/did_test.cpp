/*
 * Checks is_valid_did() against a table of DIDs: the method must be lowercase letters, the
 * identifier after it must not be empty or end in ':' or '%', and the whole may take at most 2048
 * bytes. Methods need not be known ones.
 */
#include "quillmere/did.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IsValidDid, AcceptsTheSyntaxOfAnyMethodAndNothingElse) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"did:plc:z72i7hdynmk6r22z27h6tvur", true},
      {"did:web:example.com", true},
      {"did:web:localhost%3A1234", true},
      {"did:method:val:two", true},
      {"did:m:v", true},
      {"did:method:-:_:.", true},
      {"did:key:zQ3shZc2QzApp2oymGvQbzP8eKheVshBHbU4ZYjeXqwSKEn6N", true},
      {"did:plc:" + std::string(2040, 'a'), true},  // 2048 bytes
      {"did:plc:" + std::string(2041, 'a'), false},
      {"", false},
      {"did", false},
      {"did:", false},
      {"did:plc", false},
      {"did:plc:", false},
      {"did::abc", false},
      {"DID:plc:abc", false},
      {"did:PLC:abc", false},
      {"did:pl2:abc", false},
      {"did:plc:abc:", false},
      {"did:plc:abc%", false},
      {"did:plc:a b", false},
      {"did:plc:a/b", false},
      {"did:plc:a#frag", false},
      {"did:plc:a?q", false},
      {"did:plc:caf\xc3\xa9", false},
      {std::string("did:plc:a\0b", 11), false},
      {" did:plc:abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quillmere::is_valid_did(c.text), c.valid);
  }
}

}  // namespace
