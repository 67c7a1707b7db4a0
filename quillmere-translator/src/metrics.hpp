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
};

struct FamilySnapshot {
  std::string_view name;
  std::string_view help;
  std::string_view type;  // "counter" or "gauge"
  std::string_view label_name;
  std::vector<Series> series;
};

// Every registered family with its current values; each value is read atomically, but the
// whole is not one consistent cut.
std::vector<FamilySnapshot> snapshot();

// The Prometheus text exposition format 0.0.4: families sorted by name, series by label value,
// families without series left out.
std::string encode_text(std::span<const FamilySnapshot> families);

// The process-wide metrics, each registered on its first use.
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
CounterFamily& events_filtered();      // label collection, capped at kMaxCollectionLabels
Counter& cursor_write_errors();

// The distinct collections each family labelled by collection holds (pre-seeded ones included).
inline constexpr std::size_t kMaxCollectionLabels = 1000;

// Creates the upstream_events series that are exposed at 0 from startup on.
void preseed_upstream_events();

}  // namespace quillmere::metrics
