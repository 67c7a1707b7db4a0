/*
 * Checks how a client's filter frame is parsed, through the text that goes back to the client. The
 * outcome helper turns both results of parse_filter, a filter or an error, into one string, so
 * accepted and refused frames are tested by the same kind of table. Accepted frames are judged by
 * the counts and kinds in the filter's answer, refused ones by the exact error text. Most cases
 * run under small bounds, which makes the limits reachable with short frames. The last tests cover
 * the sync kind and the JSON form of a refusal.
 */
#include "outputs/socket/filter_frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere {
namespace {

// What a frame comes to: the answer of the filter it puts in force, or "refused: " and why.
std::string outcome(std::string_view frame, const FilterBounds& bounds) {
  // The "refused: " prefix keeps the two results apart: an answer is a JSON object and starts with
  // a brace, so an error can't pass for an accepted filter.
  const auto filter = parse_filter(frame, bounds);
  return filter ? filter->answer() : "refused: " + filter.error();
}

// Three collections and two DIDs are enough to reach each bound exactly and to pass it by one
// entry. With sync_events off, "sync" must be refused and must be missing from the default kinds.
constexpr FilterBounds kSmall{.max_collections = 3, .max_dids = 2, .sync_events = false};

// A field that is left out and an empty list differ: without "collections" the answer says null,
// for no restriction, while [] gives 0. Left-out kinds come back as the full list and an empty one
// as []. Kinds are answered in a fixed order, so ["identity","commit"] returns as commit,
// identity. Repeats count once: "a.b.c", "a.b.*", "a.b.c" makes 2, because a prefix is an entry of
// its own beside the NSID.
TEST(ParseFilter, TakesEachFieldAndCountsDistinctEntries) {
  const struct {
    const char* name;
    std::string frame;
    std::string answer;
  } cases[] = {
      {"nothing restricted", "{}",
       R"({"kind":"filter","collections":null,"dids":null,"kinds":["commit","identity","account"]})"},
      {"every field",
       R"({"collections":["app.bsky.feed.post","app.bsky.graph.*"],"dids":["did:plc:abc"],)"
       R"("kinds":["identity","commit"]})",
       R"({"kind":"filter","collections":2,"dids":1,"kinds":["commit","identity"]})"},
      {"repeats counted once",
       R"({"collections":["a.b.c","a.b.*","a.b.c"],"dids":["did:web:x","did:web:x"],)"
       R"("kinds":["account","account"]})",
       R"({"kind":"filter","collections":2,"dids":1,"kinds":["account"]})"},
      {"empty lists", R"({"collections":[],"dids":[],"kinds":[]})",
       R"({"kind":"filter","collections":0,"dids":0,"kinds":[]})"},
      {"white space and escapes", " {\n\"\\u006binds\" : [ \"\\u0063ommit\" ] }\t",
       R"({"kind":"filter","collections":null,"dids":null,"kinds":["commit"]})"},
      {"bounds reached, not passed",
       R"({"collections":["a.b.c","a.b.d","a.*"],"dids":["did:web:a","did:web:b"]})",
       R"({"kind":"filter","collections":3,"dids":2,"kinds":["commit","identity","account"]})"},
      {"an NSID and a prefix of the same text",
       R"({"collections":["app.bsky.feed","app.bsky.feed.*"]})",
       R"({"kind":"filter","collections":2,"dids":null,"kinds":["commit","identity","account"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EQ lets the loop go on after a failure, so one run reports each case that is wrong.
    EXPECT_EQ(outcome(c.frame, kSmall), c.answer);
  }
}

// The table also fixes which fault is reported when a frame has several. Bad UTF-8 and broken JSON
// are refused for the frame as a whole, without a field name. After that the first fault in text
// order wins, so a bad kind is named before a bad DID that follows it. Within a list the bound
// comes before the content: ["x","y","z"] under a bound of 2 is refused for its length, though
// none of its entries is a DID.
TEST(ParseFilter, RefusesWithTheFieldAndTheEntryAtFault) {
  // Longer than the 64 bytes of an entry that an error quotes, so the message must hold 64 of
  // these characters followed by "...". The case after it puts a two-byte character at bytes 64
  // and 65; cutting at 64 would split it, so only the 63 bytes before it are quoted.
  const std::string long_entry(100, 'x');
  const struct {
    const char* name;
    std::string frame;
    // Holds the text without the "refused: " prefix, which is added at the comparison. Entry
    // numbers in it count from 0, so dids[1] is the second entry. The bound counts entries as
    // written, before repeats are merged: the same DID three times is refused under a bound of 2.
    std::string error;
  } cases[] = {
      {"empty", "", "filter is not a well-formed JSON object"},
      {"cut short", R"({"kinds":["commit")", "filter is not a well-formed JSON object"},
      {"an array", R"(["commit"])", "filter is not a well-formed JSON object"},
      {"a string", R"("kinds")", "filter is not a well-formed JSON object"},
      {"two objects", "{}{}", "filter is not a well-formed JSON object"},
      {"trailing comma", R"({"kinds":["commit"],})", "filter is not a well-formed JSON object"},
      {"raw control byte in a string", "{\"kinds\":[\"com\x01mit\"]}",
       "filter is not a well-formed JSON object"},
      {"bad key escape", R"({"\x":[]})", "filter is not a well-formed JSON object"},
      {"not UTF-8", "{\"kinds\":[\"\xc3\x28\"]}", "filter is not valid UTF-8"},
      {"overlong UTF-8", "{\"kinds\":[\"\xc0\xaf\"]}", "filter is not valid UTF-8"},
      {"unknown field", R"({"kinds":["commit"],"wanted_collections":[]})",
       R"(unknown field "wanted_collections"; expected collections, dids or kinds)"},
      {"unknown field, quoted safely", "{\"a\\nb\":1}",
       R"(unknown field "a\nb"; expected collections, dids or kinds)"},
      {"field twice", R"({"dids":[],"dids":[]})", R"(field "dids" given twice)"},
      {"field twice through an escape", R"({"kinds":[],"\u006binds":[]})",
       R"(field "kinds" given twice)"},
      {"not a list", R"({"collections":"app.bsky.feed.post"})",
       "collections: expected a list of strings"},
      {"an object for a list", R"({"kinds":{"commit":true}})", "kinds: expected a list of strings"},
      {"a number in the list", R"({"dids":["did:web:a",7]})", "dids[1]: expected a string"},
      {"null in the list", R"({"kinds":[null]})", "kinds[0]: expected a string"},
      {"a lone surrogate", R"({"kinds":["\udc00"]})",
       "kinds[0]: a string whose escapes make no UTF-8 text"},
      {"not an NSID", R"({"collections":["app.bsky.feed.post","post"]})",
       R"(collections[1]: "post" is not an NSID or an NSID prefix ending in ".*")"},
      {"a star inside", R"({"collections":["app.*.post"]})",
       R"(collections[0]: "app.*.post" is not an NSID or an NSID prefix ending in ".*")"},
      {"a bare star", R"({"collections":["*"]})",
       R"(collections[0]: "*" is not an NSID or an NSID prefix ending in ".*")"},
      {"a prefix without its star", R"({"collections":["app.bsky."]})",
       R"(collections[0]: "app.bsky." is not an NSID or an NSID prefix ending in ".*")"},
      {"a string prefix", R"({"collections":["app.bs*"]})",
       R"(collections[0]: "app.bs*" is not an NSID or an NSID prefix ending in ".*")"},
      {"an empty entry", R"({"collections":[""]})",
       R"(collections[0]: "" is not an NSID or an NSID prefix ending in ".*")"},
      {"not a DID", R"({"dids":["did:web:a","alice.bsky.social"]})",
       R"(dids[1]: "alice.bsky.social" is not a valid DID)"},
      {"a long entry, cut", R"({"dids":[")" + long_entry + R"("]})",
       R"(dids[0]: ")" + std::string(64, 'x') + R"("... is not a valid DID)"},
      {"cut before a character's middle",
       "{\"dids\":[\"" + std::string(63, 'x') + "\xc3\xa9x" + std::string(10, 'x') + "\"]}",
       R"(dids[0]: ")" + std::string(63, 'x') + R"("... is not a valid DID)"},
      {"unknown kind", R"({"kinds":["commit","Commit"]})",
       R"(kinds[1]: unknown kind "Commit"; expected commit, identity, account)"},
      {"sync where it is off", R"({"kinds":["sync"]})",
       R"(kinds[0]: "sync" events are not turned on in this service (emit_sync_events))"},
      {"too many collections", R"({"collections":["a.b.c","a.b.d","a.b.e","a.b.f"]})",
       "collections: more than 3 entries (filter_max_collections)"},
      {"too many, though repeats", R"({"dids":["did:web:a","did:web:a","did:web:a"]})",
       "dids: more than 2 entries (filter_max_dids)"},
      {"the count comes before the entries", R"({"dids":["x","y","z"]})",
       "dids: more than 2 entries (filter_max_dids)"},
      {"the first fault in the text wins", R"({"kinds":["x"],"dids":["y"]})",
       R"(kinds[0]: unknown kind "x"; expected commit, identity, account)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message is compared, including the name of the setting behind a bound, so
    // rewording an error means changing this table too.
    EXPECT_EQ(outcome(c.frame, kSmall), "refused: " + c.error);
  }
}

TEST(ParseFilter, SyncIsAKindWhereTheServiceMakesSyncEvents) {
  // Only the sync switch is set here; the two bounds keep the defaults that FilterBounds gives
  // them.
  const FilterBounds with_sync{.sync_events = true};
  // The same frame is refused under kSmall, so the switch alone decides whether it is accepted.
  EXPECT_EQ(outcome(R"({"kinds":["sync"]})", with_sync),
            R"({"kind":"filter","collections":null,"dids":null,"kinds":["sync"]})");
  // An empty filter takes in sync as well once the service makes such events, and it stands last
  // in the list.
  EXPECT_EQ(outcome("{}", with_sync), R"({"kind":"filter","collections":null,"dids":null,)"
                                      R"("kinds":["commit","identity","account","sync"]})");
  // The kinds named in the error follow the switch too, so a client is told about sync only where
  // it can ask for it.
  EXPECT_EQ(
      outcome(R"({"kinds":["follow"]})", with_sync),
      R"(refused: kinds[0]: unknown kind "follow"; expected commit, identity, account or sync)");
}

// Error texts quote what the client sent, so they can hold quotes and backslashes. Those must be
// escaped again here, or the answer would stop being a single JSON object: the one backslash in
// the text becomes two.
TEST(RefusalAnswer, IsOneJsonObjectWhateverTheText) {
  EXPECT_EQ(refusal_answer("dids[0]: \"a\\b\" is not a valid DID"),
            R"({"kind":"error","error":"dids[0]: \"a\\b\" is not a valid DID"})");
}

}  // namespace
}  // namespace quillmere
