/*
 * Checks the route of an event, meaning where its DID and collection stand in the encoded JSON,
 * and the filters that decide from the event's kind and route whether a subscriber gets it. Events
 * are encoded by append_event, located by find_route and joined by OutgoingEvent::make; filters
 * are parsed from JSON frames by parse_filter. A name the encoder had to escape leaves its part of
 * the route empty, and the filter tests build on that.
 */
#include "outputs/socket/subscriber_filter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "outputs/socket/filter_frame.hpp"

namespace quillmere {
namespace {

// The filter frames below spell out both DIDs in full, so a change here has to be made there too.
constexpr std::string_view kAlice = "did:plc:4hsgvyomolaafiwiicwls4ly";
constexpr std::string_view kBob = "did:plc:h6qjlwuzijz7hu7ynpjrgezf";

// An event as the publisher makes it: encoded once, its route found in its JSON.
std::shared_ptr<const OutgoingEvent> outgoing(const Event& event) {
  std::string json;
  append_event(json, event);
  // Both arguments read json and their order of evaluation is unspecified, so moving json into the
  // first could leave find_route an emptied string.
  return OutgoingEvent::make(json, find_route(json, event));
}

Event commit(std::string_view did, std::string_view collection, std::string_view rev = "3k") {
  return Event{.did = did,
               .kind = EventKind::Commit,
               .commit = CommitInfo{.rev = rev, .collection = collection, .rkey = "r"}};
}

Event identity(std::string_view did) {
  return Event{.did = did, .kind = EventKind::Identity, .identity = IdentityInfo{.did = did}};
}

Event account(std::string_view did) {
  return Event{.did = did, .kind = EventKind::Account, .account = AccountInfo{.did = did}};
}

Event sync(std::string_view did) {
  return Event{.did = did, .kind = EventKind::Sync, .sync = SyncInfo{.did = did}};
}

// The rev case carries text that looks like a collection member, with quotes that the encoder
// escapes inside the string. It must not be taken for the real member, so the answer stays a.b.c.
TEST(FindRoute, PlacesTheDidAndTheCollectionUnescapedOnly) {
  const struct {
    const char* name;
    Event event;
    std::string did;
    std::string collection;
  } cases[] = {
      {"commit", commit(kAlice, "app.bsky.feed.post"), std::string(kAlice), "app.bsky.feed.post"},
      {"identity", identity(kBob), std::string(kBob), ""},
      {"a rev that names the member", commit(kAlice, "a.b.c", R"(,"collection":"x.y.z)"),
       std::string(kAlice), "a.b.c"},
      {"a DID the encoder escapes", commit("did:web:a\"b", "a.b.c"), "", "a.b.c"},
      {"a collection the encoder escapes", commit(kAlice, "a.b\\c"), std::string(kAlice), ""},
      {"empty DID", identity(""), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = outgoing(c.event);
    EXPECT_EQ(event->kind(), c.event.kind);
    EXPECT_EQ(event->did(), c.did);
    EXPECT_EQ(event->collection(), c.collection);
  }
}

// A missing list restricts nothing, while an empty one refuses whatever it applies to. Events 4 to
// 6 have no collection, so a collection list does not drop them: even [] gives 456. The prefix
// app.bsky.graph.* takes event 2 but not 3, because graphical goes on where the dot should be. In
// the last case kinds and DID leave 1, 3 and 5, and the collection prefix then drops 3.
TEST(SubscriberFilter, MatchesKindsDidsAndCollections) {
  const FilterBounds bounds{.sync_events = true};
  const std::vector<std::shared_ptr<const OutgoingEvent>> events = {
      outgoing(commit(kAlice, "app.bsky.feed.post")),                 // 0
      outgoing(commit(kBob, "app.bsky.feed.like")),                   // 1
      outgoing(commit(kAlice, "app.bsky.graph.follow")),              // 2
      outgoing(commit(kBob, "app.bsky.graphical.x")),                 // 3
      outgoing(identity(kAlice)),                                     // 4
      outgoing(account(kBob)),                                        // 5
      outgoing(sync(kAlice)),                                         // 6
      outgoing(commit("did:web:example.com", "com.example.record")),  // 7
      outgoing(commit("did:web:a\"b", "com.example.record")),         // 8: DID escaped
  };
  const struct {
    const char* name;
    std::string frame;
    std::string matched;  // indexes of the events let through
  } cases[] = {
      {"nothing restricted", "{}", "012345678"},
      {"one collection", R"({"collections":["app.bsky.feed.post"]})", "0456"},
      {"a prefix ends at a dot", R"({"collections":["app.bsky.graph.*"]})", "2456"},
      {"a short prefix", R"({"collections":["app.*"]})", "0123456"},
      {"a prefix is not the NSID itself", R"({"collections":["app.bsky.feed.post.*"]})", "456"},
      {"prefixes and names together",
       R"({"collections":["com.example.*","app.bsky.feed.like","app.bsky.graphical.*"]})",
       "1345678"},
      {"no collection at all", R"({"collections":[]})", "456"},
      {"kinds", R"({"kinds":["identity","sync"]})", "46"},
      {"no kind at all", R"({"kinds":[]})", ""},
      {"DIDs, of every kind", R"({"dids":["did:plc:4hsgvyomolaafiwiicwls4ly"]})", "0246"},
      {"a DID of another method", R"({"dids":["did:web:example.com"]})", "7"},
      {"an escaped DID matches no entry", R"({"dids":["did:web:a"]})", ""},
      {"no DID at all", R"({"dids":[]})", ""},
      {"all three",
       R"({"kinds":["commit","account"],"dids":["did:plc:h6qjlwuzijz7hu7ynpjrgezf"],)"
       R"("collections":["app.bsky.feed.*"]})",
       "15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filter = parse_filter(c.frame, bounds);
    ASSERT_TRUE(filter) << filter.error();
    std::string matched;
    for (std::size_t i = 0; i < events.size(); ++i) {
      // Writes the index as one digit, which works for at most ten events; index 10 would come out
      // as a colon.
      if (filter->matches(*events[i])) matched += static_cast<char>('0' + i);
    }
    EXPECT_EQ(matched, c.matched);
  }
}

TEST(SubscriberFilter, MemoryFollowsWhatItHolds) {
  const auto small = parse_filter(R"({"kinds":["commit"]})", {});
  std::string frame = R"({"dids":[)";
  for (int i = 0; i < 10000; ++i) {
    if (i) frame += ',';
    frame += "\"did:web:host" + std::to_string(i) + ".example\"";
  }
  frame += "]}";
  const auto large = parse_filter(frame, {});
  ASSERT_TRUE(small && large);
  EXPECT_LT(small->memory_bytes(), 1024u);
  // Text of other methods is held once, with 8 bytes of place and 2 of bucket per DID.
  EXPECT_GT(large->memory_bytes(), 10000u * 20);
  // These DIDs average about 24 characters, so with 10 bytes of bookkeeping each costs about 34. A
  // second copy of the text would bring that to about 58, over the limit.
  EXPECT_LT(large->memory_bytes(), 10000u * 40);
}

}  // namespace
}  // namespace quillmere
