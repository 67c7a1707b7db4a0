/*
 * Checks how RelayDecoder turns a binary frame, a CBOR header followed directly by a CBOR body,
 * into a kind, a seq, a time and a list of events, or into a DecodeError. Small builders assemble
 * the frames, and summary() flattens the outcome to one string, so that tables can hold successes
 * and errors in the same form. The table tests take a new decoder for each row, while the reuse
 * tests run several frames through one to show that neither earlier frames nor memory kept from
 * them change a result.
 */
#include "quillmere/decode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "car.hpp"
#include "cbor_builder.hpp"

namespace quillmere {
namespace {

using namespace quillmere::test;

// Handed to decode() as the current time. It differs from the times inside the frames, so a 42 in
// an expected event's time_us shows that the event carries this argument.
constexpr std::int64_t kNowUs = 42;

// Puts a header with op 1 before the body. cat() needs no separator, since a CBOR item marks its
// own end.
Bytes message(std::string_view type, const Bytes& body) {
  return cat({map({{"t", text(type)}, {"op", uint(1)}}), body});
}

// The kind, seq and time of a decoded frame and each event as JSON, one per line; or the error.
std::string summary(RelayDecoder& decoder, const Bytes& frame) {
  auto decoded = decoder.decode(frame, kNowUs);
  if (!decoded) return decoded.error().text();
  // An absent value prints as "-", which keeps a frame without a seq apart from one whose seq is
  // 0.
  auto optional = [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "-"; };
  std::string out = fmt::format("{} seq={} time_us={}", label(decoded->kind),
                                optional(decoded->seq), optional(decoded->time_us));
  if (decoded->info_name) out += fmt::format(" name={}", *decoded->info_name);
  for (const Event& event : decoded->events) out += "\n" + encode_event(event);
  return out;
}

// Uses a new decoder for each call, so no row can depend on the one before it. The reuse tests
// also take their expected text from here.
std::string summary(const Bytes& frame) {
  RelayDecoder decoder;
  return summary(decoder, frame);
}

struct Case {
  const char* name;
  Bytes frame;
  std::string expected;
};

void check(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary(c.frame), c.expected);
  }
}

// A seq or time that has the wrong type, is out of range or cannot be parsed is left out without
// failing the frame. Negative values are kept: 1969-12-31T23:59:59Z is one second before the
// epoch, so -1000000.
TEST(DecodeFrame, ReadsTheEnvelope) {
  const Bytes body = map({{"seq", uint(7)}, {"time", text("1970-01-01T00:00:01.5Z")}});
  // Both items are read before the header is judged: a lone array gives a body error, and is
  // called no map once a body follows. Offsets count from the start of the frame: {"op": 1} takes
  // five bytes, a1 62 6f 70 01, so the bad 0x5c after it is at byte 5. An op that is absent, not
  // an integer or beyond i64 is reported as 0, and of two op keys the first counts.
  const Case cases[] = {
      {"empty frame", {}, R"(HeaderCbor("unexpected end of input"))"},
      {"malformed header", {0xa1, 0x1c, 0x00}, R"(HeaderCbor("malformed item at byte 1"))"},
      {"header only", map({{"op", uint(1)}}), R"(BodyCbor("unexpected end of input"))"},
      {"malformed body", cat({map({{"op", uint(1)}}), {0x5c}}),
       R"(BodyCbor("malformed item at byte 5"))"},
      {"body read before header shape", array({uint(1)}), R"(BodyCbor("unexpected end of input"))"},
      {"header not a map", cat({array({uint(1)}), body}), R"(BadFrame("header not a CBOR map"))"},
      {"op 2", cat({map({{"op", uint(2)}}), body}), R"(BadFrame("unexpected op 2"))"},
      {"op -2", cat({map({{"op", integer(-2)}}), body}), R"(BadFrame("unexpected op -2"))"},
      {"no op", cat({map({{"t", text("#commit")}}), body}), R"(BadFrame("unexpected op 0"))"},
      {"float op", cat({map({{"op", float64(1.0)}}), body}), R"(BadFrame("unexpected op 0"))"},
      {"op beyond i64", cat({map({{"op", uint(1ULL << 63)}}), body}),
       R"(BadFrame("unexpected op 0"))"},
      {"first op decides", cat({map({{"op", text("1")}, {"op", uint(1)}}), body}),
       R"(BadFrame("unexpected op 0"))"},
      {"no type", cat({map({{"op", uint(1)}}), body}), "unknown seq=7 time_us=1500000"},
      {"type not text", cat({map({{"op", uint(1)}, {"t", bytes({'#', 's'})}}), body}),
       "unknown seq=7 time_us=1500000"},
      {"type compared case-sensitively", message("#Sync", body), "unknown seq=7 time_us=1500000"},
      {"sync", message("#sync", body), "sync seq=7 time_us=1500000"},
      {"info with a body that is no map", message("#info", array({})), "info seq=- time_us=-"},
      {"info name",
       message("#info", map({{"name", text("OutdatedCursor")}, {"message", text("")}})),
       "info seq=- time_us=- name=OutdatedCursor"},
      {"info name not text", message("#info", map({{"name", bytes({'O'})}})),
       "info seq=- time_us=-"},
      {"name read from info frames only", message("#sync", map({{"name", text("OutdatedCursor")}})),
       "sync seq=- time_us=-"},
      {"bytes after the body", cat({message("#sync", body), {0xff, 0x1c}}),
       "sync seq=7 time_us=1500000"},
      {"seq beyond i64", message("#sync", map({{"seq", uint(1ULL << 63)}})),
       "sync seq=- time_us=-"},
      {"negative seq", message("#sync", map({{"seq", integer(-5)}})), "sync seq=-5 time_us=-"},
      {"time not parsable", message("#sync", map({{"time", text("yesterday")}})),
       "sync seq=- time_us=-"},
      {"time not text", message("#sync", map({{"time", uint(1)}})), "sync seq=- time_us=-"},
      {"time before 1970", message("#sync", map({{"time", text("1969-12-31T23:59:59Z")}})),
       "sync seq=- time_us=-1000000"},
  };
  check(cases);
}

// With op -1 a body that is a map becomes an UpstreamError instead of a decoded frame. Missing or
// non-text fields turn into empty strings, and the header's type plays no part, so #commit asks
// for no commit fields here.
TEST(DecodeFrame, ReportsErrorFrames) {
  const Bytes error_header = map({{"op", integer(-1)}});
  const Case cases[] = {
      {"error and message",
       cat({error_header, map({{"error", text("FutureCursor")}, {"message", text("too new")}})}),
       R"(UpstreamError { error: "FutureCursor", message: "too new" })"},
      {"error only", cat({error_header, map({{"error", text("ConsumerTooSlow")}})}),
       R"(UpstreamError { error: "ConsumerTooSlow", message: "" })"},
      {"neither", cat({error_header, map({{"error", uint(3)}})}),
       R"(UpstreamError { error: "", message: "" })"},
      {"type ignored", cat({map({{"op", integer(-1)}, {"t", text("#commit")}}), map({})}),
       R"(UpstreamError { error: "", message: "" })"},
      {"body not a map", cat({error_header, text("FutureCursor")}),
       R"(BadFrame("error body not a CBOR map"))"},
  };
  check(cases);
}

// The flag is honoured before the commit's fields are required: the first row has no repo and
// still succeeds. In the other map rows, "commit.repo missing" is the evidence that the flag did
// not count and the ordinary commit path was taken.
TEST(DecodeFrame, HonoursTooBigOnlyAsBooleanTrue) {
  const Case cases[] = {
      {"too big", message("#commit", map({{"tooBig", boolean(true)}, {"seq", uint(7)}})),
       "commit_too_big seq=7 time_us=-"},
      {"first tooBig decides",
       message("#commit", map({{"tooBig", boolean(false)}, {"tooBig", boolean(true)}})),
       R"(BadFrame("commit.repo missing"))"},
      {"false", message("#commit", map({{"tooBig", boolean(false)}})),
       R"(BadFrame("commit.repo missing"))"},
      {"integer 1", message("#commit", map({{"tooBig", uint(1)}})),
       R"(BadFrame("commit.repo missing"))"},
      {"body not a map", message("#commit", array({boolean(true)})),
       R"(BadFrame("commit body not a CBOR map"))"},
  };
  check(cases);
}

// Two times are in play. The first line shows the frame's own, in microseconds (2024-01-01 is
// 1704067200 seconds, times 1000000), while the event's time_us is kNowUs and its inner time is
// the text as received, parsable or not. A missing seq prints as "-" for the frame but becomes 0
// in the event. A handle that is not text is dropped, whereas did must be present and text.
TEST(DecodeFrame, TranslatesIdentityMessages) {
  const Case cases[] = {
      {"full",
       message("#identity", map({{"did", text("did:plc:a")},
                                 {"seq", uint(9)},
                                 {"time", text("2024-01-01T00:00:00Z")},
                                 {"handle", text("a.test")}})),
       "identity seq=9 time_us=1704067200000000\n"
       R"({"did":"did:plc:a","time_us":42,"kind":"identity","identity":{"seq":9,"did":"did:plc:a","time":"2024-01-01T00:00:00Z","handle":"a.test"}})"},
      {"defaults", message("#identity", map({{"did", text("did:plc:a")}, {"handle", uint(1)}})),
       "identity seq=- time_us=-\n"
       R"({"did":"did:plc:a","time_us":42,"kind":"identity","identity":{"seq":0,"did":"did:plc:a","time":""}})"},
      {"time kept verbatim, seq beyond i64 is 0",
       message("#identity", map({{"did", text("did:plc:a")},
                                 {"seq", uint(1ULL << 63)},
                                 {"time", text("not a time")}})),
       "identity seq=- time_us=-\n"
       R"({"did":"did:plc:a","time_us":42,"kind":"identity","identity":{"seq":0,"did":"did:plc:a","time":"not a time"}})"},
      {"did missing", message("#identity", map({{"handle", text("a.test")}})),
       R"(BadFrame("identity.did missing"))"},
      {"did not text", message("#identity", map({{"did", bytes({'d'})}})),
       R"(BadFrame("identity.did missing"))"},
      {"body not a map", message("#identity", null()),
       R"(BadFrame("identity body not a CBOR map"))"},
  };
  check(cases);
}

// The rules for did, seq and time match those of identity messages. active is written as false
// when the frame has no boolean for it, and status is left out when the frame has none.
TEST(DecodeFrame, TranslatesAccountMessages) {
  const Case cases[] = {
      {"full",
       message("#account", map({{"did", text("did:plc:b")},
                                {"seq", uint(3)},
                                {"time", text("2024-01-01T00:00:00Z")},
                                {"active", boolean(true)},
                                {"status", text("throttled")}})),
       "account seq=3 time_us=1704067200000000\n"
       R"({"did":"did:plc:b","time_us":42,"kind":"account","account":{"seq":3,"did":"did:plc:b","time":"2024-01-01T00:00:00Z","active":true,"status":"throttled"}})"},
      {"defaults, active 1 is false",
       message("#account", map({{"did", text("did:plc:b")}, {"active", uint(1)}})),
       "account seq=- time_us=-\n"
       R"({"did":"did:plc:b","time_us":42,"kind":"account","account":{"seq":0,"did":"did:plc:b","time":"","active":false}})"},
      {"did missing", message("#account", map({{"active", boolean(true)}})),
       R"(BadFrame("account.did missing"))"},
      {"body not a map", message("#account", uint(1)),
       R"(BadFrame("account body not a CBOR map"))"},
  };
  check(cases);
}

TEST(DecodeError, HasAClassLabelAndATextForm) {
  const Cid dag_cbor = parse_cid(cid_v1()).value().cid;
  const Cid raw = parse_cid(cid_v1(0x55)).value().cid;
  // A CID prints as 59 characters: a prefix of seven that differs by codec (bafkrei for 0x55) and
  // 52 more, all 'a' for the CIDs used here.
  const std::string zeros(52, 'a');
  const struct {
    DecodeError error;
    std::string_view label;
    std::string text;
  } cases[] = {
      {DecodeError::HeaderCbor{CborError{CborErrorCode::EndOfInput}}, "header_cbor",
       R"(HeaderCbor("unexpected end of input"))"},
      {DecodeError::BodyCbor{CborError{CborErrorCode::Malformed, 5}}, "body_cbor",
       R"(BodyCbor("malformed item at byte 5"))"},
      {DecodeError::BadFrame{BadFrameCode::OpPathWithoutSlash, "a\"b\\c"}, "bad_frame",
       R"(BadFrame("op.path 'a\"b\\c' missing '/'"))"},
      {DecodeError::CarBlock{
           CarError{.code = CarErrorCode::CidParse, .cid = {CidErrorCode::BadMultihash}}},
       "car_block", R"(CarBlock("cid parse: Failed to parse multihash"))"},
      {DecodeError::MissingRecord{dag_cbor}, "missing_record",
       R"(MissingRecord { cid: "bafyrei)" + zeros + R"(" })"},
      {DecodeError::RecordCbor{
           RecordError{.cid = raw, .code = RecordErrorCode::DuplicateKey, .offset = 7, .key = "a"}},
       "record_cbor",
       R"(RecordCbor { cid: "bafkrei)" + zeros + R"(", source: "duplicate map key \"a\"" })"},
      {DecodeError::UpstreamError{"FutureCursor", "é/ü"}, "upstream_error",
       R"(UpstreamError { error: "FutureCursor", message: "é/ü" })"},
      {DecodeError::UpstreamError{"line\nbreak\ttab\x01\x7f", ""}, "upstream_error",
       R"(UpstreamError { error: "line\nbreak\ttab\u{1}\u{7f}", message: "" })"},
      {DecodeError::FrameOutputTooLarge{67108864}, "frame_output_too_large",
       R"(FrameOutputTooLarge("frame output too large: more than 67108864 bytes of JSON"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.class_label(), c.label);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(FrameKind, HasItsLabel) {
  EXPECT_EQ(label(FrameKind::Commit), "commit");
  EXPECT_EQ(label(FrameKind::CommitTooBig), "commit_too_big");
  EXPECT_EQ(label(FrameKind::Identity), "identity");
  EXPECT_EQ(label(FrameKind::Account), "account");
  EXPECT_EQ(label(FrameKind::Sync), "sync");
  EXPECT_EQ(label(FrameKind::Info), "info");
  EXPECT_EQ(label(FrameKind::Unknown), "unknown");
}

// A text string in chunks: the decoder assembles it rather than viewing it in place.
Bytes chunked_text(std::initializer_list<std::string_view> chunks) {
  // 0x7f opens a CBOR text string of indefinite length and 0xff ends it. Each chunk between is a
  // text item with its own header, so the string's bytes are not contiguous in the frame.
  Bytes out = {0x7f};
  for (const auto chunk : chunks) out = cat({out, text(chunk)});
  return cat({out, {0xff}});
}

// blocks is a finished CAR that travels inside a CBOR byte string, hence bytes(). repo is taken as
// encoded CBOR, which lets a test pass one in chunks.
Bytes commit_message(const std::vector<Bytes>& ops, const Bytes& blocks,
                     const Bytes& repo = text("did:plc:r")) {
  return message("#commit", map({{"repo", repo},
                                 {"rev", text("3k2")},
                                 {"blocks", bytes(blocks)},
                                 {"ops", array(ops)},
                                 {"seq", uint(5)}}));
}

Bytes create(std::string_view path, const Bytes& cid) {
  return map({{"action", text("create")}, {"path", text(path)}, {"cid", link(cid)}});
}

// One decoder runs through frames that could leave something behind: several events, strings put
// together from chunks, a commit naming a CID that its CAR does not hold, and a commit whose
// second path has no slash after a good first op. The frame that follows must show no trace of
// them.
TEST(RelayDecoder, GivesTheSameEventsWhateverItDecodedBefore) {
  const Bytes records = car({{cid_v1(0x71, 0), map({{"text", text("zero")}})},
                             {cid_v1(0x71, 1), map({{"n", integer(-3)}, {"b", bytes({1})}})}});
  const std::vector<Bytes> frames = {
      commit_message({create("a.b.c/1", cid_v1(0x71, 0)), create("a.b.c/2", cid_v1(0x71, 1)),
                      create("a.b.c/3", cid_v1(0x71, 0))},
                     records),
      message("#identity", map({{"did", chunked_text({"did:plc:", "chunked"})},
                                {"handle", chunked_text({"a.", "test"})}})),
      commit_message({map({{"action", chunked_text({"cre", "ate"})},
                           {"path", chunked_text({"x.y.z/", "k"})},
                           {"cid", link(cid_v1(0x71, 1))}})},
                     records, chunked_text({"did:plc:", "other"})),
      commit_message({create("a.b.c/4", cid_v1(0x71, 2))}, records),
      message("#account", map({{"did", text("did:plc:b")}, {"status", text("deleted")}})),
      message("#sync", map({{"seq", uint(8)}})),
      commit_message({create("a.b.c/5", cid_v1(0x71, 1)), create("ab", cid_v1(0x71, 0))}, records),
      commit_message({create("a.b.c/6", cid_v1(0x71, 1))}, records),
  };
  // Every frame twice in a row, so each one also follows itself.
  RelayDecoder reused;
  for (std::size_t i = 0; i < 2 * frames.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& frame = frames[i / 2];
    // The expected side comes from a new decoder, so frames that fail are compared too, by their
    // error text.
    EXPECT_EQ(summary(reused, frame), summary(frame));
  }
}

// Capacity may exceed kKeptBytes right after a huge frame, but must be below it once the next,
// small frame is decoded. The cases get there by different routes: many ops, many blocks, and one
// record with 400000 characters of text.
TEST(RelayDecoder, GivesBackWhatAHugeFrameMadeItHold) {
  std::vector<Bytes> deletes;
  for (int i = 0; i < 3000; ++i) {
    deletes.push_back(map({{"action", text("delete")}, {"path", text("c/" + std::to_string(i))}}));
  }
  Bytes tiny_blocks = car({});
  for (int i = 0; i < 30000; ++i) {
    // Each block is a length of 8 and a CID that fills those 8 bytes, leaving no data: one byte
    // each for version, codec and digest length, three for the varint of 0x10000 + i, and two of
    // digest. Counting from 0x10000 keeps that varint at three bytes up to the last value, 95535,
    // so the fixed 8 stays right, and makes the CIDs distinct.
    const Bytes block = cat({{8}, cid_v1(0x55, 0, 2, 0x10000 + static_cast<std::uint64_t>(i))});
    tiny_blocks.insert(tiny_blocks.end(), block.begin(), block.end());
  }
  const Bytes small_car = car({{cid_v1(0x71, 0), map({{"text", text("zero")}})}});
  const struct {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"many events", commit_message(deletes, small_car)},
      {"many blocks", commit_message({}, tiny_blocks)},
      {"a large record",
       commit_message({create("a/b", cid_v1(0x71, 0))},
                      car({{cid_v1(0x71, 0), map({{"text", text(std::string(400000, 'x'))}})}}))},
  };
  const Bytes small = commit_message({create("a/b", cid_v1(0x71, 0))}, small_car);
  const std::string expected = summary(small);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayDecoder decoder;
    ASSERT_TRUE(decoder.decode(c.frame, kNowUs));
    // Shows that the frame did push the decoder over the limit; otherwise the check after the
    // small frame would prove nothing.
    EXPECT_GT(decoder.capacity_bytes(), RelayDecoder::kKeptBytes);
    EXPECT_EQ(summary(decoder, small), expected);
    EXPECT_LT(decoder.capacity_bytes(), RelayDecoder::kKeptBytes);
  }
}

// Here release() must free the memory with no further frame. Both decoders get the same 20000
// paths, as deletes and as creates, so the difference in capacity comes from what creates add.
TEST(RelayDecoder, ReleaseGivesBackAtOnceWhatAHugeFrameMadeItHold) {
  constexpr int kOps = 20000;
  const Bytes cid = cid_v1(0x71, 0);
  const Bytes small_car = car({{cid, map({{"text", text("zero")}})}});
  std::vector<Bytes> deletes;
  std::vector<Bytes> creates;
  for (int i = 0; i < kOps; ++i) {
    const std::string path = "c/" + std::to_string(i);
    deletes.push_back(map({{"action", text("delete")}, {"path", text(path)}}));
    creates.push_back(create(path, cid));
  }
  const Bytes small = commit_message({create("a/b", cid)}, small_car);
  const std::string expected = summary(small);

  RelayDecoder with_deletes;
  ASSERT_TRUE(with_deletes.decode(commit_message(deletes, small_car), kNowUs));
  RelayDecoder with_creates;
  ASSERT_TRUE(with_creates.decode(commit_message(creates, small_car), kNowUs));
  // Each create's CID text is kept for its event, and counts with the rest.
  const std::size_t cid_text_bytes = std::size_t{kOps} * 59;  // "bafyrei" and 52 characters
  // 20000 times 59 is 1180000 bytes. The creates share one CID, yet its text is counted for each
  // of them.
  EXPECT_GE(with_creates.capacity_bytes(), with_deletes.capacity_bytes() + cid_text_bytes);

  for (RelayDecoder* decoder : {&with_deletes, &with_creates}) {
    EXPECT_GT(decoder->capacity_bytes(), RelayDecoder::kKeptBytes);
    decoder->release();
    EXPECT_LT(decoder->capacity_bytes(), RelayDecoder::kKeptBytes);
    EXPECT_EQ(summary(*decoder, small), expected);
  }
}

// By default a sync frame gives its seq and time but no event, and a bad body goes unreported.
// With sync events on, did becomes required and those rows turn into errors. A missing rev is left
// out of the JSON, while seq and time fall back to 0 and an empty string.
TEST(DecodeFrame, TranslatesSyncMessagesOnlyWhenAsked) {
  const Bytes full = message("#sync", map({{"seq", uint(9)},
                                           {"did", text("did:plc:a")},
                                           {"blocks", bytes({0x0a, 0x01})},
                                           {"rev", text("3kabc")},
                                           {"time", text("2024-01-01T00:00:00Z")}}));
  const struct {
    const char* name;
    Bytes frame;
    std::string off;  // as every stream decoded before: no event, the body not read
    std::string on;
  } cases[] = {
      {"every field", full, "sync seq=9 time_us=1704067200000000",
       "sync seq=9 time_us=1704067200000000\n"
       R"({"did":"did:plc:a","time_us":42,"kind":"sync","sync":{"seq":9,"did":"did:plc:a","time":"2024-01-01T00:00:00Z","rev":"3kabc"}})"},
      {"no rev, no seq, no time", message("#sync", map({{"did", text("did:plc:a")}})),
       "sync seq=- time_us=-",
       "sync seq=- time_us=-\n"
       R"({"did":"did:plc:a","time_us":42,"kind":"sync","sync":{"seq":0,"did":"did:plc:a","time":""}})"},
      {"did missing", message("#sync", map({{"rev", text("3kabc")}})), "sync seq=- time_us=-",
       R"(BadFrame("sync.did missing"))"},
      {"body not a map", message("#sync", array({})), "sync seq=- time_us=-",
       R"(BadFrame("sync body not a CBOR map"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayDecoder off;
    EXPECT_EQ(summary(off, c.frame), c.off);
    RelayDecoder on;
    on.emit_sync_events(true);
    EXPECT_EQ(summary(on, c.frame), c.on);
  }
}

}  // namespace
}  // namespace quillmere
