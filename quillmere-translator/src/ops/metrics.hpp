#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::metrics {

// An unsigned integer that only grows.
class Counter {
 public:
  void increment() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
  void add(std::uint64_t amount) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A signed integer that is set and read.
class Gauge {
 public:
  void set(std::int64_t value) noexcept { value_.store(value, std::memory_order_relaxed); }
  // For a gauge that counts things as they come and go, from any thread.
  void add(std::int64_t amount) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::int64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Counters told apart by one label. Children live as long as the family, so callers may keep
// the reference `with` returns for a label value that never changes. A family whose label values
// come from outside holds at most `max_label_values` of them, the first ones asked for; any
// further value is counted under kOverflowLabel, which is not one of them.
class CounterFamily {
 public:
  static constexpr std::string_view kOverflowLabel = "<other>";

  explicit CounterFamily(std::size_t max_label_values = std::numeric_limits<std::size_t>::max())
      : max_label_values_(max_label_values) {}

  Counter& with(std::string_view label_value);
  // (label value, value) pairs in ascending byte order of the label value.
  std::vector<std::pair<std::string, std::uint64_t>> values() const;

 private:
  // Whether every place for a named value is taken; called with mutex_ held.
  bool full() const { return children_.size() - (overflow_ ? 1 : 0) >= max_label_values_; }

  const std::size_t max_label_values_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> children_;  // guarded by mutex_
  Counter* overflow_ = nullptr;  // guarded by mutex_; a child of children_ once a value overflowed
};

// One series of a snapshot; `label_value` is empty-and-absent for unlabelled metrics.
struct Series {
  std::optional<std::string> label_value;
  std::string value;  // decimal
  // (name, value) of further labels, written after the family's own label in this order.
  std::vector<std::pair<std::string_view, std::string>> more_labels = {};
};

struct FamilySnapshot {
  std::string_view name;
  std::string_view help;
  std::string_view type;  // "counter" or "gauge"
  std::string_view label_name;
  std::vector<Series> series;
};

// The Prometheus text exposition format 0.0.4: families sorted by name, series by label value,
// families without series left out.
std::string encode_text(std::span<const FamilySnapshot> families);

// The distinct collections each family labelled by collection holds (pre-seeded ones included).
inline constexpr std::size_t kMaxCollectionLabels = 1000;

// The service's metrics, each registered (and so exposed) on its first use. The service uses the
// process-wide instance; a test makes its own, so tests see no values from one another.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Gauge& upstream_connected();
  CounterFamily& upstream_events();  // label collection, capped at kMaxCollectionLabels
  Gauge& cursor_seq();
  Gauge& upstream_lag_seconds();
  CounterFamily& events_received();  // label frame_type
  Counter& upstream_bytes_received();
  CounterFamily& events_emitted();       // label kind
  CounterFamily& events_dropped();       // label reason
  CounterFamily& parse_errors();         // label class
  CounterFamily& upstream_reconnects();  // label cause
  CounterFamily& upstream_gaps();        // label reason
  CounterFamily& events_filtered();      // label collection, capped at kMaxCollectionLabels
  Counter& cursor_write_errors();
  // The NATS output's; registered only by a service that has one.
  Counter& nats_published();
  Counter& nats_publish_errors();
  Gauge& nats_pending_acks();
  Gauge& nats_connected();
  Counter& nats_invalid_subjects();
  CounterFamily& nats_rejected();  // label reason
  Counter& nats_republished();
  Gauge& nats_ack_stalled();
  Gauge& ipc_subscribers();
  Gauge& ipc_filters_active();
  Counter& ipc_filter_errors();
  Counter& ipc_events_filtered();

  // Creates the upstream_events series that are exposed at 0 from startup on.
  void preseed_upstream_events();

  // Every registered family with its current values; each value is read atomically, but the
  // whole is not one consistent cut.
  std::vector<FamilySnapshot> snapshot() const;

 private:
  struct Entry;
  // The metric in `slot`, registered under `name` on the first call.
  template <class Metric>
  Metric& get(std::atomic<Metric*>& slot, std::string_view name, std::string_view help,
              std::string_view label_name = {},
              std::size_t max_label_values = std::numeric_limits<std::size_t>::max());

  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_; in registration order
  std::atomic<Gauge*> upstream_connected_{nullptr};
  std::atomic<CounterFamily*> upstream_events_{nullptr};
  std::atomic<Gauge*> cursor_seq_{nullptr};
  std::atomic<Gauge*> upstream_lag_seconds_{nullptr};
  std::atomic<CounterFamily*> events_received_{nullptr};
  std::atomic<Counter*> upstream_bytes_received_{nullptr};
  std::atomic<CounterFamily*> events_emitted_{nullptr};
  std::atomic<CounterFamily*> events_dropped_{nullptr};
  std::atomic<CounterFamily*> parse_errors_{nullptr};
  std::atomic<CounterFamily*> upstream_reconnects_{nullptr};
  std::atomic<CounterFamily*> upstream_gaps_{nullptr};
  std::atomic<CounterFamily*> events_filtered_{nullptr};
  std::atomic<Counter*> cursor_write_errors_{nullptr};
  std::atomic<Counter*> nats_published_{nullptr};
  std::atomic<Counter*> nats_publish_errors_{nullptr};
  std::atomic<Gauge*> nats_pending_acks_{nullptr};
  std::atomic<Gauge*> nats_connected_{nullptr};
  std::atomic<Counter*> nats_invalid_subjects_{nullptr};
  std::atomic<CounterFamily*> nats_rejected_{nullptr};
  std::atomic<Counter*> nats_republished_{nullptr};
  std::atomic<Gauge*> nats_ack_stalled_{nullptr};
  std::atomic<Gauge*> ipc_subscribers_{nullptr};
  std::atomic<Gauge*> ipc_filters_active_{nullptr};
  std::atomic<Counter*> ipc_filter_errors_{nullptr};
  std::atomic<Counter*> ipc_events_filtered_{nullptr};
};

// The process-wide registry, and shorthands for its metrics.
Registry& process_registry();
inline Gauge& upstream_connected() { return process_registry().upstream_connected(); }
inline CounterFamily& upstream_events() { return process_registry().upstream_events(); }
inline Gauge& cursor_seq() { return process_registry().cursor_seq(); }
inline Gauge& upstream_lag_seconds() { return process_registry().upstream_lag_seconds(); }
inline CounterFamily& events_received() { return process_registry().events_received(); }
inline Counter& upstream_bytes_received() { return process_registry().upstream_bytes_received(); }
inline CounterFamily& events_emitted() { return process_registry().events_emitted(); }
inline CounterFamily& events_dropped() { return process_registry().events_dropped(); }
inline CounterFamily& parse_errors() { return process_registry().parse_errors(); }
inline CounterFamily& upstream_reconnects() { return process_registry().upstream_reconnects(); }
inline CounterFamily& upstream_gaps() { return process_registry().upstream_gaps(); }
inline CounterFamily& events_filtered() { return process_registry().events_filtered(); }
inline Counter& cursor_write_errors() { return process_registry().cursor_write_errors(); }
inline Counter& nats_published() { return process_registry().nats_published(); }
inline Counter& nats_publish_errors() { return process_registry().nats_publish_errors(); }
inline Gauge& nats_pending_acks() { return process_registry().nats_pending_acks(); }
inline Gauge& nats_connected() { return process_registry().nats_connected(); }
inline Counter& nats_invalid_subjects() { return process_registry().nats_invalid_subjects(); }
inline CounterFamily& nats_rejected() { return process_registry().nats_rejected(); }
inline Counter& nats_republished() { return process_registry().nats_republished(); }
inline Gauge& nats_ack_stalled() { return process_registry().nats_ack_stalled(); }
inline Gauge& ipc_subscribers() { return process_registry().ipc_subscribers(); }
inline Gauge& ipc_filters_active() { return process_registry().ipc_filters_active(); }
inline Counter& ipc_filter_errors() { return process_registry().ipc_filter_errors(); }
inline Counter& ipc_events_filtered() { return process_registry().ipc_events_filtered(); }
inline void preseed_upstream_events() { process_registry().preseed_upstream_events(); }
inline std::vector<FamilySnapshot> snapshot() { return process_registry().snapshot(); }

}  // namespace quillmere::metrics
