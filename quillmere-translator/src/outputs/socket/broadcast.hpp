#pragma once

// A bounded multi-producer, multi-consumer broadcast channel of shared immutable values.
//
// The channel is a power-of-two ring holding the most recent values, bounded in values and in
// bytes; the ring's slots are allocated as values come to be held, not for the whole capacity at
// once. Publishing never waits: it stores the value, releasing the oldest ones when either bound
// is passed, and wakes the receivers parked in `recv_many`. Every receiver keeps its own position;
// one whose values were released before it read them is told exactly how many it missed and resumes
// at the oldest value still held. A receiver may say which values it wants at all (its interest):
// a released value it would skip is no loss, and is neither counted nor reported. A value is
// released as soon as every receiver has taken it, so the ring holds only what someone may still
// read. With no receiver a published value is dropped. When the last sender is gone, receivers
// drain what is left and are then told the channel is closed.

#include <algorithm>
#include <bit>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "outputs/outgoing_event.hpp"
#include "quillmere/error.hpp"
#include "base/thread_annotations.hpp"

namespace quillmere::broadcast {

// Why a receive produced no value.
struct RecvError {
  enum class Kind : std::uint8_t {
    Empty,   // nothing new yet (only from the try_ calls)
    Lagged,  // `missed` values were overwritten before this receiver got to them
    Closed,  // every sender is gone and every value has been received
  };
  Kind kind;
  std::uint64_t missed = 0;
};

template <class T>
using RecvResult = std::expected<std::shared_ptr<const T>, RecvError>;

// Which values a receiver wants; asked by the publisher, under the channel's lock, only of values
// released before that receiver read them, so it must be quick and must not block.
template <class T>
using Interest = std::function<bool(const T&)>;

template <class T>
class Sender;
template <class T>
class Receiver;

// Refuses capacities the ring cannot hold; otherwise the capacity rounded up to a power of two.
inline Result<std::size_t> ring_capacity(std::size_t requested) {
  if (requested == 0)
    return std::unexpected(Error("broadcast channel capacity must be at least 1"));
  if (requested > std::numeric_limits<std::size_t>::max() / 2) {
    return std::unexpected(
        Error("broadcast channel capacity must not exceed half the machine-word range"));
  }
  return std::bit_ceil(requested);
}

// What the ring may hold besides its capacity in values, and who hears of values lost.
struct Limits {
  // Bytes held at most, as `held_bytes` counts them; the newest value is kept whatever its size.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // Called by the publisher, outside the lock, with the number of (value, receiver) pairs whose
  // value was released before that receiver read it: a loss is counted when it happens, not when
  // the receiver next looks.
  std::function<void(std::uint64_t)> on_missed;
};

// The bytes a value keeps alive: its own `held_bytes()` when it has one, else its size.
template <class T>
std::size_t held_bytes(const T& value) {
  if constexpr (requires { value.held_bytes(); }) {
    return value.held_bytes();
  } else {
    return sizeof(T);
  }
}

// A new channel with room for `capacity` values (rounded up to a power of two) and no receiver.
template <class T>
Result<Sender<T>> channel(std::size_t capacity, Limits limits = {});

namespace detail {

// A receiver parked in `recv_many`; the sender wakes it with a message on `signal`.
struct Waiter {
  explicit Waiter(const boost::asio::any_io_executor& executor) : signal(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  bool queued = false;  // guarded by the channel's mutex
};

template <class T>
struct State {
  State(std::size_t capacity, Limits bounds)
      : ring(std::min<std::size_t>(capacity, kFirstSlots)),
        ring_mask(ring.size() - 1),
        max_values(capacity),
        limits(std::move(bounds)) {}

  static constexpr std::uint64_t kFreeSlot = std::numeric_limits<std::uint64_t>::max();
  // The ring starts this small and doubles as values are held, up to the capacity: the slots of a
  // large capacity cost memory only once the values that fill them are held, so the byte bound
  // bounds the slots too.
  static constexpr std::size_t kFirstSlots = 1024;

  Mutex mutex;
  // positions [head, tail) hold values, at position & ring_mask
  std::vector<std::shared_ptr<const T>> ring QM_GUARDED_BY(mutex);
  std::uint64_t ring_mask QM_GUARDED_BY(mutex);
  const std::uint64_t max_values;  // the capacity, a power of two
  const Limits limits;
  std::uint64_t head QM_GUARDED_BY(mutex) = 0;  // absolute position of the oldest value held
  std::uint64_t tail QM_GUARDED_BY(mutex) = 0;  // absolute position of the next value to store
  std::size_t bytes QM_GUARDED_BY(mutex) = 0;   // held_bytes of the values in [head, tail)
  // `tail` when the parked receivers were last woken
  std::uint64_t woken_at QM_GUARDED_BY(mutex) = 0;
  std::size_t senders QM_GUARDED_BY(mutex) = 1;
  std::size_t receivers QM_GUARDED_BY(mutex) = 0;
  bool closed QM_GUARDED_BY(mutex) = false;
  std::vector<std::shared_ptr<Waiter>> waiters QM_GUARDED_BY(mutex);
  // The next position of every receiver, by the receiver's slot; kFreeSlot marks a free slot.
  std::vector<std::uint64_t> positions QM_GUARDED_BY(mutex);
  // By the same slot: the receiver's interest (null: every value), and the values it wanted that
  // were released before it read them, not yet reported to it.
  std::vector<std::shared_ptr<const Interest<T>>> interests QM_GUARDED_BY(mutex);
  std::vector<std::uint64_t> missed QM_GUARDED_BY(mutex);

  std::uint64_t capacity() const { return max_values; }

  // Doubles the ring; each value held keeps its position.
  void grow() QM_REQUIRES(mutex) {
    std::vector<std::shared_ptr<const T>> bigger(ring.size() * 2);
    const std::uint64_t mask = bigger.size() - 1;
    for (std::uint64_t p = head; p < tail; ++p) bigger[p & mask] = std::move(ring[p & ring_mask]);
    ring.swap(bigger);
    ring_mask = mask;
  }

  // Whether the receiver in slot `r` wants `value`.
  bool wants(std::size_t r, const T& value) const QM_REQUIRES(mutex) {
    return !interests[r] || (*interests[r])(value);
  }

  // Takes the oldest value out of the ring into `released` and returns how many receivers had
  // not read it yet and wanted it.
  std::uint64_t release_oldest(std::vector<std::shared_ptr<const T>>& released) QM_REQUIRES(mutex) {
    std::shared_ptr<const T>& slot = ring[head & ring_mask];
    bytes -= held_bytes(*slot);
    std::uint64_t lost = 0;
    for (std::size_t r = 0; r < positions.size(); ++r) {
      if (positions[r] <= head && wants(r, *slot)) {
        ++missed[r];
        ++lost;
      }
    }
    released.push_back(std::move(slot));
    slot.reset();
    ++head;
    return lost;
  }

  // Releases the values every receiver has taken. Called by a receiver that may have been the
  // last one at `head`. The receiver keeps its own references, so this frees nothing under the
  // lock.
  void release_taken() QM_REQUIRES(mutex) {
    std::uint64_t slowest = tail;
    for (const std::uint64_t position : positions) slowest = std::min(slowest, position);
    for (; head < slowest; ++head) {
      std::shared_ptr<const T>& slot = ring[head & ring_mask];
      bytes -= held_bytes(*slot);
      slot.reset();
    }
  }

  // Empties the wait list into `woken`.
  void take_waiters(std::vector<std::shared_ptr<Waiter>>& woken) QM_REQUIRES(mutex) {
    woken_at = tail;
    woken.swap(waiters);
    for (const auto& waiter : woken) waiter->queued = false;
  }

  // Wakes outside the lock, so a sender never waits on a receiver's executor.
  static void wake(std::vector<std::shared_ptr<Waiter>>& woken) {
    for (const auto& waiter : woken) waiter->signal.try_send(boost::system::error_code{});
  }
};

}  // namespace detail

// A publishing handle. Copies share the channel; the channel closes when the last copy is gone.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      MutexLock lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Stores `value` for every receiver without waiting. Returns false, dropping the value, when
  // no receiver exists. The service publishes with send_quiet and notify; tests one at a time.
  bool send_for_test(std::shared_ptr<const T> value) const { return store(std::move(value), true); }
  bool send_for_test(T value) const {
    return send_for_test(std::make_shared<const T>(std::move(value)));
  }

  // Stores `value` like send_for_test, but receivers parked in `recv_many` sleep on until `notify`:
  // a publisher with many values at hand wakes each receiver once for all of them instead of once
  // per value.
  bool send_quiet(std::shared_ptr<const T> value) const { return store(std::move(value), false); }

  // Wakes the receivers parked while values were stored with `send_quiet`.
  void notify() const {
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      MutexLock lock(state_->mutex);
      if (state_->woken_at == state_->tail) return;  // nothing stored since the last wake-up
      state_->take_waiters(woken);
    }
    detail::State<T>::wake(woken);
  }

  // A receiver that gets every value sent from now on.
  Receiver<T> subscribe() const {
    auto& s = *state_;
    MutexLock lock(s.mutex);
    ++s.receivers;
    auto free_slot = std::find(s.positions.begin(), s.positions.end(), s.kFreeSlot);
    if (free_slot == s.positions.end()) {
      free_slot = s.positions.insert(free_slot, s.kFreeSlot);
      s.interests.emplace_back();
      s.missed.push_back(0);
    }
    *free_slot = s.tail;
    return Receiver<T>(state_, static_cast<std::size_t>(free_slot - s.positions.begin()));
  }

  std::size_t capacity() const { return static_cast<std::size_t>(state_->capacity()); }

  std::size_t receiver_count() const {
    MutexLock lock(state_->mutex);
    return state_->receivers;
  }

  // Values and bytes the ring holds now: what some receiver may still read.
  std::size_t values_held() const {
    MutexLock lock(state_->mutex);
    return static_cast<std::size_t>(state_->tail - state_->head);
  }
  std::size_t bytes_held() const {
    MutexLock lock(state_->mutex);
    return state_->bytes;
  }

 private:
  friend Result<Sender<T>> channel<T>(std::size_t, Limits);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  bool store(std::shared_ptr<const T> value, bool wake) const {
    std::vector<std::shared_ptr<const T>> released;  // freed outside the lock
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    std::uint64_t missed = 0;
    {
      auto& s = *state_;
      MutexLock lock(s.mutex);
      if (s.receivers == 0) return false;
      if (s.tail - s.head == s.capacity()) missed += s.release_oldest(released);
      if (s.tail - s.head == s.ring.size()) s.grow();
      s.bytes += held_bytes(*value);
      s.ring[s.tail & s.ring_mask] = std::move(value);
      ++s.tail;
      while (s.bytes > s.limits.max_bytes && s.tail - s.head > 1) {
        missed += s.release_oldest(released);
      }
      if (wake) s.take_waiters(woken);
    }
    detail::State<T>::wake(woken);
    if (missed > 0 && state_->limits.on_missed) state_->limits.on_missed(missed);
    return true;
  }

  void release() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      MutexLock lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->closed = true;
        state_->take_waiters(woken);
      }
    }
    detail::State<T>::wake(woken);
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

// One consumer's position in the channel. Use one receiver from one task at a time. A receiver
// that has waited in `recv_many` must be destroyed before the io_context it waited on.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)),
        slot_(other.slot_),
        waiter_(std::move(other.waiter_)),
        woken_(other.woken_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      slot_ = other.slot_;
      waiter_ = std::move(other.waiter_);
      woken_ = other.woken_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value, or why there is none right now. The service takes values in batches.
  RecvResult<T> try_recv_for_test() {
    std::shared_ptr<const T> value;
    const auto got = poll(1, false, [&value](const auto& v) { value = v; });
    if (!got) return std::unexpected(got.error());
    return value;
  }

  // Appends up to `max` waiting values to `out` under one lock and returns how many. A lag or the
  // end of the channel is reported, as by try_recv_for_test, only when no value comes before it.
  std::expected<std::size_t, RecvError> try_recv_many(std::vector<std::shared_ptr<const T>>& out,
                                                      std::size_t max) {
    return poll(max, false, [&out](const auto& v) { out.push_back(v); });
  }

  // Like try_recv_many, but first waits for a value, a lag notice, the closed notice or a
  // `wake`; never yields Empty. After a `wake` it returns 0 values once, when none is waiting.
  boost::asio::awaitable<std::expected<std::size_t, RecvError>> recv_many(
      std::vector<std::shared_ptr<const T>>& out, std::size_t max) {
    for (;;) {
      if (!waiter_) {
        waiter_ = std::make_shared<detail::Waiter>(co_await boost::asio::this_coro::executor);
      }
      auto got = poll(max, true, [&out](const auto& v) { out.push_back(v); });
      if (got || got.error().kind != RecvError::Kind::Empty) co_return got;
      if (std::exchange(woken_, false)) co_return std::size_t{0};
      // A wake-up may be stale (left over from an earlier wait); polling again sorts that out.
      co_await waiter_->signal.async_receive(boost::asio::use_awaitable);
    }
  }

  // Ends a wait in `recv_many` of this receiver, now or at its next, so that its task can look at
  // something else. Only from the executor the receiver waits on.
  void wake() {
    woken_ = true;
    if (waiter_) waiter_->signal.try_send(boost::system::error_code{});
  }

  // From the next value on, only values `interest` wants are counted as missed when released
  // before this receiver read them (null: every value is). The receiver still takes every value.
  void set_interest(std::shared_ptr<const Interest<T>> interest) {
    auto& s = *state_;
    MutexLock lock(s.mutex);
    s.interests[slot_] = std::move(interest);
  }

  // Values published that this receiver has not taken, can still take and wants.
  std::size_t pending() const {
    auto& s = *state_;
    MutexLock lock(s.mutex);
    std::size_t wanted = 0;
    for (std::uint64_t p = std::max(s.positions[slot_], s.head); p < s.tail; ++p) {
      wanted += s.wants(slot_, *s.ring[p & s.ring_mask]);
    }
    return wanted;
  }

  // Waits for the next value, a lag notice or the closed notice; never yields Empty.
  boost::asio::awaitable<RecvResult<T>> recv_for_test() {
    std::vector<std::shared_ptr<const T>> one;
    const auto got = co_await recv_many(one, 1);
    if (!got) co_return std::unexpected(got.error());
    co_return std::move(one.front());
  }

 private:
  friend class Sender<T>;
  Receiver(std::shared_ptr<detail::State<T>> state, std::size_t slot)
      : state_(std::move(state)), slot_(slot) {}

  // Hands up to `max` waiting values to `take` under one lock and returns how many, or why there
  // are none. With `park`, an empty result also queues this receiver for the next wake-up.
  template <class Take>
  std::expected<std::size_t, RecvError> poll(std::size_t max, bool park, Take&& take) {
    auto& s = *state_;
    MutexLock lock(s.mutex);
    std::uint64_t& next = s.positions[slot_];
    if (next < s.head) {
      // Released before this receiver got to them; it resumes at the oldest value held, and hears
      // of the loss unless it wanted none of them.
      next = s.head;
      if (const std::uint64_t missed = std::exchange(s.missed[slot_], 0); missed > 0) {
        return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
      }
    }
    const std::uint64_t ready = std::min<std::uint64_t>(s.tail - next, max);
    const bool was_oldest = next == s.head;
    for (std::uint64_t i = 0; i < ready; ++i) take(s.ring[next++ & s.ring_mask]);
    if (ready > 0) {
      if (was_oldest) s.release_taken();
      return static_cast<std::size_t>(ready);
    }
    if (s.closed) return std::unexpected(RecvError{RecvError::Kind::Closed});
    if (park && !waiter_->queued) {
      waiter_->queued = true;
      s.waiters.push_back(waiter_);
    }
    return std::unexpected(RecvError{RecvError::Kind::Empty});
  }

  void release() {
    if (!state_) return;
    std::vector<std::shared_ptr<const T>> released;  // freed outside the lock
    {
      auto& s = *state_;
      MutexLock lock(s.mutex);
      --s.receivers;
      s.positions[slot_] = s.kFreeSlot;
      s.interests[slot_].reset();
      s.missed[slot_] = 0;
      if (s.receivers == 0) {
        // Nobody can read what is held any more.
        while (s.head < s.tail) s.release_oldest(released);
      } else {
        s.release_taken();
      }
      if (waiter_ && waiter_->queued) {
        std::erase(s.waiters, waiter_);
        waiter_->queued = false;
      }
    }
    state_.reset();
    waiter_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
  std::size_t slot_ = 0;  // this receiver's entry in the channel's positions
  std::shared_ptr<detail::Waiter> waiter_;
  bool woken_ = false;  // set by `wake`, taken by the next wait that finds nothing
};

template <class T>
Result<Sender<T>> channel(std::size_t capacity, Limits limits) {
  auto rounded = ring_capacity(capacity);
  if (!rounded) return std::unexpected(std::move(rounded.error()));
  try {
    return Sender<T>(std::make_shared<detail::State<T>>(*rounded, std::move(limits)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("broadcast channel capacity too large to allocate"));
  } catch (const std::length_error&) {
    return std::unexpected(Error("broadcast channel capacity too large to allocate"));
  }
}

}  // namespace quillmere::broadcast

namespace quillmere {

using EventSender = broadcast::Sender<OutgoingEvent>;
using EventReceiver = broadcast::Receiver<OutgoingEvent>;

}  // namespace quillmere
