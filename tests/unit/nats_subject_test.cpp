/*
 * Table-driven checks of how an event becomes a NATS subject. nats_subject writes prefix, kind
 * and, for commits, the collection into a caller's string, and its return value says whether the
 * collection could be used. A commit that cannot be mapped gets the fixed subject ending in
 * commit._invalid, so text from the event never reaches the subject unchecked. The first test runs
 * collections through both is_subject_safe_nsid and nats_subject and expects one verdict, the
 * second covers other kinds and prefixes, and the third covers is_valid_subject, which follows
 * looser rules than the collection check.
 */
#include "outputs/nats/nats_subject.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere {
namespace {

// The other event parts stay empty, so the collection is the one thing that varies between the
// commits built here. Callers pass text that outlives the returned event.
Event commit_event(std::string_view collection) {
  Event event{"did:plc:a", 1, EventKind::Commit, CommitInfo{}, std::nullopt, std::nullopt};
  event.commit->collection = collection;
  return event;
}

// The longest NSID there is: a 253-byte authority and a 63-byte name.
const std::string kLongestNsid = "com." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                 std::string(63, 'd') + "." + std::string(57, 'e') + "." +
                                 std::string(63, 'N');
// Every segment well-formed, but 400 bytes in all.
const std::string kNsidOf400Bytes = "com." + std::string(63, 'a') + "." + std::string(63, 'b') +
                                      "." + std::string(63, 'c') + "." + std::string(63, 'd') +
                                      "." + std::string(63, 'e') + "." + std::string(76, 'f');

TEST(NatsSubject, MapsCommitsByCollectionAndRefusesUnsafeOnes) {
  // Guards the hand-built constant: 253 bytes of authority, one dot and 63 bytes of name make 317.
  // ASSERT stops the test here, since the length cases below would mean nothing with a wrong
  // constant.
  ASSERT_EQ(kLongestNsid.size(), 317U);
  ASSERT_EQ(kNsidOf400Bytes.size(), 400U);
  const struct {
    const char* name;
    // A std::string rather than a C string, because one row holds a NUL in the middle. It is built
    // with an explicit length of 20 (18 bytes of NSID, the NUL and an x); without the length the
    // text would end at the NUL and pass as a valid NSID.
    std::string collection;
    bool safe;
    std::string subject;
  } cases[] = {
      {"post", "app.bsky.feed.post", true, "quillmere.commit.app.bsky.feed.post"},
      {"hyphens and digits", "org.example-lab.v2.camelCaseRecord", true,
       "quillmere.commit.org.example-lab.v2.camelCaseRecord"},
      {"longest legal NSID", kLongestNsid, true, "quillmere.commit." + kLongestNsid},
      {"wildcard token", "app.bsky.*", false, "quillmere.commit._invalid"},
      {"full wildcard", "a.b.>", false, "quillmere.commit._invalid"},
      {"wildcard inside a token", "app.bsky.feed.po*st", false, "quillmere.commit._invalid"},
      {"empty segment", "a..b", false, "quillmere.commit._invalid"},
      {"leading dot", ".app.bsky.feed.post", false, "quillmere.commit._invalid"},
      {"trailing dot", "app.bsky.feed.post.", false, "quillmere.commit._invalid"},
      {"space", "x y", false, "quillmere.commit._invalid"},
      {"space in a valid-looking NSID", "app.bsky.feed.po st", false, "quillmere.commit._invalid"},
      {"tab", "app.bsky\t.feed.post", false, "quillmere.commit._invalid"},
      {"control byte", "app.bsky.feed.po\x01st", false, "quillmere.commit._invalid"},
      {"NUL byte", std::string("app.bsky.feed.post\0x", 20), false, "quillmere.commit._invalid"},
      {"CR LF", "app.bsky.feed.post\r\nPUB x 1", false, "quillmere.commit._invalid"},
      {"400 bytes", kNsidOf400Bytes, false, "quillmere.commit._invalid"},
      {"empty", "", false, "quillmere.commit._invalid"},
      {"one segment", "post", false, "quillmere.commit._invalid"},
      {"not ASCII", "app.bsky.feed.p\xC3\xB6st", false, "quillmere.commit._invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_subject_safe_nsid(c.collection), c.safe);
    // Starts with old text to show that the subject is replaced, not appended to, and that this
    // also holds when the collection is refused. A caller can therefore reuse one string from
    // event to event.
    std::string subject = "left over from the previous event";
    // The return value must agree with is_subject_safe_nsid, while the next check shows that a
    // refusal still leaves a complete subject behind.
    EXPECT_EQ(nats_subject(subject, "quillmere", commit_event(c.collection)), c.safe);
    EXPECT_EQ(subject, c.subject);
  }
}

// Kinds other than commit need nothing but their name after the prefix. A commit with no commit
// part has no collection to read, so it takes the same _invalid subject as a bad collection. The
// prefix may itself contain dots and is put in front as it stands: prod.eu gives
// prod.eu.commit.app.bsky.feed.like.
TEST(NatsSubject, MapsIdentityAccountAndBodilessCommitsUnderThePrefix) {
  const struct {
    const char* name;
    std::string prefix;
    Event event;
    std::string subject;
  } cases[] = {
      {"identity",
       "quillmere",
       {"did:plc:a", 1, EventKind::Identity, std::nullopt, std::nullopt, IdentityInfo{}},
       "quillmere.identity"},
      {"account",
       "quillmere",
       {"did:plc:a", 1, EventKind::Account, std::nullopt, AccountInfo{}, std::nullopt},
       "quillmere.account"},
      {"sync",
       "quillmere",
       {"did:plc:a", 1, EventKind::Sync, std::nullopt, std::nullopt, std::nullopt, SyncInfo{}},
       "quillmere.sync"},
      {"commit without its commit part",
       "quillmere",
       {"did:plc:a", 1, EventKind::Commit, std::nullopt, std::nullopt, std::nullopt},
       "quillmere.commit._invalid"},
      {"prefix of several tokens",
       "prod.eu.firehose",
       {"did:plc:a", 1, EventKind::Account, std::nullopt, AccountInfo{}, std::nullopt},
       "prod.eu.firehose.account"},
      {"commit under a prefix of several tokens", "prod.eu", commit_event("app.bsky.feed.like"),
       "prod.eu.commit.app.bsky.feed.like"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string subject;
    // The expected result is derived from the expected subject: false for the row ending in
    // ._invalid, true for the others. A new row needs no extra flag as long as it keeps to that
    // ending.
    EXPECT_EQ(nats_subject(subject, c.prefix, c.event), !c.subject.ends_with("._invalid"));
    EXPECT_EQ(subject, c.subject);
  }
}

// Looser than the NSID check: a single token, an underscore and UTF-8 bytes are accepted here,
// while the collection test above refuses "post" and a non-ASCII name. Wildcards are refused even
// inside a token, as in a*b, and DEL counts as a control byte.
TEST(IsValidSubject, AcceptsTokensFreeOfWildcardsWhitespaceAndControlBytes) {
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"one token", "quillmere", true},
      {"several tokens", "prod.eu-1.quillmere_v2", true},
      {"UTF-8", "qu\xC3\xAFllmere", true},
      {"digits and punctuation", "v2.x-1_y", true},
      {"empty", "", false},
      {"leading dot", ".quillmere", false},
      {"trailing dot", "quillmere.", false},
      {"empty token", "a..b", false},
      {"star token", "a.*", false},
      {"star inside a token", "a*b", false},
      {"greater-than", "a.>", false},
      {"space", "a b", false},
      {"tab", "a\tb", false},
      {"newline", "a\nb", false},
      {"DEL", "a\x7F", false},
      {"NUL", std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_subject(c.text), c.valid);
  }
}

}  // namespace
}  // namespace quillmere
