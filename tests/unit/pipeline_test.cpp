/*
 * Feeds hand-built CBOR frames to FramePipeline and checks what comes out at the other end: events
 * on a broadcast channel, metrics and the cursor file. A frame is decoded, its events are counted
 * and filtered by collection, the rest are encoded as JSON and handed to the outputs, and its
 * sequence number goes to the cursor tracker. The fixture keeps one channel and receiver for a
 * whole test, while each call of run builds a new pipeline around them. Metrics outlive a single
 * run, so the tests mostly compare a counter before and after.
 */
#include "relay/pipeline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outputs/socket/broadcast.hpp"
#include "outputs/socket/socket_output.hpp"
#include "cbor_builder.hpp"
#include "relay/cursor.hpp"
#include "ops/metrics.hpp"
#include "quillmere/event.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace t = quillmere::test;
using quillmere::FramePipeline;
using Next = FramePipeline::Next;

// In microseconds, and the same instant as the time field that commit_frame writes, so a commit
// handled at kNow has a lag of zero.
constexpr std::int64_t kNow = 1'704'067'200'000'000;  // 2024-01-01T00:00:00Z
constexpr std::uint64_t kNoOutputLimit = std::numeric_limits<std::uint64_t>::max();

// A frame is two CBOR maps back to back, with nothing between them: the header with op and t, then
// the body. The default op of 1 is for ordinary messages; the upstream error test passes -1.
t::Bytes frame(std::string_view type, const t::Bytes& body, std::int64_t op = 1) {
  return t::cat({t::map({{"op", t::integer(op)}, {"t", t::text(type)}}), body});
}

t::Bytes record(std::string_view text) { return t::map({{"text", t::text(text)}}); }

// A commit with one create op per collection, each pointing at its own record block.
t::Bytes commit_frame(std::int64_t seq, const std::vector<std::string>& collections) {
  std::vector<t::Bytes> ops;
  t::Bytes car = t::car({});
  // Changes with each op so that the CIDs differ and each op finds its own block. Being 8 bits
  // wide, it repeats after 256 collections.
  std::uint8_t fill = 1;
  for (const auto& collection : collections) {
    const t::Bytes cid = t::cid_v1(0x71, fill++);
    const t::Bytes data = record(collection);
    // A CAR section is a varint length followed by the CID and the data. The length covers both of
    // them but not the varint itself.
    car = t::cat({car, t::varint(cid.size() + data.size()), cid, data});
    ops.push_back(t::map({{"action", t::text("create")},
                          {"path", t::text(collection + "/rkey")},
                          {"cid", t::link(cid)}}));
  }
  return frame("#commit", t::map({{"seq", t::integer(seq)},
                                  {"repo", t::text("did:plc:a")},
                                  {"rev", t::text("rev1")},
                                  {"time", t::text("2024-01-01T00:00:00Z")},
                                  {"blocks", t::bytes(car)},
                                  {"ops", t::array(ops)}}));
}

// Reads one label's current value. Other tests in the process may have raised it already, so
// callers take a value first and check the difference.
std::uint64_t count(quillmere::metrics::CounterFamily& family, std::string_view label) {
  return family.with(label).value();
}

// A pipeline with a real channel, one receiver and a cursor file in a fresh directory.
class Pipeline : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart. The directory is cleared here but not
  // created, so a cursor file seen later was written by the test itself.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quillmere-pipeline-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call starts with a new writer, tracker, socket output and pipeline, but sender_,
  // receiver_ and nexts_ carry over: events wait in the channel until received() takes them, and
  // nexts_ keeps growing over several runs. The locals are declared in order of use, so the
  // pipeline is destroyed before the outputs and tracker it refers to.
  void run(const quillmere::WantedSet& wanted, const std::vector<t::Bytes>& frames,
           std::int64_t now_us = kNow, std::uint64_t max_output_bytes = kNoOutputLimit) {
    quillmere::CursorWriter writer(dir_ / "cursor");
    quillmere::CursorTracker tracker(writer, 3600);
    quillmere::SocketOutput socket(sender_);
    quillmere::Output* const outputs[] = {&socket};
    FramePipeline pipeline(wanted, outputs, tracker, max_output_bytes);
    // The result is stored but not acted on, so frames after an EndConnection are still fed in.
    for (const auto& f : frames) nexts_.push_back(pipeline.handle_binary(f, now_us));
    // Order matters: the flush hands the last sequence number to the writer, then wait_idle waits
    // for the write to finish. Without both, cursor_file() could read an old file or none.
    tracker.final_flush();
    writer.wait_idle();
  }

  // Takes events until the channel has none left, so a second call returns just what was published
  // since the first.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    while (auto event = receiver_.try_recv_for_test()) out.emplace_back((*event)->json());
    return out;
  }

  // A failed read and a file without a cursor both give "none", so a test cannot tell the two
  // apart by this text.
  std::string cursor_file() {
    auto r = quillmere::read_cursor(dir_ / "cursor");
    return r && *r ? std::to_string(**r) : "none";
  }

  fs::path dir_;
  quillmere::EventSender sender_ =
      quillmere::broadcast::channel<quillmere::OutgoingEvent>(64).value();
  // Declared after sender_ because it is initialized from it. Subscribing this early means that it
  // is in place before the first frame is published.
  quillmere::EventReceiver receiver_ = sender_.subscribe();
  std::vector<Next> nexts_;
};

TEST_F(Pipeline, CountsEveryEventBeforeTheFilterAndPublishesOnlyWantedCommits) {
  namespace m = quillmere::metrics;
  const auto before_a = count(m::upstream_events(), "test.pipeline.a");
  const auto before_b = count(m::upstream_events(), "test.pipeline.b");
  const auto filtered_b = count(m::events_filtered(), "test.pipeline.b");
  const auto filtered_c = count(m::events_filtered(), "test.pipeline.c");
  const auto emitted = count(m::events_emitted(), "commit");
  const auto frames = count(m::events_received(), "commit");

  // One frame with three ops and one wanted collection. Upstream events are counted per op before
  // the filter, events_received once for the whole frame, and of the three events two are filtered
  // and one is emitted.
  run({"test.pipeline.a"},
      {commit_frame(10, {"test.pipeline.a", "test.pipeline.b", "test.pipeline.c"})});

  EXPECT_EQ(count(m::upstream_events(), "test.pipeline.a") - before_a, 1u);
  EXPECT_EQ(count(m::upstream_events(), "test.pipeline.b") - before_b, 1u);
  EXPECT_EQ(count(m::upstream_events(), "test.pipeline.c"), 1u);
  EXPECT_EQ(count(m::events_filtered(), "test.pipeline.b") - filtered_b, 1u);
  EXPECT_EQ(count(m::events_filtered(), "test.pipeline.c") - filtered_c, 1u);
  EXPECT_EQ(count(m::events_emitted(), "commit") - emitted, 1u);
  EXPECT_EQ(count(m::events_received(), "commit") - frames, 1u);
  const auto events = received();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("collection":"test.pipeline.a")"), std::string::npos);
  EXPECT_EQ(m::cursor_seq().get(), 10);
  EXPECT_EQ(cursor_file(), "10");
}

TEST_F(Pipeline, EmptyWantedSetDeliversEverythingAndNonCommitsAlwaysPass) {
  const t::Bytes identity = frame(
      "#identity",
      t::map({{"seq", t::integer(11)}, {"did", t::text("did:plc:b")}, {"time", t::text("x")}}));
  // Two events from one commit; received() takes them out of the channel, so the count after the
  // second run covers that run alone.
  run({}, {commit_frame(10, {"x.y", "x.z"})});
  EXPECT_EQ(received().size(), 2u);
  // The commit in x.y is dropped by the filter, but the identity event has no collection to match
  // and passes, which leaves one event.
  run({"only.this"}, {identity, commit_frame(12, {"x.y"})});
  const auto events = received();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("kind":"identity")"), std::string::npos);
}

TEST_F(Pipeline, TooBigCommitMovesTheCursorButPublishesNothing) {
  namespace m = quillmere::metrics;
  const auto dropped = count(m::events_dropped(), "too_big");
  const auto kind = count(m::events_received(), "commit_too_big");
  // The body has no repo, blocks or ops: the tooBig flag and a sequence number are enough for the
  // frame to be counted and the cursor to move to 77.
  run({}, {frame("#commit", t::map({{"tooBig", t::boolean(true)}, {"seq", t::integer(77)}}))});
  EXPECT_EQ(count(m::events_dropped(), "too_big") - dropped, 1u);
  EXPECT_EQ(count(m::events_received(), "commit_too_big") - kind, 1u);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(cursor_file(), "77");
}

TEST_F(Pipeline, FailedFramesAreCountedAndSkippedWithoutMovingTheCursor) {
  namespace m = quillmere::metrics;
  const auto missing = count(m::parse_errors(), "missing_record");
  const auto header = count(m::parse_errors(), "header_cbor");
  // An op whose block is not in the CAR data.
  const t::Bytes orphan =
      frame("#commit", t::map({{"seq", t::integer(5)},
                               {"repo", t::text("did:plc:a")},
                               {"rev", t::text("r")},
                               {"blocks", t::bytes(t::car({}))},
                               {"ops", t::array({t::map({{"action", t::text("create")},
                                                         {"path", t::text("a.b/c")},
                                                         {"cid", t::link(t::cid_v1())}})})}}));
  // Two good commits with two bad frames between them. The orphan fails because its CID is not in
  // the empty CAR, and the single byte 0xff fails as a header. Both good commits are published,
  // which shows that a failed frame leaves the pipeline fit for the next one.
  run({}, {commit_frame(4, {"a.b"}), orphan, t::Bytes{0xff}, commit_frame(3, {"a.b"})});
  // A bad frame does not end the connection; compare the upstream error frame below, which does.
  EXPECT_EQ(nexts_,
            (std::vector<Next>{Next::Continue, Next::Continue, Next::Continue, Next::Continue}));
  EXPECT_EQ(count(m::parse_errors(), "missing_record") - missing, 1u);
  EXPECT_EQ(count(m::parse_errors(), "header_cbor") - header, 1u);
  EXPECT_EQ(received().size(), 2u);
  // A smaller number than before is taken as it is.
  EXPECT_EQ(cursor_file(), "3");
}

// The limit covers the JSON of the events that would be published; a frame over it is a bad
// frame: counted by its class, nothing of it published or counted as received, cursor unmoved.
TEST_F(Pipeline, RefusesAFrameWhoseWantedEventsPassTheOutputLimit) {
  namespace m = quillmere::metrics;
  const quillmere::WantedSet wanted = {"t.one", "t.two"};
  // Both sequence numbers have two digits and the first op is the same, so this commit's event has
  // JSON as long as the first event of the larger frame. The limits below depend on that.
  const t::Bytes small = commit_frame(19, {"t.one"});
  const t::Bytes frame = commit_frame(20, {"t.one", "t.skip", "t.two"});
  // Measures first, without a limit: the JSON sizes of the two wanted events give the limits for
  // the cases, so the test does not depend on the exact JSON layout.
  run(wanted, {frame});
  const auto both = received();
  ASSERT_EQ(both.size(), 2u);
  const std::uint64_t size = both[0].size() + both[1].size();
  const std::uint64_t small_size = both[0].size();

  // The limit is per frame, not per run, and reaching it exactly is allowed. With `size` both
  // frames pass: 1 + 2 = 3 events, cursor 20. One byte less refuses the larger frame whole, though
  // its first event alone would fit, so 1 event is left and the cursor stays at 19. With
  // small_size - 1 both are refused and no cursor is written.
  const struct {
    const char* name;
    std::uint64_t limit;
    std::size_t published;
    std::uint64_t refused;
    std::string cursor;
  } cases[] = {
      {"the frame's events make exactly the limit", size, 3, 0, "20"},
      {"one byte over the limit", size - 1, 1, 1, "19"},
      {"only the small frame fits", small_size, 1, 1, "19"},
      {"neither fits", small_size - 1, 0, 2, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the cursor of the run before; otherwise the last case would find 19 in the file
    // instead of none.
    fs::remove_all(dir_);
    const auto refused = count(m::parse_errors(), "frame_output_too_large");
    const auto filtered = count(m::events_filtered(), "t.skip");
    const auto seen = count(m::upstream_events(), "t.skip");
    const auto frames = count(m::events_received(), "commit");
    run(wanted, {small, frame}, kNow, c.limit);
    // nexts_ still holds the results of earlier runs, so the last entry is the one for the larger
    // frame.
    EXPECT_EQ(nexts_.back(), Next::Continue);
    const auto events = received();
    EXPECT_EQ(events.size(), c.published);
    if (c.published == 3) {
      // events[0] belongs to the small frame. The two after it must match the JSON of the
      // measuring run byte for byte.
      EXPECT_EQ(events[1] + events[2], both[0] + both[1]);
    }
    EXPECT_EQ(count(m::parse_errors(), "frame_output_too_large") - refused, c.refused);
    EXPECT_EQ(count(m::events_received(), "commit") - frames, 2 - c.refused);
    // t.skip occurs in the larger frame alone, so its counters move by one when that frame is
    // accepted and not at all when it is refused. The filter counts must therefore wait until the
    // whole frame has passed the limit.
    const std::uint64_t whole = c.published == 3 ? 1 : 0;
    EXPECT_EQ(count(m::events_filtered(), "t.skip") - filtered, whole);
    EXPECT_EQ(count(m::upstream_events(), "t.skip") - seen, whole);
    EXPECT_EQ(cursor_file(), c.cursor);
  }
}

// What an output is handed, frame by frame: its seq, and per event the JSON or "-" for one the
// collection filter dropped.
class RecordingOutput final : public quillmere::Output {
 public:
  // events and encoded run in parallel, one entry per event of the frame, and a filtered event has
  // a null entry in encoded rather than being left out. The JSON is copied into the line, so the
  // record does not depend on the frame after the call.
  void take(const quillmere::FrameEvents& frame) override {
    std::string line = std::to_string(frame.seq.value_or(-1));
    EXPECT_EQ(frame.events.size(), frame.encoded.size());
    for (const auto& event : frame.encoded) line += event ? " " + std::string(event->json()) : " -";
    frames.push_back(line);
  }
  std::vector<std::string> frames;
};

// Every output gets every frame's events once, in the order given, with the filtered ones marked,
// so a durable output can number them by their place in the frame.
TEST_F(Pipeline, HandsEachFrameToEveryOutputInTurn) {
  quillmere::CursorWriter writer(dir_ / "cursor");
  quillmere::CursorTracker tracker(writer, 3600);
  RecordingOutput first;
  RecordingOutput second;
  quillmere::Output* const outputs[] = {&first, &second};
  const quillmere::WantedSet wanted{"x.keep"};
  {
    FramePipeline pipeline(wanted, outputs, tracker, kNoOutputLimit);
    pipeline.handle_binary(commit_frame(5, {"x.drop", "x.keep"}), kNow);
    // A frame with all its events filtered is still handed over, so an output sees its sequence
    // number.
    pipeline.handle_binary(commit_frame(6, {"x.drop"}), kNow);
  }
  ASSERT_EQ(first.frames.size(), 2u);
  EXPECT_EQ(first.frames, second.frames);
  // x.drop is first in the commit and x.keep second, so the line is the number 5, a dash and then
  // the JSON object. The kept event stays in second place.
  EXPECT_TRUE(first.frames[0].starts_with("5 - {")) << first.frames[0];
  EXPECT_EQ(first.frames[1], "6 -");
}

TEST_F(Pipeline, UpstreamErrorFrameEndsTheConnection) {
  const auto errors = count(quillmere::metrics::parse_errors(), "upstream_error");
  // The error frame has op -1, an empty type and an error field in the body. The valid commit
  // after it still gets a result: EndConnection is an answer for the caller to act on, and
  // handle_binary can be called again after it.
  run({}, {frame("", t::map({{"error", t::text("FutureCursor")}}), -1), commit_frame(1, {"a.b"})});
  ASSERT_EQ(nexts_.size(), 2u);
  EXPECT_EQ(nexts_[0], Next::EndConnection);
  EXPECT_EQ(count(quillmere::metrics::parse_errors(), "upstream_error") - errors, 1u);
}

// The commit's time is kNow, so the offset in each row is the lag. 2.5 s gives 2 and -0.5 s gives
// 0; -1.5 s gives -1, where rounding down would give -2.
TEST_F(Pipeline, LagGaugeTruncatesTowardZero) {
  const struct {
    std::int64_t now_us;
    std::int64_t lag;
  } cases[] = {
      {kNow + 2'500'000, 2},
      {kNow - 500'000, 0},
      {kNow - 1'500'000, -1},
  };
  for (const auto& c : cases) {
    run({}, {commit_frame(1, {"a.b"})}, c.now_us);
    EXPECT_EQ(quillmere::metrics::upstream_lag_seconds().get(), c.lag) << c.now_us;
  }
}

TEST_F(Pipeline, EventsWithoutSubscribersAreCountedAsEmittedAndLost) {
  // A channel that nobody subscribes to, used in place of the fixture's own. Both events still
  // count as emitted: the counter tells what the pipeline handed out, not what a subscriber got.
  quillmere::EventSender lonely =
      quillmere::broadcast::channel<quillmere::OutgoingEvent>(8).value();
  quillmere::CursorWriter writer(dir_ / "cursor");
  quillmere::CursorTracker tracker(writer, 3600);
  const quillmere::WantedSet wanted;
  quillmere::SocketOutput socket(lonely);
  quillmere::Output* const outputs[] = {&socket};
  FramePipeline pipeline(wanted, outputs, tracker, kNoOutputLimit);
  const auto emitted = count(quillmere::metrics::events_emitted(), "commit");
  pipeline.handle_binary(commit_frame(1, {"a.b", "a.c"}), kNow);
  EXPECT_EQ(count(quillmere::metrics::events_emitted(), "commit") - emitted, 2u);
}

// A commit of `ops` deletes in the collection x.drop.
t::Bytes deletes_frame(std::int64_t seq, int ops) {
  std::vector<t::Bytes> deletes;
  for (int i = 0; i < ops; ++i) {
    deletes.push_back(
        t::map({{"action", t::text("delete")}, {"path", t::text("x.drop/r" + std::to_string(i))}}));
  }
  return frame("#commit", t::map({{"seq", t::integer(seq)},
                                  {"repo", t::text("did:plc:a")},
                                  {"rev", t::text("rev1")},
                                  {"blocks", t::bytes(t::car({}))},
                                  {"ops", t::array(deletes)}}));
}

// A usual frame leaves the decoder its buffers for the next one; a frame that needed more than
// the bound has them taken back as soon as it is handled.
TEST_F(Pipeline, GivesTheDecoderSpaceOfAFramePastTheBoundBackAtOnce) {
  const struct {
    const char* name;
    int ops;
    bool kept;
  } cases[] = {
      {"5,000 ops", 5000, true},
      {"200,000 ops", 200000, false},
  };
  quillmere::CursorWriter writer(dir_ / "cursor");
  quillmere::CursorTracker tracker(writer, 3600);
  quillmere::SocketOutput socket(sender_);
  quillmere::Output* const outputs[] = {&socket};
  const quillmere::WantedSet wanted{"x.keep"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipeline per case, so the decoder starts without buffers from the case before.
    FramePipeline pipeline(wanted, outputs, tracker, kNoOutputLimit);
    const auto filtered = count(quillmere::metrics::events_filtered(), "x.drop");
    EXPECT_EQ(pipeline.handle_binary(deletes_frame(1, c.ops), kNow), Next::Continue);
    // All ops are in an unwanted collection, so each is decoded and counted but none is published.
    // This shows that the large frame was handled in full, not refused.
    EXPECT_EQ(count(quillmere::metrics::events_filtered(), "x.drop") - filtered,
              static_cast<std::uint64_t>(c.ops));
    EXPECT_EQ(pipeline.decoder_bytes() > quillmere::RelayDecoder::kKeptBytes, c.kept)
        << pipeline.decoder_bytes();
  }
}

// Stands in for a subscriber: it waits on the channel, counts, and ends when a receive brings no
// event, as happens once the channel is closed. The counter is held by reference and must outlive
// the coroutine's last step.
asio::awaitable<void> count_received(quillmere::EventReceiver rx, std::size_t& received) {
  for (;;) {
    const auto next = co_await rx.recv_for_test();
    if (!next) co_return;
    ++received;
  }
}

// Events go to the socket quietly: a parked subscriber wakes once a full batch of them is out,
// when the reader says it is about to wait, or when the pipeline goes; never per event.
TEST_F(Pipeline, WakesSubscribersPerBatchOrWhenTheReaderWaits) {
  constexpr std::size_t kBatch = quillmere::SocketOutput::kWakeEvery;
  // In an optional, like the pipeline below, so that the test can destroy it at a chosen point.
  // The channel has to hold a whole batch, because the subscriber takes nothing out before it is
  // woken.
  std::optional<quillmere::EventSender> sender =
      quillmere::broadcast::channel<quillmere::OutgoingEvent>(1024).value();
  quillmere::CursorWriter writer(dir_ / "cursor");
  quillmere::CursorTracker tracker(writer, 3600);
  const quillmere::WantedSet wanted;
  quillmere::SocketOutput socket(*sender);
  quillmere::Output* const outputs[] = {&socket};
  std::optional<FramePipeline> pipeline;
  pipeline.emplace(wanted, outputs, tracker, kNoOutputLimit);
  asio::io_context io;
  std::size_t received = 0;
  asio::co_spawn(io, count_received(sender->subscribe(), received), asio::detached);
  // Runs the subscriber up to its first wait. If it started later, it would find the events
  // already in the channel and count them without having been woken.
  io.poll();

  std::int64_t seq = 0;
  // Publishes one event less than a batch. They are in the channel, but the subscriber is not
  // told, so polling leaves the count at zero.
  for (std::size_t i = 0; i + 1 < kBatch; ++i) {
    pipeline->handle_binary(commit_frame(++seq, {"a.b"}), kNow);
  }
  io.poll();
  EXPECT_EQ(received, 0u);
  // The event that fills the batch wakes the subscriber, which then takes all kBatch events, not
  // just the newest.
  pipeline->handle_binary(commit_frame(++seq, {"a.b"}), kNow);
  io.poll();
  EXPECT_EQ(received, kBatch);

  pipeline->handle_binary(commit_frame(++seq, {"a.b", "a.c"}), kNow);
  io.poll();
  EXPECT_EQ(received, kBatch);
  // Stands for the reader about to wait for more input. The two events of a started batch would
  // otherwise stay unseen until enough others followed.
  pipeline->flush_outputs();
  io.poll();
  EXPECT_EQ(received, kBatch + 2);

  pipeline->handle_binary(commit_frame(++seq, {"a.b"}), kNow);
  // Destroying the pipeline wakes the subscriber for the event still pending, so the end of a
  // connection does not strand a partial batch.
  pipeline.reset();
  io.poll();
  EXPECT_EQ(received, kBatch + 3);
  socket.close();  // with the sender below, lets the subscriber finish before the io_context goes
  sender.reset();
  io.poll();
}

}  // namespace
