/*
 * Replays recorded relay frames through RelayDecoder and compares the encoded events with recorded
 * JSON lines. FrameDecoder splits a data file into frames, replay decodes them in file order and
 * gathers events, errors and counts per kind, and the tests hold these against fixed numbers and
 * the matching lines file. The decoder gets a constant as the current time, which makes the output
 * repeatable. A deliberate change in the encoded form therefore needs new recorded lines.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "quillmere/decode.hpp"
#include "quillmere/event.hpp"
#include "quillmere/ipc.hpp"

namespace quillmere {
namespace {

// Records of a 4-byte little-endian length and one frame.
std::vector<std::vector<std::uint8_t>> read_frames(const std::string& name) {
  std::ifstream in(std::string(QUILLMERE_TEST_DATA) + "/" + name, std::ios::binary);
  // The largest u32 as limit means that no length prefix can be refused for its size, so the
  // recordings may hold frames over the usual limit.
  FrameDecoder decoder(std::numeric_limits<std::uint32_t>::max());
  decoder.feed(std::string{std::istreambuf_iterator<char>(in), {}});
  std::vector<std::vector<std::uint8_t>> frames;
  // The loop ends when no complete frame is left. A frame of length zero is still a frame and
  // doesn't end it.
  while (const auto frame = decoder.next().value())
    frames.emplace_back(frame->begin(), frame->end());
  // Bytes left over mean that the data file breaks off inside a frame.
  EXPECT_EQ(decoder.buffered(), 0u);
  return frames;
}

std::vector<std::string> read_lines(const std::string& name) {
  std::ifstream in(std::string(QUILLMERE_TEST_DATA) + "/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr std::int64_t kNowUs = 1765766400123456;

struct Replay {
  std::vector<std::string> events;   // encoded, without the time_us member
  std::map<std::string, int> kinds;  // frame label or error class -> frames
  std::vector<std::string> errors;
};

Replay replay(const std::string& frames_file) {
  Replay out;
  // The member is cut out together with its trailing comma, so that the rest stays valid JSON and
  // matches the recorded lines, which have no time_us.
  const std::string stamp = "\"time_us\":" + std::to_string(kNowUs) + ",";
  RelayDecoder decoder;
  for (const auto& frame : read_frames(frames_file)) {
    auto decoded = decoder.decode(frame, kNowUs);
    if (!decoded) {
      // A frame that fails to decode is counted under its error class in the same map as the good
      // frames, so the counts add up to the number of frames in the file.
      ++out.kinds[std::string(decoded.error().class_label())];
      out.errors.push_back(decoded.error().text());
      continue;
    }
    ++out.kinds[std::string(label(decoded->kind))];
    for (const Event& event : decoded->events) {
      std::string json = encode_event(event);
      const auto at = json.find(stamp);
      EXPECT_NE(at, std::string::npos) << json;
      // Erasing at npos would throw, so a missing stamp is reported above and the event is kept as
      // it is.
      if (at != std::string::npos) json.erase(at, stamp.size());
      out.events.push_back(std::move(json));
    }
  }
  return out;
}

// Returns void because the ASSERT macros leave the function with a plain return. The sizes are
// checked first, which keeps expected[i] in range, and the first differing line ends the
// comparison instead of flooding the output.
void expect_same_lines(const std::vector<std::string>& actual,
                       const std::vector<std::string>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_EQ(actual[i], expected[i]) << "event " << i;
  }
}

TEST(Golden, MixedWorkloadGivesTheRecordedEvents) {
  const Replay r = replay("pds-mixed.frames");
  EXPECT_EQ(r.kinds, (std::map<std::string, int>{
                         {"account", 22}, {"commit", 1368}, {"identity", 19}, {"sync", 13}}));
  // The counts above come to 1422 frames, fewer than the events, so a frame can give more than one
  // event.
  EXPECT_EQ(r.events.size(), 1646u);
  expect_same_lines(r.events, read_lines("pds-mixed.events.jsonl"));
}

TEST(Golden, ReconnectFramesStartWithAnUpstreamError) {
  const Replay r = replay("pds-edge.frames");
  EXPECT_EQ(r.errors,
            (std::vector<std::string>{
                R"(UpstreamError { error: "FutureCursor", message: "Cursor in the future." })"}));
  EXPECT_EQ(r.kinds, (std::map<std::string, int>{
                         {"commit", 4}, {"identity", 1}, {"info", 1}, {"upstream_error", 1}}));
  expect_same_lines(r.events, read_lines("pds-edge.events.jsonl"));
}

TEST(Golden, SequenceAndTimeComeFromEveryMessageFrame) {
  std::int64_t expected_seq = 1;
  RelayDecoder decoder;
  for (const auto& frame : read_frames("pds-mixed.frames")) {
    auto decoded = decoder.decode(frame, kNowUs);
    ASSERT_TRUE(decoded);
    // The recording numbers its frames 1, 2, 3 and so on without gaps, so a skipped or reordered
    // frame fails here.
    EXPECT_EQ(decoded->seq, expected_seq++);
    ASSERT_TRUE(decoded->time_us);
    // The workload was recorded in December 2026.
    EXPECT_GT(*decoded->time_us, 1795000000000000);
    // kNowUs lies below this whole range, so a decoder that handed back the current time instead
    // of the frame's own would fail.
    EXPECT_LT(*decoded->time_us, 1798761600000000);
  }
}

}  // namespace
}  // namespace quillmere
