/*
 * Exercises the metrics from their sources to the served text: families read from the running
 * process, the encoder that turns snapshots into the Prometheus text format, the registry that
 * hands out counters and gauges, and the counter families that give each label value a series up
 * to a cap. Registry tests touch metrics through their accessors, take a snapshot and compare its
 * encoded text, so a changed name, help text or order fails them. All but the shorthands test
 * build registries of their own; that one shares the process-wide registry and so measures a
 * difference from a value read beforehand. The process tests read live system state and need
 * Linux.
 */
#include "ops/metrics.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ops/process_metrics.hpp"

namespace quillmere::metrics {
namespace {

// The value of an unlabelled process series, or "" when it is missing.
std::string process_value(std::string_view name) {
  // The families are gathered afresh on each call, so two calls in one test see two moments. The
  // size check makes a family with several series count as missing too.
  for (const FamilySnapshot& family : process_families()) {
    if (family.name == name && family.series.size() == 1) return family.series[0].value;
  }
  // The empty string makes std::stol and its relatives throw std::invalid_argument, so a missing
  // series fails the calling test by exception instead of passing as zero.
  return "";
}

TEST(ProcessFamilies, FollowTheRunningProcess) {
  // Only differences from this baseline are checked, since the test runner and the reading itself
  // may hold descriptors of their own.
  const long before = std::stol(process_value("process_open_fds"));
  std::array<int, 2> pipes[3];
  // Each pipe opens a read end and a write end, so three pipes account for the 6 expected below.
  for (auto& p : pipes) ASSERT_EQ(::pipe(p.data()), 0);
  EXPECT_EQ(std::stol(process_value("process_open_fds")), before + 6);
  for (auto& p : pipes) {
    ::close(p[0]);
    ::close(p[1]);
  }
  // The count must also fall: this tells a live reading from a peak or a value cached at the first
  // call.
  EXPECT_EQ(std::stol(process_value("process_open_fds")), before);

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The expected value is the soft limit, rlim_cur, which is the one the kernel enforces, not the
  // hard limit in rlim_max.
  EXPECT_EQ(process_value("process_max_fds"), std::to_string(limit.rlim_cur));
  // The bound of 1 MiB also catches a wrong unit: 8 MiB resident would read 2048 in pages of 4
  // KiB, or 8192 in KiB, both far below 1048576.
  EXPECT_GT(std::stoll(process_value("process_resident_memory_bytes")), 1 << 20);
  // The two sides come from separate readings, but address space normally exceeds resident memory
  // by enough that a little growth between them does not matter.
  EXPECT_GE(std::stoll(process_value("process_virtual_memory_bytes")),
            std::stoll(process_value("process_resident_memory_bytes")));
  const double started = std::stod(process_value("process_start_time_seconds"));
  const double now = static_cast<double>(::time(nullptr));
  // time() gives whole seconds while the start time may carry a fraction: a start at 100.4 read
  // within the same second compares with 100. The extra second absorbs that.
  EXPECT_LE(started, now + 1);
  // Assumes the test binary has run for less than an hour. A start time counted from boot instead
  // of from the epoch would normally fall far below this bound.
  EXPECT_GT(started, now - 3600);
  // Zero is allowed because a process this young may not yet have been charged a full clock tick.
  EXPECT_GE(std::stod(process_value("process_cpu_seconds_total")), 0);
}

// Under a unit that hides /proc/stat the boot time comes from the clocks: the same second, give
// or take the one the two readings may straddle.
TEST(ProcessFamilies, BootTimeFromTheClocksIsBtime) {
  std::ifstream stat("/proc/stat");
  std::string key;
  std::uint64_t btime = 0;
  // Reads the first word of each line and drops the rest up to the newline. On "btime" the loop
  // stops before dropping anything, which leaves the stream at the number. Without such a line the
  // stream ends in failure and the assertion below reports it.
  while (stat >> key && key != "btime")
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  ASSERT_TRUE(stat >> btime);
  const auto from_clocks = boot_time_from_clocks();
  ASSERT_TRUE(from_clocks.has_value());
  // Both bounds add one instead of subtracting, so no unsigned value can wrap below zero. A btime
  // of 1000 admits 999, 1000 and 1001.
  EXPECT_LE(*from_clocks, btime + 1);
  EXPECT_GE(*from_clocks + 1, btime);
}

// Pins the whole output: families in name order, series in byte order of their label value ("Zulu"
// before "alpha", as capitals sort first), and no HELP or TYPE line for a family without series.
TEST(EncodeText, WritesThePrometheusTextFormat) {
  const struct {
    const char* name;
    // Each family lists name, help, type, label name and series. An empty label name goes with
    // series whose label value is nullopt. Values are already text, so 18446744073709551615, the
    // largest 64-bit count, comes through without rounding.
    std::vector<FamilySnapshot> families;
    // Escaping differs by place: help texts escape backslash and newline but keep quotes, while
    // label values escape all three.
    std::string text;
  } cases[] = {
      {"nothing", {}, ""},
      {"unlabelled gauge with a negative value",
       {{"lag", "Lag in seconds", "gauge", "", {{std::nullopt, "-3"}}}},
       "# HELP lag Lag in seconds\n# TYPE lag gauge\nlag -3\n"},
      {"families by name, series by label value",
       {{"b_total", "B", "counter", "kind", {{"zeta", "1"}, {"alpha", "2"}, {"Zulu", "3"}}},
        {"a_total", "A", "counter", "", {{std::nullopt, "18446744073709551615"}}}},
       "# HELP a_total A\n# TYPE a_total counter\na_total 18446744073709551615\n"
       "# HELP b_total B\n# TYPE b_total counter\nb_total{kind=\"Zulu\"} 3\n"
       "b_total{kind=\"alpha\"} 2\nb_total{kind=\"zeta\"} 1\n"},
      {"families without series are left out",
       {{"empty_total", "E", "counter", "reason", {}},
        {"g", "G", "gauge", "", {{std::nullopt, "0"}}}},
       "# HELP g G\n# TYPE g gauge\ng 0\n"},
      {"escaping in help texts and label values",
       {{"c_total",
         "back\\slash \"quoted\"\nnext",
         "counter",
         "l",
         {{"a\\b\"c\nd", "1"}, {"<kind:identity>", "0"}}}},
       "# HELP c_total back\\\\slash \"quoted\"\\nnext\n# TYPE c_total counter\n"
       "c_total{l=\"<kind:identity>\"} 0\nc_total{l=\"a\\\\b\\\"c\\nd\"} 1\n"},
      {"further labels after the family's own",
       {{"info", "I", "gauge", "version", {{"1.0", "1", {{"commit", "ab\"c"}, {"os", "x"}}}}}},
       "# HELP info I\n# TYPE info gauge\ninfo{version=\"1.0\",commit=\"ab\\\"c\",os=\"x\"} 1\n"},
      {"further labels only",
       {{"only", "O", "gauge", "", {{std::nullopt, "2", {{"commit", "unknown"}}}}}},
       "# HELP only O\n# TYPE only gauge\nonly{commit=\"unknown\"} 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_text(c.families), c.text);
  }
}

// Shows which series a snapshot holds: pre-seeded ones at 0 before any event, and others only once
// touched. Gauges and counters share one name order, so the translator families come before the
// upstream events family.
TEST(Registry, ExposesPreseededSeriesAndUpdates) {
  Registry registry;
  registry.preseed_upstream_events();
  // This label is not among the pre-seeded ones, so it gets a series on first use and sorts in
  // after them.
  registry.upstream_events().with("com.example.thing").add(5);
  registry.upstream_lag_seconds().set(-2);
  // Two lookups of one label must reach the same counter: 5 here and 1 from the next line give the
  // 6 expected below.
  registry.events_dropped().with("ipc_lag").add(5);
  registry.events_dropped().with("ipc_lag").increment();
  registry.upstream_bytes_received().add(10);
  registry.events_filtered();  // registered without a series: left out

  // Equal addresses show that a repeated lookup returns the existing object instead of making
  // another, so updates through either reference add up.
  EXPECT_EQ(&registry.upstream_events(), &registry.upstream_events());
  EXPECT_EQ(&registry.events_dropped().with("ipc_lag"), &registry.events_dropped().with("ipc_lag"));
  EXPECT_EQ(encode_text(registry.snapshot()),
            "# HELP quillmere_translator_events_dropped_total Events dropped for relay-side "
            "reasons (e.g. tooBig commits), labelled by reason\n"
            "# TYPE quillmere_translator_events_dropped_total counter\n"
            "quillmere_translator_events_dropped_total{reason=\"ipc_lag\"} 6\n"
            "# HELP quillmere_translator_upstream_bytes_received_total Cumulative bytes received "
            "from the upstream WS (binary frames only)\n"
            "# TYPE quillmere_translator_upstream_bytes_received_total counter\n"
            "quillmere_translator_upstream_bytes_received_total 10\n"
            "# HELP quillmere_translator_upstream_lag_seconds Wall-clock lag in seconds between "
            "upstream event time and translator receipt\n"
            "# TYPE quillmere_translator_upstream_lag_seconds gauge\n"
            "quillmere_translator_upstream_lag_seconds -2\n"
            "# HELP quillmere_upstream_events_total Events received from upstream before the "
            "wanted_collections filter, labelled by collection NSID (or "
            "<kind:identity>/<kind:account> for non-commit frames). Pairs with "
            "quillmere_relay_events_total on the server for upstream-vs-delivered parity.\n"
            "# TYPE quillmere_upstream_events_total counter\n"
            "quillmere_upstream_events_total{collection=\"<kind:account>\"} 0\n"
            "quillmere_upstream_events_total{collection=\"<kind:identity>\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.actor.profile\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.feed.generator\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.feed.like\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.feed.post\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.feed.postgate\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.feed.repost\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.feed.threadgate\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.graph.block\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.graph.follow\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.graph.list\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.graph.listblock\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.graph.listitem\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.graph.starterpack\"} 0\n"
            "quillmere_upstream_events_total{collection=\"app.bsky.labeler.service\"} 0\n"
            "quillmere_upstream_events_total{collection=\"com.example.thing\"} 5\n");
}

// The shorthands reach the one process-wide registry, which the metrics endpoint exposes.
TEST(Registry, ShorthandsUseTheProcessWideRegistry) {
  EXPECT_EQ(&process_registry(), &process_registry());
  EXPECT_EQ(&upstream_events(), &process_registry().upstream_events());
  EXPECT_EQ(&upstream_events(), &upstream_events());
  EXPECT_EQ(&events_dropped().with("ipc_lag"), &events_dropped().with("ipc_lag"));
  // Other tests in the same process may have added bytes already, so the expected value is built
  // from this reading, not from zero.
  const std::uint64_t before = process_registry().upstream_bytes_received().value();
  upstream_bytes_received().add(7);
  // The newline after the number is part of the search: without it, an expected 17 would also
  // match a line ending in 170.
  EXPECT_NE(encode_text(snapshot())
                .find("quillmere_translator_upstream_bytes_received_total " +
                      std::to_string(before + 7) + "\n"),
            std::string::npos);
}

// Each metric alone in a registry of its own: exactly its family, once touched.
TEST(Registry, DefinesTheCatalogue) {
  // Each entry pairs one update with the complete text it must produce, which fixes metric name,
  // help, type and label name together. A new metric needs an entry here to be covered.
  const struct {
    // A plain function pointer is enough because the lambdas capture nothing; the registry is
    // passed in.
    void (*touch)(Registry&);
    std::string lines;
  } cases[] = {
      {[](Registry& r) { r.upstream_connected().set(1); },
       "# HELP quillmere_translator_upstream_connected 1 if the translator holds an upstream WS "
       "connection, else 0\n# TYPE quillmere_translator_upstream_connected gauge\n"
       "quillmere_translator_upstream_connected 1\n"},
      {[](Registry& r) { r.cursor_seq().set(42); },
       "# HELP quillmere_translator_cursor_seq Latest firehose sequence number observed\n"
       "# TYPE quillmere_translator_cursor_seq gauge\nquillmere_translator_cursor_seq 42\n"},
      {[](Registry& r) { r.events_received().with("commit").increment(); },
       "# HELP quillmere_translator_events_received_total Firehose frames received from upstream, "
       "labelled by frame type\n# TYPE quillmere_translator_events_received_total counter\n"
       "quillmere_translator_events_received_total{frame_type=\"commit\"} 1\n"},
      {[](Registry& r) { r.events_emitted().with("identity").increment(); },
       "# HELP quillmere_translator_events_emitted_total Feldspray events emitted to the IPC "
       "channel, labelled by kind\n# TYPE quillmere_translator_events_emitted_total counter\n"
       "quillmere_translator_events_emitted_total{kind=\"identity\"} 1\n"},
      {[](Registry& r) { r.parse_errors().with("body_cbor").increment(); },
       "# HELP quillmere_translator_parse_errors_total Firehose frames that failed to decode, "
       "labelled by error class\n# TYPE quillmere_translator_parse_errors_total counter\n"
       "quillmere_translator_parse_errors_total{class=\"body_cbor\"} 1\n"},
      {[](Registry& r) { r.upstream_reconnects().with("clean_eof").increment(); },
       "# HELP quillmere_translator_upstream_reconnects_total Upstream WS reconnect attempts, "
       "labelled by trigger\n# TYPE quillmere_translator_upstream_reconnects_total counter\n"
       "quillmere_translator_upstream_reconnects_total{cause=\"clean_eof\"} 1\n"},
      {[](Registry& r) { r.events_filtered().with("app.bsky.feed.like").increment(); },
       "# HELP quillmere_translator_events_filtered_total Commit events discarded by the "
       "wanted_collections filter, labelled by collection\n"
       "# TYPE quillmere_translator_events_filtered_total counter\n"
       "quillmere_translator_events_filtered_total{collection=\"app.bsky.feed.like\"} 1\n"},
      {[](Registry& r) { r.cursor_write_errors().add(2); },
       "# HELP quillmere_translator_cursor_write_errors_total Cursor file writes that failed (the "
       "cursor on disk fell behind)\n# TYPE quillmere_translator_cursor_write_errors_total "
       "counter\nquillmere_translator_cursor_write_errors_total 2\n"},
      {[](Registry& r) { r.nats_published().add(3); },
       "# HELP quillmere_nats_published_total Events published to the NATS stream and "
       "acknowledged by it\n# TYPE quillmere_nats_published_total counter\n"
       "quillmere_nats_published_total 3\n"},
      {[](Registry& r) { r.nats_publish_errors().increment(); },
       "# HELP quillmere_nats_publish_errors_total Publishes to the NATS stream refused by the "
       "client or "
       "answered with an error or a timeout\n# TYPE quillmere_nats_publish_errors_total "
       "counter\nquillmere_nats_publish_errors_total 1\n"},
      {[](Registry& r) { r.nats_pending_acks().set(7); },
       "# HELP quillmere_nats_pending_acks Events published to the NATS stream and not yet "
       "acknowledged\n# TYPE quillmere_nats_pending_acks gauge\nquillmere_nats_pending_acks 7\n"},
      {[](Registry& r) { r.nats_connected().set(1); },
       "# HELP quillmere_nats_connected 1 if the translator holds a NATS connection, else 0\n"
       "# TYPE quillmere_nats_connected gauge\nquillmere_nats_connected 1\n"},
      {[](Registry& r) { r.nats_invalid_subjects().add(4); },
       "# HELP quillmere_nats_invalid_subjects_total Commit events whose collection cannot be a "
       "NATS subject, published under <prefix>.commit._invalid\n"
       "# TYPE quillmere_nats_invalid_subjects_total counter\n"
       "quillmere_nats_invalid_subjects_total 4\n"},
  };
  for (const auto& c : cases) {
    // A fresh registry per case makes the comparison exact: if touching one metric also brought a
    // second family into the snapshot, the text would differ.
    Registry registry;
    c.touch(registry);
    EXPECT_EQ(encode_text(registry.snapshot()), c.lines);
  }
}

// Four threads race to create "even" and "odd" while counting on them, so a lost increment or a
// label created twice changes the totals.
TEST(CounterFamily, CountsExactlyUnderConcurrentCreation) {
  CounterFamily family;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The family is captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&family, t] {
      // Looking the label up on every increment, instead of keeping the reference, mixes lookups
      // with creation throughout. Each thread adds 5000 to each label, and four threads make
      // 20000.
      for (int i = 0; i < 10000; ++i) family.with(i % 2 ? "odd" : "even").increment();
      family.with("thread" + std::to_string(t)).add(3);
    });
  }
  // Joining comes before values() so that all increments have finished, and before the vector is
  // destroyed, since destroying a joinable std::thread terminates the program.
  for (auto& thread : threads) thread.join();
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"even", 20000}, {"odd", 20000}, {"thread0", 3},
      {"thread1", 3},  {"thread2", 3}, {"thread3", 3}};
  EXPECT_EQ(family.values(), expected);
}

// Places go to distinct labels in order of first use. Once the cap is reached, new labels share
// the "<other>" series, while labels that hold a place go on counting under their own name.
TEST(CounterFamily, KeepsTheFirstLabelValuesUpToItsCapAndCountsTheRestAsOther) {
  using Values = std::vector<std::pair<std::string, std::uint64_t>>;
  const struct {
    const char* name;
    // Counts places for named labels only. "<other>" comes on top, so values() can hold up to one
    // entry more than the cap.
    std::size_t cap;
    // For "past the cap", with a cap of 2, c and a take the places; then b, d and b again all land
    // in "<other>", which makes 3.
    std::vector<std::string> labels;  // one increment each, in order
    // In label order, not order of creation. "<" sorts before the letters, so "<other>" comes
    // first here.
    Values values;
  } cases[] = {
      {"under the cap", 3, {"b", "a", "b"}, {{"a", 1}, {"b", 2}}},
      {"exactly the cap", 2, {"b", "a", "a"}, {{"a", 2}, {"b", 1}}},
      {"past the cap", 2, {"c", "a", "b", "d", "b"}, {{"<other>", 3}, {"a", 1}, {"c", 1}}},
      {"a value with its place keeps it after the cap",
       1,
       {"a", "b", "a", "c", "a"},
       {{"<other>", 2}, {"a", 3}}},
      {"<other> asked for by name takes no place",
       2,
       {"<other>", "a", "<other>", "b", "c"},
       {{"<other>", 3}, {"a", 1}, {"b", 1}}},
      {"a cap of none", 0, {"a", "b"}, {{"<other>", 2}}},
      {"uncapped",
       std::numeric_limits<std::size_t>::max(),
       {"c", "b", "a"},
       {{"a", 1}, {"b", 1}, {"c", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CounterFamily family(c.cap);
    for (const auto& label : c.labels) family.with(label).increment();
    EXPECT_EQ(family.values(), c.values);
  }
}

// 4000 distinct labels compete for 100 places. If checking for room and inserting were separate
// steps, two threads could both see the last place free and the family would outgrow its cap.
TEST(CounterFamily, HoldsItsCapExactlyUnderConcurrentCreation) {
  constexpr std::size_t kCap = 100;
  CounterFamily family(kCap);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&family, t] {
      // Each thread has its own range, for example 2000 to 2999 for thread 2, so no label is used
      // twice and each one is incremented exactly once.
      for (int i = 0; i < 1000; ++i) family.with(std::to_string(t * 1000 + i)).increment();
    });
  }
  for (auto& thread : threads) thread.join();
  const auto values = family.values();
  // One hundred named series and "<other>". Which labels win the places depends on scheduling, so
  // the checks below do not name them.
  ASSERT_EQ(values.size(), kCap + 1);
  std::uint64_t total = 0;
  for (const auto& [label, value] : values) {
    total += value;
    if (label != "<other>") {
      // A named series must hold only its own single increment; a higher value would mean that
      // another label was counted there.
      EXPECT_EQ(value, 1u) << label;
    }
  }
  // The sum shows that no increment was lost or counted twice on the way to "<other>".
  EXPECT_EQ(total, 4000u);
  // The labels without a place number 4000 - 100, so the shared counter must stand at 3900.
  EXPECT_EQ(family.with("<other>").value(), 4000u - kCap);
}

TEST(Registry, CapsTheFamiliesLabelledByCollection) {
  // The pre-seeded values hold places too.
  Registry registry;
  // Seeding fills places in upstream_events() only; events_filtered() starts empty, so the loop
  // covers a family with places taken and one without.
  registry.preseed_upstream_events();
  for (CounterFamily* family : {&registry.upstream_events(), &registry.events_filtered()}) {
    // Read before the loop adds labels, since the expected overflow depends on the places taken at
    // the start.
    const std::size_t held = family->values().size();
    // Ten labels more than the cap, so even the family that starts empty overflows.
    for (std::size_t i = 0; i < kMaxCollectionLabels + 10; ++i) {
      family->with("test.cap.c" + std::to_string(i)).increment();
    }
    const auto values = family->values();
    ASSERT_EQ(values.size(), kMaxCollectionLabels + 1);
    // With held places taken, kMaxCollectionLabels - held remain for kMaxCollectionLabels + 10 new
    // labels, which leaves held + 10 over. The 16 pre-seeded collections thus give 26, and the
    // empty family gives 10.
    EXPECT_EQ(family->with("<other>").value(), held + 10);
  }
}

}  // namespace
}  // namespace quillmere::metrics
