/*
 * Registers the process's metrics on first use and renders them as Prometheus text. Each accessor
 * hands its own slot and description to Registry::get(), which creates the metric once and
 * afterwards returns it without taking a lock. Labelled metrics are CounterFamily objects, which
 * add one counter per label value until the family is full and then share an overflow counter. To
 * publish, snapshot() copies the current values under a shared lock, and encode_text() turns such
 * copies into text without touching the registry. Lock order is the registry's mutex first, then a
 * family's, as snapshot() takes them.
 */
#include "ops/metrics.hpp"

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmere::metrics {
namespace {

// Backslash and newline are escaped in both help text and label values, because a raw newline
// would end the line early. Quotes are escaped only where the text stands between quotes, so a"b
// stays as it is in a HELP line and becomes a\"b as a label value.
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

// Each entry takes one of the kMaxCollectionLabels places in upstream_events(), so that limit has
// to leave room for real collections beyond these 16. The <kind:...> entries stand for frames that
// carry no collection.
constexpr std::string_view kPreseededCollections[] = {
    "app.bsky.feed.post",      "app.bsky.feed.like",       "app.bsky.feed.repost",
    "app.bsky.feed.generator", "app.bsky.feed.threadgate", "app.bsky.feed.postgate",
    "app.bsky.graph.follow",   "app.bsky.graph.block",     "app.bsky.graph.list",
    "app.bsky.graph.listitem", "app.bsky.graph.listblock", "app.bsky.graph.starterpack",
    "app.bsky.actor.profile",  "app.bsky.labeler.service", "<kind:identity>",
    "<kind:account>",
};

}  // namespace

// The strings are views, so whatever is passed to get() must outlive the registry; the accessors
// pass string literals. The metric sits behind a unique_ptr so that its address survives entries_
// growing, since slots and callers keep plain references to it.
struct Registry::Entry {
  std::string_view name;
  std::string_view help;
  std::string_view label_name;
  std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<CounterFamily>>
      metric;
};

// Constructor and destructor are defined here because Entry is complete only in this file, and
// destroying the stored entries needs the full type.
Registry::Registry() = default;
Registry::~Registry() = default;

// Only the slot decides whether a metric exists; the name is not compared. Every accessor
// therefore needs a slot and a name of its own, or the same family would be written twice.
template <class Metric>
Metric& Registry::get(std::atomic<Metric*>& slot, std::string_view name, std::string_view help,
                      std::string_view label_name, std::size_t max_label_values) {
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // the fully built metric.
  if (Metric* metric = slot.load(std::memory_order_acquire)) return *metric;
  std::unique_lock lock(mutex_);
  // Relaxed is enough here, as the store happens under the same mutex, which already orders the
  // two threads.
  if (Metric* metric = slot.load(std::memory_order_relaxed))
    return *metric;  // registered meanwhile
  std::unique_ptr<Metric> metric;
  if constexpr (std::is_same_v<Metric, CounterFamily>) {
    metric = std::make_unique<Metric>(max_label_values);
  } else {
    metric = std::make_unique<Metric>();
  }
  // Taken before the pointer is moved into the entry, after which `metric` is empty.
  Metric& ref = *metric;
  entries_.push_back({name, help, label_name, std::move(metric)});
  // Stored last, so that if push_back throws the slot stays null and a later call tries again.
  slot.store(&ref, std::memory_order_release);
  return ref;
}

// The lock keeps entries from being added meanwhile, but counters can still move through
// references handed out earlier, so the values need not belong to one instant.
std::vector<FamilySnapshot> Registry::snapshot() const {
  std::shared_lock lock(mutex_);
  std::vector<FamilySnapshot> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    // "counter" holds for both Counter and CounterFamily; only the gauge branch changes it.
    FamilySnapshot family{e.name, e.help, "counter", e.label_name, {}};
    if (const auto* counter = std::get_if<std::unique_ptr<Counter>>(&e.metric)) {
      family.series.push_back({std::nullopt, std::to_string((*counter)->value())});
    } else if (const auto* gauge = std::get_if<std::unique_ptr<Gauge>>(&e.metric)) {
      family.type = "gauge";
      family.series.push_back({std::nullopt, std::to_string((*gauge)->get())});
    } else {
      // The last branch takes whatever is left, and std::get would throw for another alternative,
      // so a new metric type needs a branch of its own. Moving the labels out is fine because
      // values() returns a fresh copy.
      for (auto& [label, value] : std::get<std::unique_ptr<CounterFamily>>(e.metric)->values()) {
        family.series.push_back({std::move(label), std::to_string(value)});
      }
    }
    out.push_back(std::move(family));
  }
  return out;
}

Registry& process_registry() {
  static Registry instance;
  return instance;
}

// Known labels need only the shared lock; the exclusive one is taken to add a series. In a full
// family an existing label still gets its own counter, while a new one gets the overflow counter.
// The reference stays valid as the family grows, because the counters are held by pointer.
Counter& CounterFamily::with(std::string_view label_value) {
  // The overflow series never takes the place of a named value, even when asked for by name.
  const bool named = label_value != kOverflowLabel;
  {
    std::shared_lock lock(mutex_);
    if (named) {
      if (const auto it = children_.find(label_value); it != children_.end()) return *it->second;
    }
    // Without this, every unknown label in a full family would take the exclusive lock and hold up
    // all other callers.
    if (overflow_ && (!named || full())) return *overflow_;
  }
  std::unique_lock lock(mutex_);
  if (named) {
    auto it = children_.find(label_value);  // another thread may have added it meanwhile
    // Fullness is checked again, since another thread may have used the last place between the two
    // locks.
    if (it == children_.end() && !full()) {
      it = children_.emplace(std::string(label_value), std::make_unique<Counter>()).first;
    }
    if (it != children_.end()) return *it->second;
  }
  if (!overflow_) {
    // The emplace always inserts, as the named path never adds this key. Living in children_, the
    // overflow counter shows up in values() like any other series; overflow_ is just a shortcut to
    // it.
    overflow_ = children_.emplace(std::string(kOverflowLabel), std::make_unique<Counter>())
                    .first->second.get();
  }
  return *overflow_;
}

std::vector<std::pair<std::string, std::uint64_t>> CounterFamily::values() const {
  std::shared_lock lock(mutex_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(children_.size());
  for (const auto& [label, counter] : children_) out.emplace_back(label, counter->value());
  return out;
}

// Families are written by name and series by label value, so the output does not depend on which
// metric was used first. Family names must be unique in the input, as equal ones are not merged.
std::string encode_text(std::span<const FamilySnapshot> families) {
  std::vector<const FamilySnapshot*> sorted;
  for (const FamilySnapshot& f : families) {
    // A family whose label values have not been used yet has no series, so its HELP and TYPE lines
    // are left out too.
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
    series.reserve(family->series.size());
    for (const Series& s : family->series) series.push_back(&s);
    // A series without a label value counts as "" and comes first; series with equal label values
    // keep their incoming order, whatever their further labels.
    std::stable_sort(series.begin(), series.end(), [](const Series* a, const Series* b) {
      return a->label_value.value_or("") < b->label_value.value_or("");
    });
    for (const Series* s : series) {
      out += family->name;
      // Doubles as the record of whether a label was written: the first label turns '{' into ','.
      // One label gives name{kind="x"} 5, while none leaves '{' unused and gives name 5, with no
      // braces.
      char separator = '{';
      const auto append_label = [&](std::string_view name, std::string_view value) {
        out += separator;
        separator = ',';
        out += name;
        out += "=\"";
        append_escaped(out, value, true);
        out += '"';
      };
      if (s->label_value) append_label(family->label_name, *s->label_value);
      for (const auto& [name, value] : s->more_labels) append_label(name, value);
      if (separator == ',') out += '}';
      out += ' ';
      out += s->value;
      out += '\n';
    }
  }
  return out;
}

Gauge& Registry::upstream_connected() {
  return get(upstream_connected_, "quillmere_translator_upstream_connected",
             "1 if the translator holds an upstream WS connection, else 0");
}

CounterFamily& Registry::upstream_events() {
  return get(upstream_events_, "quillmere_upstream_events_total",
             "Events received from upstream before the wanted_collections filter, labelled by "
             "collection NSID (or <kind:identity>/<kind:account> for non-commit frames). Pairs "
             "with quillmere_relay_events_total on the server for upstream-vs-delivered parity.",
             "collection", kMaxCollectionLabels);
}

// Names are written exactly as given here, so the convention has to be kept by hand: counters end
// in _total and gauges do not.
Gauge& Registry::cursor_seq() {
  return get(cursor_seq_, "quillmere_translator_cursor_seq",
             "Latest firehose sequence number observed");
}

Gauge& Registry::upstream_lag_seconds() {
  return get(upstream_lag_seconds_, "quillmere_translator_upstream_lag_seconds",
             "Wall-clock lag in seconds between upstream event time and translator receipt");
}

// No limit is passed, so the default of get() applies, unlike the families labelled by collection.
CounterFamily& Registry::events_received() {
  return get(events_received_, "quillmere_translator_events_received_total",
             "Firehose frames received from upstream, labelled by frame type", "frame_type");
}

Counter& Registry::upstream_bytes_received() {
  return get(upstream_bytes_received_, "quillmere_translator_upstream_bytes_received_total",
             "Cumulative bytes received from the upstream WS (binary frames only)");
}

CounterFamily& Registry::events_emitted() {
  return get(events_emitted_, "quillmere_translator_events_emitted_total",
             "Feldspray events emitted to the IPC channel, labelled by kind", "kind");
}

CounterFamily& Registry::events_dropped() {
  return get(events_dropped_, "quillmere_translator_events_dropped_total",
             "Events dropped for relay-side reasons (e.g. tooBig commits), labelled by reason",
             "reason");
}

CounterFamily& Registry::parse_errors() {
  return get(parse_errors_, "quillmere_translator_parse_errors_total",
             "Firehose frames that failed to decode, labelled by error class", "class");
}

CounterFamily& Registry::upstream_reconnects() {
  return get(upstream_reconnects_, "quillmere_translator_upstream_reconnects_total",
             "Upstream WS reconnect attempts, labelled by trigger", "cause");
}

CounterFamily& Registry::upstream_gaps() {
  return get(upstream_gaps_, "quillmere_translator_upstream_gaps_total",
             "Breaks in the relay's sequence: events missed for an outdated cursor, a first seq "
             "far past the cursor, or a seq at or below the one before, labelled by reason",
             "reason");
}

// Has the same limit as upstream_events() but fills up separately, so a collection may have its
// own series in one and fall into the overflow of the other.
CounterFamily& Registry::events_filtered() {
  return get(events_filtered_, "quillmere_translator_events_filtered_total",
             "Commit events discarded by the wanted_collections filter, labelled by collection",
             "collection", kMaxCollectionLabels);
}

Counter& Registry::cursor_write_errors() {
  return get(cursor_write_errors_, "quillmere_translator_cursor_write_errors_total",
             "Cursor file writes that failed (the cursor on disk fell behind)");
}

Counter& Registry::nats_published() {
  return get(nats_published_, "quillmere_nats_published_total",
             "Events published to the NATS stream and acknowledged by it");
}

Counter& Registry::nats_publish_errors() {
  return get(
      nats_publish_errors_, "quillmere_nats_publish_errors_total",
      "Publishes to the NATS stream refused by the client or answered with an error or a timeout");
}

Gauge& Registry::nats_pending_acks() {
  return get(nats_pending_acks_, "quillmere_nats_pending_acks",
             "Events published to the NATS stream and not yet acknowledged");
}

Gauge& Registry::nats_connected() {
  return get(nats_connected_, "quillmere_nats_connected",
             "1 if the translator holds a NATS connection, else 0");
}

Counter& Registry::nats_invalid_subjects() {
  return get(nats_invalid_subjects_, "quillmere_nats_invalid_subjects_total",
             "Commit events whose collection cannot be a NATS subject, published under "
             "<prefix>.commit._invalid");
}

// The reasons listed in the help text are not enforced; with() opens a series for whatever label
// it is given.
CounterFamily& Registry::nats_rejected() {
  return get(nats_rejected_, "quillmere_nats_rejected_total",
             "Events the NATS stream can never take, moved past, labelled by reason "
             "(max_payload, max_msg_size, stream_limits)",
             "reason");
}

Counter& Registry::nats_republished() {
  return get(nats_republished_, "quillmere_nats_republished_total",
             "Events published to the NATS stream again after a failure, a timeout or a new "
             "stream leader");
}

Gauge& Registry::nats_ack_stalled() {
  return get(nats_ack_stalled_, "quillmere_nats_ack_stalled",
             "1 while the NATS stream leaves published events unacknowledged, else 0");
}

Gauge& Registry::ipc_subscribers() {
  return get(ipc_subscribers_, "quillmere_translator_ipc_subscribers",
             "Subscribers connected to the IPC socket now");
}

Gauge& Registry::ipc_filters_active() {
  return get(ipc_filters_active_, "quillmere_translator_ipc_filters_active",
             "Subscribers with a filter of their own in force now");
}

Counter& Registry::ipc_filter_errors() {
  return get(ipc_filter_errors_, "quillmere_translator_ipc_filter_errors_total",
             "Filter frames of subscribers refused, each answered with an error");
}

Counter& Registry::ipc_events_filtered() {
  return get(ipc_events_filtered_, "quillmere_translator_ipc_events_filtered_total",
             "Events kept from a subscriber by its own filter, once for each subscriber");
}

// Calling with() is enough to create a series, so these labels are exported before their first
// event arrives. Run it before events are counted, or other collections may already have filled
// the family and the remaining entries would land in the overflow.
void Registry::preseed_upstream_events() {
  CounterFamily& family = upstream_events();
  for (const std::string_view collection : kPreseededCollections) family.with(collection);
}

}  // namespace quillmere::metrics
