/*
 * Keeps the process's metrics in one registry and renders them in the Prometheus text format. Each
 * accessor registers its metric on its first call and returns the same object afterwards, so a
 * metric appears in the output only once its accessor has been called. snapshot() copies the
 * current values under shared locks, and encode_text() then works on such copies without any lock.
 * A labelled family creates one counter per label value on demand and, when full, counts new
 * values in a shared overflow series.
 */
#include "metrics.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

namespace quillmere::metrics {
namespace {

// The three views are not copied, so their text must live as long as the registry; the accessors
// pass string literals.
struct Entry {
  std::string_view name;
  std::string_view help;
  std::string_view label_name;
  // Held by pointer so that the metric stays in place when the vector of entries grows; references
  // returned by add() depend on this.
  std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<CounterFamily>>
      metric;
};

class Registry {
 public:
  // `args` go to the metric's constructor.
  template <class Metric, class... Args>
  Metric& add(std::string_view name, std::string_view help, std::string_view label_name = {},
              Args&&... args) {
    auto metric = std::make_unique<Metric>(std::forward<Args>(args)...);
    Metric& ref = *metric;
    // Taken only after the metric is built, so that readers are shut out just for the push_back.
    std::unique_lock lock(mutex_);
    entries_.push_back({name, help, label_name, std::move(metric)});
    return ref;
  }

  std::vector<FamilySnapshot> snapshot() const {
    // Still held while values() takes a family's own lock. CounterFamily::with never asks for the
    // registry's lock, so the two cannot wait for each other. Values are read one after another,
    // not at a single instant.
    std::shared_lock lock(mutex_);
    std::vector<FamilySnapshot> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) {
      // "counter" holds for both a single Counter and a CounterFamily; the gauge branch overwrites
      // it.
      FamilySnapshot family{e.name, e.help, "counter", e.label_name, {}};
      if (const auto* counter = std::get_if<std::unique_ptr<Counter>>(&e.metric)) {
        family.series.push_back({std::nullopt, std::to_string((*counter)->value())});
      } else if (const auto* gauge = std::get_if<std::unique_ptr<Gauge>>(&e.metric)) {
        family.type = "gauge";
        family.series.push_back({std::nullopt, std::to_string((*gauge)->get())});
      } else {
        // values() returns a fresh copy, so the labels can be moved out without touching the
        // family.
        for (auto& [label, value] : std::get<std::unique_ptr<CounterFamily>>(e.metric)->values()) {
          family.series.push_back({std::move(label), std::to_string(value)});
        }
      }
      out.push_back(std::move(family));
    }
    return out;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Label values stand between double quotes and need `escape_quotes`; help text does not, so its
// quotes stay as they are.
void append_escaped(std::string& out, std::string_view text, bool escape_quotes) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && escape_quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

constexpr std::string_view PRESEEDED_COLLECTIONS[] = {
    "app.bsky.feed.post",      "app.bsky.feed.like",       "app.bsky.feed.repost",
    "app.bsky.feed.generator", "app.bsky.feed.threadgate", "app.bsky.feed.postgate",
    "app.bsky.graph.follow",   "app.bsky.graph.block",     "app.bsky.graph.list",
    "app.bsky.graph.listitem", "app.bsky.graph.listblock", "app.bsky.graph.starterpack",
    "app.bsky.actor.profile",  "app.bsky.labeler.service", "<kind:identity>",
    "<kind:account>",
};

}  // namespace

// Finds or creates the counter for a label value. The usual case, a known label, needs only the
// shared lock; creation repeats the checks under the exclusive one. Once the family is full, known
// labels keep their counters and new ones all get the overflow counter, which bounds the number of
// series. Counters are heap objects that nothing here removes, so growth of the map does not move
// them.
Counter& CounterFamily::with(std::string_view label_value) {
  // The overflow series never takes the place of a named value, even when asked for by name.
  const bool named = label_value != kOverflowLabel;
  {
    std::shared_lock lock(mutex_);
    if (named) {
      if (const auto it = children_.find(label_value); it != children_.end()) return *it->second;
    }
    // A new label in a family with room must not stop here, as it can still get a counter of its
    // own below.
    if (overflow_ && (!named || full())) return *overflow_;
  }
  std::unique_lock lock(mutex_);
  if (named) {
    auto it = children_.find(label_value);  // another thread may have added it meanwhile
    if (it == children_.end() && !full()) {
      it = children_.emplace(std::string(label_value), std::make_unique<Counter>()).first;
    }
    if (it != children_.end()) return *it->second;
  }
  if (!overflow_) {
    // The overflow series is made only when first needed. The key cannot be taken already, since
    // the branch above never inserts kOverflowLabel.
    overflow_ = children_.emplace(std::string(kOverflowLabel), std::make_unique<Counter>())
                    .first->second.get();
  }
  return *overflow_;
}

// The overflow series is included, because with() stores it in children_ beside the named ones.
std::vector<std::pair<std::string, std::uint64_t>> CounterFamily::values() const {
  std::shared_lock lock(mutex_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(children_.size());
  for (const auto& [label, counter] : children_) out.emplace_back(label, counter->value());
  return out;
}

std::vector<FamilySnapshot> snapshot() { return registry().snapshot(); }

// Sorts by family name and then by label, so the output order does not depend on which metric was
// registered or used first. Sorting pointers leaves the caller's snapshots unchanged and uncopied.
std::string encode_text(std::span<const FamilySnapshot> families) {
  std::vector<const FamilySnapshot*> sorted;
  for (const FamilySnapshot& f : families) {
    // A family that has no label values yet is left out whole, so no HELP and TYPE lines appear
    // without a sample.
    if (!f.series.empty()) sorted.push_back(&f);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const FamilySnapshot* a, const FamilySnapshot* b) { return a->name < b->name; });
  std::string out;
  for (const FamilySnapshot* family : sorted) {
    out += "# HELP ";
    out += family->name;
    out += ' ';
    append_escaped(out, family->help, false);
    out += "\n# TYPE ";
    out += family->name;
    out += ' ';
    out += family->type;
    out += '\n';
    std::vector<const Series*> series;
    for (const Series& s : family->series) series.push_back(&s);
    std::stable_sort(series.begin(), series.end(), [](const Series* a, const Series* b) {
      return a->label_value.value_or("") < b->label_value.value_or("");
    });
    for (const Series* s : series) {
      out += family->name;
      // A labelled series comes out as `name{kind="x"} 5`, an unlabelled one as `name 5`.
      if (s->label_value) {
        out += '{';
        out += family->label_name;
        out += "=\"";
        append_escaped(out, *s->label_value, true);
        out += "\"}";
      }
      out += ' ';
      out += s->value;
      out += '\n';
    }
  }
  return out;
}

// The static reference makes registration happen once, even when several threads make the first
// call together; the accessors below work the same way.
Gauge& upstream_connected() {
  static Gauge& metric =
      registry().add<Gauge>("quillmere_translator_upstream_connected",
                            "1 if the translator holds an upstream WS connection, else 0");
  return metric;
}

// Collection names come from received events, so their number is limited by kMaxCollectionLabels;
// names beyond it are counted together in the overflow series.
CounterFamily& upstream_events() {
  static CounterFamily& metric = registry().add<CounterFamily>(
      "quillmere_upstream_events_total",
      "Events received from upstream before the wanted_collections filter, labelled by "
      "collection NSID (or <kind:identity>/<kind:account> for non-commit frames). Pairs with "
      "quillmere_relay_events_total on the server for upstream-vs-delivered parity.",
      "collection", kMaxCollectionLabels);
  return metric;
}

Gauge& cursor_seq() {
  static Gauge& metric = registry().add<Gauge>("quillmere_translator_cursor_seq",
                                               "Latest firehose sequence number observed");
  return metric;
}

Gauge& upstream_lag_seconds() {
  static Gauge& metric = registry().add<Gauge>(
      "quillmere_translator_upstream_lag_seconds",
      "Wall-clock lag in seconds between upstream event time and translator receipt");
  return metric;
}

CounterFamily& events_received() {
  static CounterFamily& metric = registry().add<CounterFamily>(
      "quillmere_translator_events_received_total",
      "Firehose frames received from upstream, labelled by frame type", "frame_type");
  return metric;
}

Counter& upstream_bytes_received() {
  static Counter& metric = registry().add<Counter>(
      "quillmere_translator_upstream_bytes_received_total",
      "Cumulative bytes received from the upstream WS (binary frames only)");
  return metric;
}

CounterFamily& events_emitted() {
  static CounterFamily& metric = registry().add<CounterFamily>(
      "quillmere_translator_events_emitted_total",
      "Feldspray events emitted to the IPC channel, labelled by kind", "kind");
  return metric;
}

CounterFamily& events_dropped() {
  static CounterFamily& metric = registry().add<CounterFamily>(
      "quillmere_translator_events_dropped_total",
      "Events dropped for relay-side reasons (e.g. tooBig commits), labelled by reason", "reason");
  return metric;
}

CounterFamily& parse_errors() {
  static CounterFamily& metric = registry().add<CounterFamily>(
      "quillmere_translator_parse_errors_total",
      "Firehose frames that failed to decode, labelled by error class", "class");
  return metric;
}

CounterFamily& upstream_reconnects() {
  static CounterFamily& metric =
      registry().add<CounterFamily>("quillmere_translator_upstream_reconnects_total",
                                    "Upstream WS reconnect attempts, labelled by trigger", "cause");
  return metric;
}

// Fills its label limit separately from upstream_events(), so the same collection may have its own
// series in one family and be counted as overflow in the other.
CounterFamily& events_filtered() {
  static CounterFamily& metric = registry().add<CounterFamily>(
      "quillmere_translator_events_filtered_total",
      "Commit events discarded by the wanted_collections filter, labelled by collection",
      "collection", kMaxCollectionLabels);
  return metric;
}

Counter& cursor_write_errors() {
  static Counter& metric =
      registry().add<Counter>("quillmere_translator_cursor_write_errors_total",
                              "Cursor file writes that failed (the cursor on disk fell behind)");
  return metric;
}

// Calling with() creates a series without counting anything, so these labels are exported before
// their first event. Run before events arrive, it also lets them claim their places ahead of names
// met later, which could otherwise fill the family first.
void preseed_upstream_events() {
  CounterFamily& family = upstream_events();
  for (const std::string_view collection : PRESEEDED_COLLECTIONS) family.with(collection);
}

}  // namespace quillmere::metrics
