/*
 * Checks how RelayDecoder turns a commit frame into events, from the CBOR body through the CAR of
 * blocks to the JSON text of a record. Small builders assemble ops, a body and a frame; translate
 * decodes the frame and flattens the outcome to one string, which check compares with a table.
 * Tests that look at shared text, the number of events or the error's type call decode_commit
 * themselves and keep the frame and the decoder as locals while they use the events. The last test
 * covers cid_from_value on its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "car.hpp"
#include "cbor.hpp"
#include "cbor_builder.hpp"
#include "quillmere/decode.hpp"

namespace quillmere {
namespace {

using namespace quillmere::test;

// The text forms of cid_v1(0x71, 0) and cid_v1(0x71, 1). Expected JSON and errors are put together
// from them, so they must change along with that builder.
const std::string kCid0 = "bafyreiaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kCid1 = "bafyreiabaeaqcaibaeaqcaibaeaqcaibaeaqcaibaeaqcaibaeaqcaibae";

Bytes post(std::string_view s) { return map({{"text", text(s)}}); }

// A CAR holding the record "zero" under cid_v1(0x71, 0) and "one" under cid_v1(0x71, 1).
Bytes two_records() {
  return car({{cid_v1(0x71, 0), post("zero")}, {cid_v1(0x71, 1), post("one")}});
}

// The cid is an already encoded CBOR value and goes in as it is, so a caller can pass a link, a
// null or a tag around text.
Bytes op(std::string_view action, std::string_view path, const Bytes& cid) {
  return map({{"action", text(action)}, {"path", text(path)}, {"cid", cid}});
}
Bytes op(std::string_view action, std::string_view path) {
  return map({{"action", text(action)}, {"path", text(path)}});
}

// A complete commit body unless a test replaces the CAR. The blocks argument is the bare CAR, and
// its byte string head is added here. seq appears in none of the expected events.
Bytes body(const std::vector<Bytes>& ops, const Bytes& blocks = two_records()) {
  return map({{"repo", text("did:plc:r")},
              {"rev", text("3k2")},
              {"blocks", bytes(blocks)},
              {"ops", array(ops)},
              {"seq", uint(5)}});
}

// A frame of the commit message with `commit_body`.
Bytes commit_frame(const Bytes& commit_body) {
  // A frame is two CBOR items back to back, the header map and then the body, with no length or
  // separator between them.
  return cat({map({{"op", uint(1)}, {"t", text("#commit")}}), commit_body});
}

// The events of `frame`, which they view, or why there are none.
std::expected<std::span<const Event>, DecodeError> decode_commit(RelayDecoder& decoder,
                                                                 const Bytes& frame) {
  // The 42 comes back as time_us in the expected events. The decoder is the caller's, not a local
  // here, because the span returned below owns nothing.
  auto decoded = decoder.decode(frame, 42);
  if (!decoded) return std::unexpected(decoded.error());
  EXPECT_EQ(decoded->kind, FrameKind::Commit);
  return decoded->events;
}

// The events as JSON lines, or the error's text.
std::string translate(const Bytes& commit_body) {
  // Held in a variable until the events have been encoded; a temporary inside the call would be
  // gone before the loop reads them.
  const Bytes frame = commit_frame(commit_body);
  RelayDecoder decoder;
  auto events = decode_commit(decoder, frame);
  if (!events) return events.error().text();
  std::string out;
  for (const Event& event : *events) {
    // The newline goes in front of the second and later events, so a commit without ops gives an
    // empty string and there is no trailing newline.
    out += (out.empty() ? "" : "\n") + encode_event(event);
  }
  return out;
}

struct Case {
  const char* name;
  Bytes body;
  std::string expected;
};

// Each row goes through translate and so gets a new decoder; nothing carries over from the row
// before.
void check(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(translate(c.body), c.expected);
  }
}

TEST(DecodeCommit, TranslatesEveryOpInOrder) {
  // The path is split at its first slash, so a/b/c gives collection a and rkey b/c. A delete needs
  // no block: one row names cid_v1(0x71, 9), which the CAR doesn't hold, and still succeeds.
  // Strings sent in chunks are joined before use, so "a/" and "b" make the path a/b, and the CAR
  // may arrive in pieces as well.
  const Case cases[] = {
      {"create, delete, update",
       body({op("create", "app.bsky.feed.post/a", link(cid_v1(0x71, 0))),
             op("delete", "app.bsky.feed.like/b"),
             op("update", "app.bsky.actor.profile/self", link(cid_v1(0x71, 1)))}),
       R"({"did":"did:plc:r","time_us":42,"kind":"commit","commit":{"rev":"3k2","operation":"create","collection":"app.bsky.feed.post","rkey":"a","cid":")" +
           kCid0 + R"(","record":{"text":"zero"}}})" + "\n" +
           R"({"did":"did:plc:r","time_us":42,"kind":"commit","commit":{"rev":"3k2","operation":"delete","collection":"app.bsky.feed.like","rkey":"b"}})" +
           "\n" +
           R"({"did":"did:plc:r","time_us":42,"kind":"commit","commit":{"rev":"3k2","operation":"update","collection":"app.bsky.actor.profile","rkey":"self","cid":")" +
           kCid1 + R"(","record":{"text":"one"}}})"},
      {"no ops", body({}), ""},
      {"rkey keeps later slashes", body({op("delete", "a/b/c")}),
       R"({"did":"did:plc:r","time_us":42,"kind":"commit","commit":{"rev":"3k2","operation":"delete","collection":"a","rkey":"b/c"}})"},
      {"delete ignores its cid",
       body({op("delete", "a/b", null()), op("delete", "a/c", link(cid_v1(0x71, 9)))}),
       R"({"did":"did:plc:r","time_us":42,"kind":"commit","commit":{"rev":"3k2","operation":"delete","collection":"a","rkey":"b"}})"
       "\n"
       R"({"did":"did:plc:r","time_us":42,"kind":"commit","commit":{"rev":"3k2","operation":"delete","collection":"a","rkey":"c"}})"},
      {"cid without the leading zero byte, two ops on one block",
       body({op("update", "a/b", tag(42, bytes(cid_v1(0x71, 1)))),
             op("create", "a/c", link(cid_v1(0x71, 1)))}),
       R"({"did":"did:plc:r","time_us":42,"kind":"commit","commit":{"rev":"3k2","operation":"update","collection":"a","rkey":"b","cid":")" +
           kCid1 + R"(","record":{"text":"one"}}})" + "\n" +
           R"({"did":"did:plc:r","time_us":42,"kind":"commit","commit":{"rev":"3k2","operation":"create","collection":"a","rkey":"c","cid":")" +
           kCid1 + R"(","record":{"text":"one"}}})"},
      {"chunked path and blocks",
       map({{"repo", text("did:plc:r")},
            {"rev", text("3k2")},
            {"blocks", cat({{0x5f}, bytes(two_records()), bytes({}), {0xff}})},
            {"ops", array({map({{"action", text("create")},
                                {"path", {0x7f, 0x62, 'a', '/', 0x61, 'b', 0xff}},
                                {"cid", link(cid_v1(0x71, 0))}})})}}),
       R"({"did":"did:plc:r","time_us":42,"kind":"commit","commit":{"rev":"3k2","operation":"create","collection":"a","rkey":"b","cid":")" +
           kCid0 + R"(","record":{"text":"zero"}}})"},
  };
  check(cases);
}

TEST(DecodeCommit, ChecksTheBodyInOrder) {
  const Bytes blocks = bytes(two_records());
  const Bytes ops = array({});
  // An empty map is reported as a missing repo, so that field is checked before the others. A
  // field of the wrong type counts as missing, and of two equal keys the first decides even if the
  // second would do. The CAR is opened even when no op needs a block: 05 00 announces a header of
  // five bytes with one present, and a body of deletes alone is refused for it.
  const Case cases[] = {
      {"not a map", array({}), R"(BadFrame("commit body not a CBOR map"))"},
      {"nothing", map({}), R"(BadFrame("commit.repo missing"))"},
      {"repo not text", map({{"repo", bytes({'d'})}, {"rev", text("r")}}),
       R"(BadFrame("commit.repo missing"))"},
      {"rev missing", map({{"repo", text("did")}, {"blocks", blocks}, {"ops", ops}}),
       R"(BadFrame("commit.rev missing"))"},
      {"blocks missing", map({{"repo", text("did")}, {"rev", text("r")}, {"ops", ops}}),
       R"(BadFrame("commit.blocks missing"))"},
      {"blocks as text",
       map({{"repo", text("did")}, {"rev", text("r")}, {"blocks", text("")}, {"ops", ops}}),
       R"(BadFrame("commit.blocks missing"))"},
      {"ops missing", map({{"repo", text("did")}, {"rev", text("r")}, {"blocks", blocks}}),
       R"(BadFrame("commit.ops missing or not array"))"},
      {"ops a map",
       map({{"repo", text("did")}, {"rev", text("r")}, {"blocks", blocks}, {"ops", map({})}}),
       R"(BadFrame("commit.ops missing or not array"))"},
      {"first repo decides", map({{"repo", uint(1)}, {"repo", text("did")}}),
       R"(BadFrame("commit.repo missing"))"},
      {"empty CAR without ops", body({}, {}),
       R"(CarBlock("car header length varint: failed to fill whole buffer"))"},
      {"bad CAR with deletes only", body({op("delete", "a/b")}, {0x05, 0x00}),
       R"(CarBlock("car header: advance past end"))"},
  };
  check(cases);
}

TEST(DecodeCommit, ChecksEachOpInOrder) {
  const Bytes good = op("create", "a/b", link(cid_v1(0x71, 0)));
  // An op is checked from path to action to cid to block: "Create" on the path abc is reported for
  // its path, not its action. An action that is absent or not text reads as ''. A cid that is
  // present but can't be parsed is reported as missing. Blocks are found by the whole CID, so the
  // same digest under codec 0x55 doesn't match. One bad op costs the whole commit, good ops before
  // it included.
  const Case cases[] = {
      {"op not a map", body({good, array({})}), R"(BadFrame("commit.ops[] not a CBOR map"))"},
      {"empty op", body({map({})}), R"(BadFrame("op.path missing"))"},
      {"path not text", body({map({{"action", text("delete")}, {"path", bytes({'a', '/', 'b'})}})}),
       R"(BadFrame("op.path missing"))"},
      {"path without slash", body({op("delete", "abc")}),
       R"(BadFrame("op.path 'abc' missing '/'"))"},
      {"empty collection", body({op("delete", "/abc")}), R"(BadFrame("op.path '/abc' malformed"))"},
      {"empty rkey", body({op("delete", "abc/")}), R"(BadFrame("op.path 'abc/' malformed"))"},
      {"path before action", body({op("Create", "abc")}),
       R"(BadFrame("op.path 'abc' missing '/'"))"},
      {"action case-sensitive", body({op("Create", "a/b", link(cid_v1(0x71, 0)))}),
       R"(BadFrame("unknown op action 'Create'"))"},
      {"action missing", body({map({{"path", text("a/b")}})}),
       R"(BadFrame("unknown op action ''"))"},
      {"action not text", body({map({{"action", uint(1)}, {"path", text("a/b")}})}),
       R"(BadFrame("unknown op action ''"))"},
      {"create without cid", body({op("create", "a/b")}),
       R"(BadFrame("op.cid missing for action=create"))"},
      {"update with null cid", body({op("update", "a/b", null())}),
       R"(BadFrame("op.cid missing for action=update"))"},
      {"cid under another tag", body({op("create", "a/b", tag(43, bytes(cid_v1())))}),
       R"(BadFrame("op.cid missing for action=create"))"},
      {"cid as tagged text", body({op("create", "a/b", tag(42, text("bafy")))}),
       R"(BadFrame("op.cid missing for action=create"))"},
      {"unparsable cid", body({op("create", "a/b", link(cid_v1(0x71, 0, 65)))}),
       R"(BadFrame("op.cid missing for action=create"))"},
      {"cid with trailing bytes",
       body({op("create", "a/b", tag(42, bytes(cat({{0}, cid_v1(0x71, 0), {1, 2}}))))}),
       R"({"did":"did:plc:r","time_us":42,"kind":"commit","commit":{"rev":"3k2","operation":"create","collection":"a","rkey":"b","cid":")" +
           kCid0 + R"(","record":{"text":"zero"}}})"},
      {"block absent after a good op", body({good, op("create", "a/c", link(cid_v1(0x71, 2)))}),
       R"(MissingRecord { cid: "bafyreiacaibaeaqcaibaeaqcaibaeaqcaibaeaqcaibaeaqcaibaeaqcai" })"},
      {"same digest, other codec", body({op("create", "a/b", link(cid_v1(0x55, 0)))}),
       R"(MissingRecord { cid: "bafkreiaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" })"},
  };
  check(cases);
}

TEST(DecodeCommit, ReportsAnUnreadableRecordWithItsCid) {
  // The second block, a1 01 02, is the map {1: 2}: well-formed CBOR, but a record's map keys must
  // be text.
  const Bytes blocks =
      car({{cid_v1(0x71, 0), post("fine")}, {cid_v1(0x71, 1), {0xa1, 0x01, 0x02}}});
  const Bytes input =
      body({op("create", "a/b", link(cid_v1(0x71, 0))), op("update", "a/c", link(cid_v1(0x71, 1)))},
           blocks);
  const Bytes frame = commit_frame(input);
  RelayDecoder decoder;
  auto events = decode_commit(decoder, frame);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().class_label(), "record_cbor") << events.error().text();
  // get_if gives null if the error holds another alternative, so the assertion below has to come
  // before the dereference.
  const auto* error = std::get_if<DecodeError::RecordCbor>(&events.error().variant());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(cid_to_string(error->error.cid), kCid1);
  EXPECT_FALSE(error->error.message().empty());
}

// A block named by several ops is decoded once: the events hold the same record.
TEST(DecodeCommit, SharesOneRecordAmongTheOpsOnABlock) {
  // The first and fourth ops name one block through differently encoded cids, the fourth without
  // the leading zero byte, so sharing has to go by the parsed CID and not by its raw bytes.
  const Bytes input =
      body({op("create", "a/1", link(cid_v1(0x71, 0))), op("update", "a/2", link(cid_v1(0x71, 1))),
            op("delete", "a/3"), op("create", "a/4", tag(42, bytes(cid_v1(0x71, 0)))),
            op("create", "a/5", link(cid_v1(0x71, 1)))});
  const Bytes frame = commit_frame(input);
  RelayDecoder decoder;
  auto events = decode_commit(decoder, frame);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 5u);
  const auto record = [&](std::size_t i) { return (*events)[i].commit->record; };
  ASSERT_NE(record(0), std::nullopt);
  ASSERT_NE(record(1), std::nullopt);
  EXPECT_EQ(record(2), std::nullopt);
  ASSERT_NE(record(3), std::nullopt);
  ASSERT_NE(record(4), std::nullopt);
  // The very same text, not a second one written alike.
  EXPECT_EQ(record(3)->data(), record(0)->data());
  EXPECT_EQ(record(4)->data(), record(1)->data());
  EXPECT_EQ(*record(0), R"({"text":"zero"})");
  EXPECT_EQ(*record(1), R"({"text":"one"})");
}

TEST(DecodeCommit, SharesRecordsAmongManyBlocksEachNamedByManyOps) {
  // 300 blocks, of which 200 are named by three ops each, spread over the op list.
  const auto cid = [](int i) {
    // The narrowed second argument repeats after 256 values, so the fourth changes with i / 256 to
    // keep the 300 CIDs distinct: 0 and 256 both narrow to 0 but get 0x12 and 0x13.
    return cid_v1(0x71, static_cast<std::uint8_t>(i), 32,
                  0x12 + static_cast<std::uint64_t>(i) / 256);
  };
  // Starts from a CAR without blocks. The loop appends each block as a varint holding the joint
  // length of CID and data, then the CID, then the data.
  Bytes blocks = car({});
  for (int i = 0; i < 300; ++i) {
    const Bytes data = post("r" + std::to_string(i));
    blocks = cat({blocks, varint(cid(i).size() + data.size()), cid(i), data});
  }
  std::vector<Bytes> ops;
  // With the rounds on the outside, ops on the same block lie 200 apart and op e names block e %
  // 200. Blocks 200 to 299 are in the CAR but named by no op.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) {
      ops.push_back(
          op("create", "c/" + std::to_string(round) + "-" + std::to_string(i), link(cid(i))));
    }
  }
  const Bytes input = body(ops, blocks);
  const Bytes frame = commit_frame(input);
  RelayDecoder decoder;
  auto events = decode_commit(decoder, frame);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 600u);
  std::vector<const char*> distinct;
  for (std::size_t e = 0; e < events->size(); ++e) {
    const auto record = (*events)[e].commit->record;
    ASSERT_NE(record, std::nullopt);
    EXPECT_EQ(*record, R"({"text":"r)" + std::to_string(e % 200) + R"("})");
    // Op 401, for example, must point at the very text that op 1 points at.
    EXPECT_EQ(record->data(), (*events)[e % 200].commit->record->data());
    if (std::find(distinct.begin(), distinct.end(), record->data()) == distinct.end()) {
      distinct.push_back(record->data());
    }
  }
  // The address check above shows that ops on one block share their text; this count shows that
  // different blocks don't.
  EXPECT_EQ(distinct.size(), 200u);
}

TEST(DecodeCommit, FailsAtTheFirstBadOpWhenBlocksAreShared) {
  const Bytes blocks =
      car({{cid_v1(0x71, 0), post("fine")}, {cid_v1(0x71, 1), {0xa1, 0x01, 0x02}}});
  const Bytes fine = link(cid_v1(0x71, 0));
  const Bytes broken = link(cid_v1(0x71, 1));
  const Bytes absent = link(cid_v1(0x71, 2));
  // In a1 01 02 the map head is byte 0 and the integer key byte 1. The position counts from the
  // start of the block, not of the frame.
  const std::string broken_text =
      R"(RecordCbor { cid: ")" + kCid1 + R"(", source: "map key is not a text string at byte 1" })";
  const std::string absent_text =
      R"(MissingRecord { cid: "bafyreiacaibaeaqcaibaeaqcaibaeaqcaibaeaqcaibaeaqcaibaeaqcai" })";
  // The error reported is that of the first bad op in list order. In the third row the absent
  // block is named before the unreadable one, and in the fourth the bad path comes first, so a
  // decoder that read shared blocks ahead of the ops would have to hold back their errors.
  const Case cases[] = {
      {"an unreadable block named twice",
       body({op("create", "a/b", broken), op("create", "a/c", broken)}, blocks), broken_text},
      {"an unreadable block after a shared good one",
       body({op("create", "a/b", fine), op("create", "a/c", fine), op("update", "a/d", broken)},
            blocks),
       broken_text},
      {"a missing block after a shared good one",
       body({op("create", "a/b", fine), op("create", "a/c", fine), op("create", "a/d", absent),
             op("create", "a/e", broken)},
            blocks),
       absent_text},
      {"a bad path before a shared unreadable block",
       body({op("create", "a/b", fine), op("create", "ab", broken), op("create", "a/c", broken)},
            blocks),
       R"(BadFrame("op.path 'ab' missing '/'"))"},
  };
  check(cases);
}

TEST(DecodeCommit, KeepsLargeOpListsWhole) {
  // Deletes need no block, so only the length of the list matters here. The count and the last
  // rkey, 2999, show that nothing was dropped or cut off at the tail.
  std::vector<Bytes> ops;
  for (int i = 0; i < 3000; ++i) ops.push_back(op("delete", "c/" + std::to_string(i)));
  const Bytes input = body(ops);
  const Bytes frame = commit_frame(input);
  RelayDecoder decoder;
  auto events = decode_commit(decoder, frame);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3000u);
  EXPECT_EQ(events->back().commit->rkey, "2999");
}

TEST(CidFromValue, AcceptsTag42AroundBytes) {
  // At most one leading zero byte is dropped: with two, the second is left in front of the CID and
  // the result is "none". Chunks are joined first, so a zero byte in a chunk of its own still
  // counts as the prefix. Bytes after a complete CID are ignored.
  const struct {
    const char* name;
    Bytes value;
    std::string expected;  // rendered CID, or "none"
  } cases[] = {
      {"with zero byte", link(cid_v1()), kCid0},
      {"without zero byte", tag(42, bytes(cid_v1())), kCid0},
      {"version 0", link(cid_v0()), "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51"},
      {"trailing bytes ignored", tag(42, bytes(cat({cid_v1(), {0xff}}))), kCid0},
      {"only the zero byte", tag(42, bytes({0x00})), "none"},
      {"two zero bytes", tag(42, bytes(cat({{0x00, 0x00}, cid_v1()}))), "none"},
      {"chunked bytes", tag(42, cat({{0x5f}, bytes({0x00}), bytes(cid_v1()), {0xff}})), kCid0},
      {"other tag", tag(41, bytes(cid_v1())), "none"},
      {"tag around text", tag(42, text("bafy")), "none"},
      {"bare bytes", bytes(cid_v1()), "none"},
      {"null", null(), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = read_cbor(c.value);
    // Makes sure a "none" below comes from cid_from_value and not from a row that isn't valid
    // CBOR.
    ASSERT_TRUE(item);
    const auto cid = cid_from_value(item->value);
    EXPECT_EQ(cid ? cid_to_string(*cid) : "none", c.expected);
  }
}

}  // namespace
}  // namespace quillmere
