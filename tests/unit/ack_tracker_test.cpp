#include "outputs/nats/ack_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere {
namespace {

TEST(AckTracker, TheCursorWaitsForEveryEarlierFrame) {
  AckTracker t;
  EXPECT_EQ(t.acknowledged_seq(), std::nullopt);
  t.add_frame(10, 2);
  t.add_frame(11, 0);  // every event filtered out: waits for frame 10 all the same
  t.add_frame(12, 1);
  EXPECT_EQ(t.unacknowledged(), 3u);

  t.acknowledge(12, 0);  // the newest first
  EXPECT_EQ(t.acknowledged_seq(), std::nullopt);
  t.acknowledge(10, 1);
  EXPECT_EQ(t.acknowledged_seq(), std::nullopt);
  t.acknowledge(10, 1);  // repeated: still one message of frame 10 to come
  EXPECT_EQ(t.acknowledged_seq(), std::nullopt);
  EXPECT_EQ(t.unacknowledged(), 1u);
  t.acknowledge(10, 0);
  EXPECT_EQ(t.acknowledged_seq(), 12);
  EXPECT_EQ(t.unacknowledged(), 0u);

  // A frame with nothing to publish, and nothing before it, is stored at once.
  t.add_frame(13, 0);
  EXPECT_EQ(t.acknowledged_seq(), 13);
}

TEST(AckTracker, AcknowledgementsOfUnknownMessagesChangeNothing) {
  AckTracker t;
  t.add_frame(5, 1);
  t.add_frame(7, 2);
  const std::vector<std::pair<std::int64_t, std::uint32_t>> strays = {
      {4, 0}, {6, 0}, {8, 0}, {5, 1}, {7, 2}, {7, 4'000'000'000u}};
  for (const auto& [seq, index] : strays) t.acknowledge(seq, index);
  EXPECT_EQ(t.acknowledged_seq(), std::nullopt);
  EXPECT_EQ(t.unacknowledged(), 3u);
  t.acknowledge(5, 0);
  EXPECT_EQ(t.acknowledged_seq(), 5);
  t.acknowledge(5, 0);  // frame 5 is gone: ignored
  EXPECT_EQ(t.unacknowledged(), 2u);
}

TEST(AckTracker, ForgettingTheFramesInFlightKeepsTheCursor) {
  AckTracker t;
  t.add_frame(1, 1);
  t.add_frame(2, 3);
  t.acknowledge(1, 0);
  t.acknowledge(2, 0);
  t.forget_in_flight();
  EXPECT_EQ(t.acknowledged_seq(), 1);
  EXPECT_EQ(t.unacknowledged(), 0u);
  t.acknowledge(2, 1);  // late, for a frame given up on
  EXPECT_EQ(t.acknowledged_seq(), 1);

  // The upstream resumes after 1: frame 2 comes again and is tracked afresh.
  t.add_frame(2, 3);
  for (std::uint32_t i = 0; i < 3; ++i) t.acknowledge(2, i);
  EXPECT_EQ(t.acknowledged_seq(), 2);
}

// A relay that starts over repeats seqs while the earlier frames are still in flight; every
// acknowledgement must still count once, or the output waits for ever at its bound.
TEST(AckTracker, ARepeatedSeqInFlightIsTrackedTwice) {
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
    AckTracker t;
    t.add_frame(8, 2);
    t.add_frame(9, 1);
    t.add_frame(8, 2);
    t.add_frame(3, 1);
    EXPECT_EQ(t.unacknowledged(), 6u);
    for (std::size_t i = 0; i < c.acks.size(); ++i) {
      t.acknowledge(c.acks[i].first, c.acks[i].second);
      EXPECT_EQ(t.acknowledged_seq(), c.cursor_after_each[i]) << "after ack " << i;
    }
    EXPECT_EQ(t.unacknowledged(), 0u);
    EXPECT_EQ(t.acknowledgements(), 6u);
    t.acknowledge(8, 0);  // nothing of seq 8 is waiting any more
    EXPECT_EQ(t.acknowledgements(), 6u);

    // Back in order once everything is stored.
    t.add_frame(4, 1);
    t.acknowledge(4, 0);
    EXPECT_EQ(t.acknowledged_seq(), 4);
  }
}

// Frames are added on one thread and acknowledged, out of order, on another, as the NATS client
// does; the cursor another thread reads never goes back and ends on the last frame.
TEST(AckTracker, AcknowledgementsFromAnotherThread) {
  constexpr std::int64_t kFrames = 20'000;
  constexpr std::uint32_t kPerFrame = 3;
  AckTracker t;
  std::vector<std::pair<std::int64_t, std::uint32_t>> published;
  std::atomic<std::size_t> ready{0};
  const std::size_t total = static_cast<std::size_t>(kFrames) * kPerFrame;
  published.reserve(total);  // never reallocated while the other thread reads it

  std::thread publisher([&] {
    for (std::int64_t seq = 1; seq <= kFrames; ++seq) {
      t.add_frame(seq, kPerFrame);
      for (std::uint32_t i = 0; i < kPerFrame; ++i) published.emplace_back(seq, i);
      ready.store(published.size(), std::memory_order_release);
    }
  });
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    std::int64_t last = 0;
    while (!done.load()) {
      const std::int64_t now = t.acknowledged_seq().value_or(0);
      EXPECT_GE(now, last);
      last = now;
    }
  });
  std::mt19937 random(7);
  std::size_t taken = 0;
  while (taken < total) {
    const std::size_t available = ready.load(std::memory_order_acquire);
    if (available == taken) {
      std::this_thread::yield();
      continue;
    }
    // Acknowledge what is there in a shuffled order, as replies from several servers would come.
    std::vector<std::pair<std::int64_t, std::uint32_t>> batch(
        published.begin() + static_cast<std::ptrdiff_t>(taken),
        published.begin() + static_cast<std::ptrdiff_t>(available));
    std::shuffle(batch.begin(), batch.end(), random);
    for (const auto& [seq, index] : batch) t.acknowledge(seq, index);
    taken = available;
  }
  publisher.join();
  done = true;
  watcher.join();
  EXPECT_EQ(t.acknowledged_seq(), kFrames);
  EXPECT_EQ(t.unacknowledged(), 0u);
}

}  // namespace
}  // namespace quillmere
