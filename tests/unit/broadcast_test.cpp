#include "outputs/socket/broadcast.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using quillmere::broadcast::channel;
using quillmere::broadcast::Receiver;
using quillmere::broadcast::RecvError;
using quillmere::broadcast::Sender;
using Kind = RecvError::Kind;

Sender<int> make_sender(std::size_t capacity) {
  auto sender = channel<int>(capacity);
  EXPECT_TRUE(sender.has_value());
  return std::move(*sender);
}

// What a receiver yields, written out: a number for a value, "lag N", "empty" or "closed".
std::string describe(const quillmere::broadcast::RecvResult<int>& r) {
  if (r) return std::to_string(**r);
  switch (r.error().kind) {
    case Kind::Empty:
      return "empty";
    case Kind::Lagged:
      return "lag " + std::to_string(r.error().missed);
    case Kind::Closed:
      return "closed";
  }
  return "?";
}

// Receives until the receiver runs dry.
std::vector<std::string> drain(Receiver<int>& rx) {
  std::vector<std::string> out;
  for (;;) {
    const auto r = rx.try_recv_for_test();
    out.push_back(describe(r));
    if (!r && r.error().kind != Kind::Lagged) return out;
  }
}

std::string describe_id(const auto& r) { return r ? std::to_string((*r)->id) : "none"; }

void send_range(const Sender<int>& tx, int first, int last) {
  for (int i = first; i <= last; ++i) tx.send_for_test(i);
}

TEST(BroadcastChannel, RoundsCapacityUpToAPowerOfTwo) {
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  const struct {
    std::size_t requested;
    std::size_t capacity;
  } cases[] = {{1, 1}, {2, 2}, {3, 4}, {10000, 16384}, {16384, 16384}, {max / 2, max / 2 + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(quillmere::broadcast::ring_capacity(c.requested).value(), c.capacity);
  }
  EXPECT_EQ(make_sender(10000).capacity(), 16384u);
}

TEST(BroadcastChannel, RefusesUnusableCapacities) {
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  const struct {
    std::size_t requested;
    std::string error;
  } cases[] = {
      {0, "broadcast channel capacity must be at least 1"},
      {max / 2 + 1, "broadcast channel capacity must not exceed half the machine-word range"},
      {max, "broadcast channel capacity must not exceed half the machine-word range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const auto sender = channel<int>(c.requested);
    ASSERT_FALSE(sender.has_value());
    EXPECT_EQ(sender.error().message(), c.error);
  }
}

// Values received until the receiver runs dry, as a run "first..last" when they come in order.
std::string received_run(Receiver<int>& rx) {
  std::vector<std::string> got = drain(rx);
  got.pop_back();  // "empty"
  if (got.empty()) return "none";
  for (std::size_t i = 1; i < got.size(); ++i) {
    if (std::stoi(got[i]) != std::stoi(got[i - 1]) + 1) return "out of order at " + got[i];
  }
  return got.front() + ".." + got.back();
}

TEST(BroadcastChannel, AllocatesSlotsOnlyForTheValuesHeld) {
  // Slots for half the machine-word range could never be allocated at once.
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  for (const std::size_t capacity : {max / 2, std::size_t{1} << 27}) {
    SCOPED_TRACE(capacity);
    const Sender<int> tx = make_sender(capacity);
    EXPECT_EQ(tx.capacity(), std::bit_ceil(capacity));
    Receiver<int> ahead = tx.subscribe();
    Receiver<int> behind = tx.subscribe();
    send_range(tx, 1, 1000);
    EXPECT_EQ(received_run(ahead), "1..1000");
    for (int i = 1; i <= 600; ++i)
      ASSERT_EQ(describe(behind.try_recv_for_test()), std::to_string(i));
    // The values held now wrap around the first slots when the ring has to grow to hold more.
    send_range(tx, 1001, 5000);
    EXPECT_EQ(tx.values_held(), 4400u);
    EXPECT_EQ(received_run(ahead), "1001..5000");
    EXPECT_EQ(received_run(behind), "601..5000");
    EXPECT_EQ(tx.values_held(), 0u);
  }
}

TEST(BroadcastChannel, DeliversEveryValueInOrderToEveryReceiver) {
  const Sender<int> tx = make_sender(4);
  Receiver<int> a = tx.subscribe();
  send_range(tx, 1, 2);
  Receiver<int> b = tx.subscribe();  // sees only what is sent after it subscribed
  send_range(tx, 3, 4);
  EXPECT_EQ(drain(a), (std::vector<std::string>{"1", "2", "3", "4", "empty"}));
  EXPECT_EQ(drain(b), (std::vector<std::string>{"3", "4", "empty"}));
}

TEST(BroadcastChannel, ReceiversShareOneImmutableValue) {
  const Sender<int> tx = make_sender(2);
  Receiver<int> a = tx.subscribe();
  Receiver<int> b = tx.subscribe();
  tx.send_for_test(7);
  EXPECT_EQ(a.try_recv_for_test().value().get(), b.try_recv_for_test().value().get());
}

TEST(BroadcastChannel, DropsValuesWhileNoReceiverExists) {
  const Sender<int> tx = make_sender(4);
  EXPECT_FALSE(tx.send_for_test(1));
  {
    Receiver<int> gone = tx.subscribe();
    EXPECT_TRUE(tx.send_for_test(2));
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send_for_test(3));
  Receiver<int> rx = tx.subscribe();
  EXPECT_TRUE(tx.send_for_test(4));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"4", "empty"}));
}

TEST(BroadcastChannel, TellsALaggingReceiverExactlyHowManyItMissed) {
  const struct {
    const char* name;
    int sent;
    std::vector<std::string> received;
  } cases[] = {
      {"full ring, no loss", 4, {"1", "2", "3", "4", "empty"}},
      {"one over", 5, {"lag 1", "2", "3", "4", "5", "empty"}},
      {"many over", 11, {"lag 7", "8", "9", "10", "11", "empty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sender<int> tx = make_sender(3);  // rounded up to 4
    Receiver<int> rx = tx.subscribe();
    send_range(tx, 1, c.sent);
    EXPECT_EQ(drain(rx), c.received);
  }
}

TEST(BroadcastChannel, LagIsCountedFromTheReceiversOwnPosition) {
  const Sender<int> tx = make_sender(4);
  Receiver<int> rx = tx.subscribe();
  send_range(tx, 1, 2);
  EXPECT_EQ(describe(rx.try_recv_for_test()), "1");
  send_range(tx, 3, 8);  // rx is at 2; the ring now holds 5..8
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"lag 3", "5", "6", "7", "8", "empty"}));
}

// A receiver's interest decides what counts as missed, for the channel's count and for the
// receiver's notice; it still takes every value, and filters them itself.
TEST(BroadcastChannel, OnlyValuesAReceiverWantsCountAsMissed) {
  const auto interest = [](auto wants) {
    return std::make_shared<const quillmere::broadcast::Interest<int>>(wants);
  };
  const struct {
    const char* name;
    std::shared_ptr<const quillmere::broadcast::Interest<int>> wants;
    std::uint64_t missed;  // of values 1..7, released unread
    std::size_t pending;   // of 8..11, held
    std::vector<std::string> received;
  } cases[] = {
      {"every value", nullptr, 7, 4, {"lag 7", "8", "9", "10", "11", "empty"}},
      {"even ones", interest([](int v) { return v % 2 == 0; }), 3, 2,
       {"lag 3", "8", "9", "10", "11", "empty"}},
      {"none: no notice at all", interest([](int) { return false; }), 0, 0,
       {"8", "9", "10", "11", "empty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t missed = 0;
    auto tx = channel<int>(4, {.on_missed = [&missed](std::uint64_t n) { missed += n; }});
    ASSERT_TRUE(tx.has_value());
    Receiver<int> rx = tx->subscribe();
    rx.set_interest(c.wants);
    send_range(*tx, 1, 11);
    EXPECT_EQ(missed, c.missed);
    EXPECT_EQ(rx.pending(), c.pending);
    EXPECT_EQ(drain(rx), c.received);
  }
}

TEST(BroadcastChannel, AnInterestCountsFromTheReceiversPositionWhenItIsSet) {
  std::uint64_t missed = 0;
  auto tx = channel<int>(4, {.on_missed = [&missed](std::uint64_t n) { missed += n; }}).value();
  Receiver<int> rx = tx.subscribe();
  Receiver<int> other = tx.subscribe();
  send_range(tx, 1, 4);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "2", "3", "4", "empty"}));
  rx.set_interest(std::make_shared<const quillmere::broadcast::Interest<int>>(
      [](int v) { return v % 2 == 1; }));
  send_range(tx, 5, 12);  // 1..8 released: `other` read none, `rx` none of 5..8
  EXPECT_EQ(missed, 8u + 2u);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"lag 2", "9", "10", "11", "12", "empty"}));
  EXPECT_EQ(drain(other).front(), "lag 8");
  // A receiver that leaves takes its interest and its count with it: its slot starts afresh.
  { [[maybe_unused]] Receiver<int> gone = std::move(rx); }
  Receiver<int> next = tx.subscribe();
  send_range(tx, 13, 20);
  EXPECT_EQ(drain(next).front(), "lag 4");
}

// A value that says how many bytes it keeps alive.
struct Blob {
  int id;
  std::size_t size;
  std::size_t held_bytes() const { return size; }
};

TEST(BroadcastChannel, ByteBoundReleasesTheOldestEarlyAndCountsEachLossOnce) {
  const struct {
    const char* name;
    std::size_t max_bytes;
    std::vector<std::size_t> sizes;  // of values 1, 2, ...
    std::vector<std::string> received;
    std::uint64_t missed;  // (value, receiver) pairs released unread; two receivers read late
  } cases[] = {
      {"within the bound", 12, {4, 4, 4}, {"1", "2", "3"}, 0},
      {"one over", 10, {4, 4, 4}, {"lag 1", "2", "3"}, 2},
      {"a large value pushes out several", 10, {2, 2, 2, 9}, {"lag 3", "4"}, 6},
      {"the newest is kept whatever its size", 10, {4, 50}, {"lag 1", "2"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t missed = 0;
    auto tx = channel<Blob>(
        16, {.max_bytes = c.max_bytes, .on_missed = [&missed](std::uint64_t n) { missed += n; }});
    ASSERT_TRUE(tx.has_value());
    Receiver<Blob> a = tx->subscribe();
    Receiver<Blob> b = tx->subscribe();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      tx->send_for_test(Blob{static_cast<int>(i + 1), c.sizes[i]});
    }
    EXPECT_EQ(missed, c.missed);  // counted when released, before anyone looks
    for (Receiver<Blob>* rx : {&a, &b}) {
      std::vector<std::string> got;
      for (auto r = rx->try_recv_for_test(); r || r.error().kind == Kind::Lagged;
           r = rx->try_recv_for_test()) {
        got.push_back(r ? std::to_string((*r)->id) : "lag " + std::to_string(r.error().missed));
      }
      EXPECT_EQ(got, c.received);
    }
    EXPECT_EQ(missed, c.missed);  // and not again when the receivers learn of it
  }
}

TEST(BroadcastChannel, ReleasesAValueOnceEveryReceiverHasTakenIt) {
  auto tx = channel<Blob>(16).value();
  Receiver<Blob> fast = tx.subscribe();
  std::optional<Receiver<Blob>> slow = tx.subscribe();
  tx.send_for_test(Blob{1, 100});
  tx.send_for_test(Blob{2, 100});
  std::weak_ptr<const Blob> first = *fast.try_recv_for_test();
  EXPECT_EQ(tx.values_held(), 2U);  // `slow` has read neither
  EXPECT_EQ(slow->pending(), 2U);
  EXPECT_EQ(describe_id(slow->try_recv_for_test()), "1");
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(tx.values_held(), 1U);
  EXPECT_EQ(tx.bytes_held(), 100U);
  EXPECT_EQ(slow->pending(), 1U);
  // The last reader of a value may also leave without reading it.
  std::weak_ptr<const Blob> second = *fast.try_recv_for_test();
  slow.reset();
  EXPECT_TRUE(second.expired());
  EXPECT_EQ(tx.values_held(), 0U);
  EXPECT_EQ(tx.bytes_held(), 0U);
  // So may the only one.
  tx.send_for_test(Blob{3, 100});
  { [[maybe_unused]] Receiver<Blob> gone = std::move(fast); }
  EXPECT_EQ(tx.values_held(), 0U);
  EXPECT_EQ(tx.bytes_held(), 0U);
}

TEST(BroadcastChannel, ClosesWhenTheLastSenderIsGoneAfterDraining) {
  std::optional<Sender<int>> tx = make_sender(4);
  Receiver<int> rx = tx->subscribe();
  std::optional<Sender<int>> copy = *tx;
  send_range(*tx, 1, 2);
  tx.reset();
  EXPECT_EQ(describe(rx.try_recv_for_test()), "1");  // one sender is left
  send_range(*copy, 3, 3);
  copy.reset();
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"2", "3", "closed"}));
  EXPECT_EQ(describe(rx.try_recv_for_test()), "closed");
}

TEST(BroadcastChannel, MovedAndAssignedSendersKeepTheChannelOpenUntilTheLastIsGone) {
  std::optional<Sender<int>> tx = make_sender(4);
  Receiver<int> rx = tx->subscribe();
  Sender<int> other = make_sender(4);
  other = *tx;  // drops `other`'s own channel, shares rx's
  std::optional<Sender<int>> moved = std::move(*tx);
  tx.reset();
  EXPECT_EQ(describe(rx.try_recv_for_test()), "empty");
  moved.reset();
  EXPECT_EQ(describe(rx.try_recv_for_test()), "empty");
  other.send_for_test(1);
  other = make_sender(1);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "closed"}));
}

// Runs the io_context on `threads` threads until everything spawned on it has finished.
void run_on_threads(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (auto& t : pool) t.join();
}

asio::awaitable<void> collect_until_closed(Receiver<int> rx, std::vector<std::string>& seen) {
  for (;;) {
    const auto r = co_await rx.recv_for_test();
    seen.push_back(describe(r));
    if (!r && r.error().kind == Kind::Closed) co_return;
  }
}

asio::awaitable<void> send_two_then_close(std::optional<Sender<int>>& tx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 1; i <= 3; ++i) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    if (i <= 2) tx->send_for_test(i);
  }
  tx.reset();
}

TEST(BroadcastChannel, RecvWaitsForAValueAndThenForClose) {
  asio::io_context io;
  std::vector<std::string> seen;
  std::optional<Sender<int>> tx = make_sender(4);
  asio::co_spawn(io, collect_until_closed(tx->subscribe(), seen), asio::detached);
  asio::co_spawn(io, send_two_then_close(tx), asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "closed"}));
}

asio::awaitable<void> wait_once(Receiver<int>& rx, std::vector<std::string>& seen) {
  std::vector<std::shared_ptr<const int>> out;
  const auto got = co_await rx.recv_many(out, 8);
  std::string taken = got ? std::to_string(*got) + " values" : describe(std::unexpected(got.error()));
  for (const auto& v : out) taken += " " + std::to_string(*v);
  seen.push_back(taken);
}

// A wake ends a wait with no value, once; a wake before the wait ends the next one that finds
// nothing; values waiting come first.
TEST(BroadcastChannel, AWakeEndsAWaitWithoutAValue) {
  asio::io_context io;
  std::vector<std::string> seen;
  const Sender<int> tx = make_sender(8);
  Receiver<int> rx = tx.subscribe();
  asio::co_spawn(io, wait_once(rx, seen), asio::detached);
  io.poll();
  EXPECT_TRUE(seen.empty());
  rx.wake();
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"0 values"}));

  rx.wake();
  send_range(tx, 1, 2);
  asio::co_spawn(io, wait_once(rx, seen), asio::detached);
  asio::co_spawn(io, wait_once(rx, seen), asio::detached);
  io.restart();  // it ran out of work, which stops it
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"0 values", "2 values 1 2", "0 values"}));

  asio::co_spawn(io, wait_once(rx, seen), asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(seen.size(), 3u);  // the wake was taken: this one waits
  send_range(tx, 3, 3);
  io.poll();
  EXPECT_EQ(seen.back(), "1 values 3");
}

// Taking many values at once keeps the order and the limit, reports a lag before any value
// after it, and reports the end only once everything is taken.
TEST(BroadcastChannel, TakesManyValuesUnderOneLock) {
  std::optional<Sender<int>> tx = make_sender(4);
  Receiver<int> rx = tx->subscribe();
  std::vector<std::shared_ptr<const int>> out;
  std::vector<std::string> seen;
  const auto take = [&](std::size_t max) {
    out.clear();
    const auto r = rx.try_recv_many(out, max);
    if (!r) return describe(std::unexpected(r.error()));
    std::string taken;
    for (const auto& v : out) taken += std::to_string(*v) + ",";
    EXPECT_EQ(*r, out.size());
    return taken;
  };
  EXPECT_EQ(take(8), "empty");
  send_range(*tx, 1, 3);
  EXPECT_EQ(take(2), "1,2,");
  EXPECT_EQ(take(8), "3,");
  send_range(*tx, 4, 10);  // 4, 5 and 6 are overwritten
  EXPECT_EQ(take(8), "lag 3");
  EXPECT_EQ(take(8), "7,8,9,10,");
  send_range(*tx, 11, 11);
  tx.reset();
  EXPECT_EQ(take(8), "11,");
  EXPECT_EQ(take(8), "closed");
}

// A receiver parked in recv hears of quietly stored values only on notify, while one that polls
// finds them at once. A notify with nothing new, and the close after quiet values, behave too.
TEST(BroadcastChannel, QuietSendsWakeParkedReceiversOnNotify) {
  asio::io_context io;
  std::vector<std::string> seen;
  std::optional<Sender<int>> tx = make_sender(8);
  Receiver<int> polled = tx->subscribe();
  asio::co_spawn(io, collect_until_closed(tx->subscribe(), seen), asio::detached);
  io.poll();  // parks the collector
  tx->notify();
  io.poll();
  EXPECT_TRUE(seen.empty());

  EXPECT_TRUE(tx->send_quiet(std::make_shared<const int>(1)));
  EXPECT_TRUE(tx->send_quiet(std::make_shared<const int>(2)));
  io.poll();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(drain(polled), (std::vector<std::string>{"1", "2", "empty"}));
  tx->notify();
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));

  tx->send_quiet(std::make_shared<const int>(3));
  tx.reset();
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "closed"}));
}

constexpr int kSenders = 3;
constexpr int kPerSender = 20000;

struct Tally {
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
  bool in_order = true;
  bool closed = false;
};

asio::awaitable<void> tally_until_closed(Receiver<int> rx, Tally& tally) {
  std::vector<int> last(kSenders, -1);
  for (;;) {
    const auto r = co_await rx.recv_for_test();
    if (r) {
      const auto sender = static_cast<std::size_t>(**r / kPerSender);
      const int n = **r % kPerSender;
      if (n <= last[sender]) tally.in_order = false;
      last[sender] = n;
      ++tally.received;
    } else if (r.error().kind == Kind::Lagged) {
      tally.missed += r.error().missed;
    } else {
      tally.closed = r.error().kind == Kind::Closed;
      co_return;
    }
  }
}

// Several publishing threads, loud and quiet, and several awaiting receivers on a multi-threaded
// io_context.
// Every receiver accounts for every value (received or reported missed), sees each sender's
// values in the order they were sent, and ends with the closed notice.
TEST(BroadcastChannel, ConcurrentSendersAndReceivers) {
  constexpr int kReceivers = 4;
  for (const std::size_t capacity : {std::size_t{64}, std::size_t{1} << 17}) {
    SCOPED_TRACE(capacity);
    std::vector<Tally> tallies(kReceivers);
    asio::io_context io;
    std::optional<Sender<int>> tx = make_sender(capacity);
    for (auto& tally : tallies) {
      asio::co_spawn(io, tally_until_closed(tx->subscribe(), tally), asio::detached);
    }
    std::thread receivers([&io] { run_on_threads(io, 4); });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      // The last sender publishes quietly and wakes the receivers every few values.
      senders.emplace_back([own = *tx, s] {
        const bool quiet = s == kSenders - 1;
        for (int i = 0; i < kPerSender; ++i) {
          if (!quiet) {
            own.send_for_test(s * kPerSender + i);
            continue;
          }
          own.send_quiet(std::make_shared<const int>(s * kPerSender + i));
          if (i % 16 == 15) own.notify();
        }
        if (quiet) own.notify();
      });
    }
    tx.reset();
    for (auto& t : senders) t.join();
    receivers.join();
    for (const auto& tally : tallies) {
      EXPECT_EQ(tally.received + tally.missed, std::uint64_t{kSenders} * kPerSender);
      EXPECT_TRUE(tally.in_order);
      EXPECT_TRUE(tally.closed);
      if (capacity > std::size_t{kSenders} * kPerSender) {
        EXPECT_EQ(tally.missed, 0u);
      }
    }
  }
}

}  // namespace
