/*
 * Checks the JSON text that events turn into, byte for byte. A table pairs hand-built events with
 * the full text expected from encode_event, so a change in key order, spacing or escaping shows up
 * as a failure. Further tests check that append_event keeps what its buffer already holds and that
 * the enum names match the words used in the JSON. The tests share nothing but the sample record
 * and the commit helper, so they can run in any order.
 */
#include "quillmere/event.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace quillmere {
namespace {

// Records come as the decoder's JSON text, which the event carries as it is.
constexpr std::string_view post =
    R"({"$type":"app.bsky.feed.post","createdAt":"2024-01-01","text":"hi"})";

// Fills in the parts the commit cases have in common, so that a case states only what it varies.
// Passing nullopt for cid or record means that the expected text must lack that key altogether; it
// is not written as null.
CommitInfo commit(Operation op, std::optional<std::string_view> cid,
                  std::optional<std::string_view> record) {
  return {"3kabc", op, "app.bsky.feed.post", "3kxyz", cid, record};
}

// Which sub-records are written depends on which optionals are set and not on the kind: one case
// has kind account and still expects commit, account and identity, in that order. The record goes
// in as raw JSON, so its quotes are not escaped, while ordinary strings are. In the last case a
// quote, a backslash, a tab and the byte 0x01 are escaped, and the slash and the two UTF-8 bytes
// pass unchanged.
TEST(EncodeEvent, WritesKeysInFixedOrderAndLeavesOutAbsentMembers) {
  const struct {
    const char* name;
    Event event;
    // Numbers are compared as text, which catches lost precision: 9007199254740993 is 2^53 + 1,
    // which a double can't hold, so going through one would change its last digit. The largest
    // int64, zero and -1 cover the ends and the sign.
    std::string json;
  } cases[] = {
      {"commit create",
       {"did:plc:a", 1700000000000000, EventKind::Commit,
        commit(Operation::Create, "bafyrei", post), std::nullopt, std::nullopt},
       R"({"did":"did:plc:a","time_us":1700000000000000,"kind":"commit","commit":{"rev":"3kabc",)"
       R"("operation":"create","collection":"app.bsky.feed.post","rkey":"3kxyz","cid":"bafyrei",)"
       R"("record":{"$type":"app.bsky.feed.post","createdAt":"2024-01-01","text":"hi"}}})"},
      {"commit delete",
       {"did:plc:a", 0, EventKind::Commit, commit(Operation::Delete, std::nullopt, std::nullopt),
        std::nullopt, std::nullopt},
       R"({"did":"did:plc:a","time_us":0,"kind":"commit","commit":{"rev":"3kabc",)"
       R"("operation":"delete","collection":"app.bsky.feed.post","rkey":"3kxyz"}})"},
      {"commit update, record without cid",
       {"did:plc:a", 5, EventKind::Commit, commit(Operation::Update, std::nullopt, "{}"),
        std::nullopt, std::nullopt},
       R"({"did":"did:plc:a","time_us":5,"kind":"commit","commit":{"rev":"3kabc",)"
       R"("operation":"update","collection":"app.bsky.feed.post","rkey":"3kxyz","record":{}}})"},
      {"account with status",
       {"did:plc:b", 7, EventKind::Account, std::nullopt,
        AccountInfo{9007199254740993, "did:plc:b", "2024-01-01T00:00:00Z", false, "takendown"},
        std::nullopt},
       R"({"did":"did:plc:b","time_us":7,"kind":"account","account":{"seq":9007199254740993,)"
       R"("did":"did:plc:b","time":"2024-01-01T00:00:00Z","active":false,"status":"takendown"}})"},
      {"account without status",
       {"did:plc:b", 7, EventKind::Account, std::nullopt,
        AccountInfo{2, "did:plc:b", "t", true, std::nullopt}, std::nullopt},
       R"({"did":"did:plc:b","time_us":7,"kind":"account","account":{"seq":2,"did":"did:plc:b",)"
       R"("time":"t","active":true}})"},
      {"identity with handle",
       {"did:plc:c", -1, EventKind::Identity, std::nullopt, std::nullopt,
        IdentityInfo{std::numeric_limits<std::int64_t>::max(), "did:plc:c", "t", "alice.test"}},
       R"({"did":"did:plc:c","time_us":-1,"kind":"identity","identity":)"
       R"({"seq":9223372036854775807,"did":"did:plc:c","time":"t","handle":"alice.test"}})"},
      {"identity without handle",
       {"did:plc:c", 1, EventKind::Identity, std::nullopt, std::nullopt,
        IdentityInfo{1, "did:plc:c", "t", std::nullopt}},
       R"({"did":"did:plc:c","time_us":1,"kind":"identity","identity":)"
       R"({"seq":1,"did":"did:plc:c","time":"t"}})"},
      {"no sub-record",
       {"did:plc:d", 3, EventKind::Identity, std::nullopt, std::nullopt, std::nullopt},
       R"({"did":"did:plc:d","time_us":3,"kind":"identity"})"},
      {"every sub-record, in fixed order",
       {"d", 3, EventKind::Account, commit(Operation::Delete, std::nullopt, std::nullopt),
        AccountInfo{1, "d", "t", true, std::nullopt}, IdentityInfo{1, "d", "t", std::nullopt}},
       R"({"did":"d","time_us":3,"kind":"account","commit":{"rev":"3kabc","operation":"delete",)"
       R"("collection":"app.bsky.feed.post","rkey":"3kxyz"},"account":{"seq":1,"did":"d",)"
       R"("time":"t","active":true},"identity":{"seq":1,"did":"d","time":"t"}})"},
      {"strings escaped",
       {"did:\"x\"\\\t\x01/\xc3\xa9", 1, EventKind::Identity, std::nullopt, std::nullopt,
        std::nullopt},
       "{\"did\":\"did:\\\"x\\\"\\\\\\t\\u0001/\xc3\xa9\",\"time_us\":1,\"kind\":\"identity\"}"},
  };
  for (const auto& c : cases) {
    // The cases share one EXPECT_EQ, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_event(c.event), c.json);
  }
}

TEST(AppendEvent, AppendsToWhatTheBufferHolds) {
  const Event event{"d", 1, EventKind::Identity, std::nullopt, std::nullopt, std::nullopt};
  std::string out = "prefix";
  // The buffer must not be cleared or overwritten: the six bytes of "prefix" have to stand
  // directly before the opening brace, with no separator added.
  append_event(out, event);
  EXPECT_EQ(out, R"(prefix{"did":"d","time_us":1,"kind":"identity"})");
}

TEST(EventEnums, HaveLowerCaseNames) {
  // These are the same words that the encoded events above carry under "kind" and "operation", so
  // renaming one changes what readers of the JSON see.
  EXPECT_EQ(to_string(EventKind::Commit), "commit");
  EXPECT_EQ(to_string(EventKind::Identity), "identity");
  EXPECT_EQ(to_string(EventKind::Account), "account");
  EXPECT_EQ(to_string(Operation::Create), "create");
  EXPECT_EQ(to_string(Operation::Update), "update");
  EXPECT_EQ(to_string(Operation::Delete), "delete");
}

}  // namespace
}  // namespace quillmere
