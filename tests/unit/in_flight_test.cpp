#include "outputs/nats/in_flight.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {
namespace {

// A frame of `messages` published events, numbered 0 to messages - 1, each `bytes` of JSON.
void add(InFlight& t, std::int64_t seq, std::uint32_t messages, std::size_t bytes = 10) {
  t.add_frame(seq);
  for (std::uint32_t i = 0; i < messages; ++i) {
    t.add_message(i, std::make_shared<const std::string>("quillmere.identity"),
                  OutgoingEvent::make(std::string(bytes, 'x')));
  }
  t.end_frame();
}

std::vector<std::pair<std::int64_t, std::uint32_t>> next_in_round(InFlight& t, std::uint32_t round,
                                                                  std::size_t limit = 100) {
  InFlight::Batch batch;
  t.next_in_round(round, limit, batch);
  std::vector<std::pair<std::int64_t, std::uint32_t>> out;
  for (const auto& [seq, m] : batch) out.emplace_back(seq, m->index);
  return out;
}

TEST(InFlight, TheCursorWaitsForEveryEarlierFrame) {
  InFlight t;
  EXPECT_EQ(t.durable_seq(), std::nullopt);
  add(t, 10, 2);
  add(t, 11, 0);  // every event filtered out: waits for frame 10 all the same
  add(t, 12, 1);
  EXPECT_EQ(t.unstored(), 3u);
  EXPECT_EQ(t.unstored_bytes(), 30u);

  EXPECT_TRUE(t.store(12, 0));  // the newest first
  EXPECT_EQ(t.durable_seq(), std::nullopt);
  EXPECT_TRUE(t.store(10, 1));
  EXPECT_FALSE(t.store(10, 1));  // repeated: still one message of frame 10 to come
  EXPECT_EQ(t.durable_seq(), std::nullopt);
  EXPECT_EQ(t.unstored(), 1u);
  EXPECT_TRUE(t.store(10, 0));
  EXPECT_EQ(t.durable_seq(), 12);
  EXPECT_EQ(t.unstored(), 0u);
  EXPECT_EQ(t.unstored_bytes(), 0u);

  // A frame with nothing to publish, and nothing before it, is stored at once.
  add(t, 13, 0);
  EXPECT_EQ(t.durable_seq(), 13);
}

TEST(InFlight, StoringUnknownMessagesChangesNothing) {
  InFlight t;
  add(t, 5, 1);
  add(t, 7, 2);
  const std::vector<std::pair<std::int64_t, std::uint32_t>> strays = {
      {4, 0}, {6, 0}, {8, 0}, {5, 1}, {7, 2}, {7, 4'000'000'000u}};
  for (const auto& [seq, index] : strays) EXPECT_FALSE(t.store(seq, index));
  EXPECT_EQ(t.durable_seq(), std::nullopt);
  EXPECT_EQ(t.unstored(), 3u);
  EXPECT_TRUE(t.store(5, 0));
  EXPECT_EQ(t.durable_seq(), 5);
  EXPECT_FALSE(t.store(5, 0));  // frame 5 is gone: ignored
  EXPECT_EQ(t.unstored(), 2u);
}

// What is published again after a failure: every message not stored and not yet out in this
// round, in the relay's order, a batch at a time.
TEST(InFlight, ARoundTakesWhatWaitsInRelayOrder) {
  InFlight t;
  add(t, 1, 2);
  add(t, 2, 3);
  add(t, 3, 1);
  t.store(2, 1);
  t.store(1, 0);
  using Ids = std::vector<std::pair<std::int64_t, std::uint32_t>>;
  EXPECT_EQ(next_in_round(t, 1), (Ids{{1, 1}, {2, 0}, {2, 2}, {3, 0}}));
  EXPECT_EQ(next_in_round(t, 1, 2), (Ids{{1, 1}, {2, 0}}));
  InFlight::Batch batch;
  t.next_in_round(1, 2, batch);
  for (const auto& [seq, m] : batch) m->round = 1;
  EXPECT_EQ(next_in_round(t, 1), (Ids{{2, 2}, {3, 0}}));
  // Frames stored and gone, and frames added since, move the round's place as they should.
  t.store(1, 1);
  t.store(2, 0);
  add(t, 4, 2);
  EXPECT_EQ(next_in_round(t, 1), (Ids{{2, 2}, {3, 0}, {4, 0}, {4, 1}}));
  t.next_in_round(1, 3, batch);
  for (const auto& [seq, m] : batch) m->round = 1;
  EXPECT_EQ(next_in_round(t, 1), (Ids{{4, 1}}));
  // A new round starts again from the oldest message that is not stored.
  EXPECT_EQ(next_in_round(t, 2), (Ids{{2, 2}, {3, 0}, {4, 0}, {4, 1}}));
}

// A stub in the place of a refused event is held, and counted, at its own size.
TEST(InFlight, AStubTakesTheEventsPlace) {
  InFlight t;
  add(t, 1, 2, 1000);
  InFlight::Message* m = t.waiting(1, 1);
  ASSERT_NE(m, nullptr);
  t.replace(*m, std::make_shared<const std::string>("quillmere.rejected"),
            OutgoingEvent::make("{}"));
  EXPECT_TRUE(m->stub);
  EXPECT_EQ(*m->subject, "quillmere.rejected");
  EXPECT_EQ(t.unstored_bytes(), 1002u);
  EXPECT_TRUE(t.store(1, 1));
  EXPECT_TRUE(t.store(1, 0));
  EXPECT_EQ(t.unstored_bytes(), 0u);
  EXPECT_EQ(t.durable_seq(), 1);
}

// A relay that starts over repeats seqs while the earlier frames are still in flight; every
// acknowledgement must still count once, or the output waits for ever at its bound.
TEST(InFlight, ARepeatedSeqInFlightIsTrackedTwice) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::uint32_t>> acks;
    std::vector<std::optional<std::int64_t>> cursor_after_each;
  };
  // Published in this order: frame 8 (2 messages), 9 (1), then 8 again (2), and 3 (1).
  const std::vector<Case> cases = {
      {"in publish order",
       {{8, 0}, {8, 1}, {9, 0}, {8, 0}, {8, 1}, {3, 0}},
       {std::nullopt, 8, 9, 9, 8, 3}},
      {"the newest first",
       {{3, 0}, {8, 1}, {8, 1}, {8, 0}, {9, 0}, {8, 0}},
       {std::nullopt, std::nullopt, std::nullopt, 8, 9, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InFlight t;
    add(t, 8, 2);
    add(t, 9, 1);
    add(t, 8, 2);
    add(t, 3, 1);
    EXPECT_EQ(t.unstored(), 6u);
    for (std::size_t i = 0; i < c.acks.size(); ++i) {
      EXPECT_TRUE(t.store(c.acks[i].first, c.acks[i].second)) << "ack " << i;
      EXPECT_EQ(t.durable_seq(), c.cursor_after_each[i]) << "after ack " << i;
    }
    EXPECT_EQ(t.unstored(), 0u);
    EXPECT_FALSE(t.store(8, 0));  // nothing of seq 8 is waiting any more

    // Back in order once everything is stored.
    add(t, 4, 1);
    t.store(4, 0);
    EXPECT_EQ(t.durable_seq(), 4);
  }
}

}  // namespace
}  // namespace quillmere
