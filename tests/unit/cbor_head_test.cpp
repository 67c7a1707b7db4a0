/*
 * Pins how malformed CBOR heads are refused, first through two whole readers and then through the
 * head check they share. Two helpers turn a reader's answer into one string, so a table row is
 * just bytes and the wording expected from each reader. The second test calls read_cbor_head
 * directly and compares the fields of the head it returns. Rows are independent inputs, but the
 * record writer is kept from one row to the next.
 */
#include "quillmere/cbor_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "car.hpp"
#include "cbor.hpp"
#include "cbor_builder.hpp"
#include "decode_record.hpp"
#include "record.hpp"

namespace quillmere {
namespace {

using namespace quillmere::test;

// The CBOR reader's answer for `input`: "ok", or the text of its refusal.
std::string cbor_reading(const Bytes& input) {
  // Only the item at the front is read, so "ok" says nothing about bytes that may follow it.
  const auto item = read_cbor(input);
  return item ? "ok" : item.error().message();
}

// The DAG-CBOR record reader's answer, through the decoder's text writer; the tests' tree must
// read the same.
std::string record_reading(const Bytes& input) {
  // One writer serves every call, so inputs are also read after earlier refusals, and state left
  // over from one would show up in a later row.
  static RecordJsonWriter writer;
  const Cid cid = parse_cid(cid_v1()).value().cid;
  std::string out;
  const auto refused = writer.write(input, cid, out);
  const auto tree = decode_record(input, cid);
  // Success is nullopt on both sides and a refusal is the whole RecordError, so the two must agree
  // on the verdict and on the error itself. The text in out is not compared with the tree.
  EXPECT_EQ(tree ? std::nullopt : std::optional<RecordError>(tree.error()), refused);
  return refused ? refused->message() : "ok";
}

// Both readers check heads with read_cbor_head and add the rules of their own format: the same
// malformed heads, wherever they stand, are refused by each, each in its own words. DAG-CBOR
// refuses indefinite lengths that general CBOR accepts for strings, arrays and maps.
TEST(CborHead, EveryReaderRefusesMalformedHeadsItsOwnWay) {
  // A head's first byte holds the major type in its top three bits and the additional information
  // in the low five: 0x3d is 001 11101, major 1 and info 29. Info 24 to 27 announces 1, 2, 4 or 8
  // argument bytes, 28 to 30 are reserved, and 31 means indefinite length or a break.
  const struct {
    const char* name;
    Bytes input;
    std::string cbor;    // read_cbor
    // For a cut argument the position is the byte after the head's first one: in 82 01 19 01 the
    // head 19 stands at byte 2 and the refusal names byte 3. For reserved information it is the
    // head itself, byte 1 in a1 7d 01.
    std::string record;  // the record reader
  } cases[] = {
      {"uint without its byte",
       {0x18},
       "unexpected end of input",
       "unexpected end of input at byte 1"},
      {"uint missing one of two bytes",
       {0x19, 0x01},
       "unexpected end of input",
       "unexpected end of input at byte 1"},
      {"negative missing four bytes",
       {0x3a},
       "unexpected end of input",
       "unexpected end of input at byte 1"},
      {"byte string length missing bytes",
       {0x5b, 0, 0, 0, 0, 0, 0, 0},
       "unexpected end of input",
       "unexpected end of input at byte 1"},
      {"text length without its byte",
       {0x78},
       "unexpected end of input",
       "unexpected end of input at byte 1"},
      {"array count cut short",
       {0x99, 0x00},
       "unexpected end of input",
       "unexpected end of input at byte 1"},
      {"map count cut short",
       {0xba, 0x00, 0x00},
       "unexpected end of input",
       "unexpected end of input at byte 1"},
      {"tag without its byte",
       {0xd8},
       "unexpected end of input",
       "unexpected end of input at byte 1"},
      {"float cut short",
       {0xfb, 0x3f, 0xf0},
       "unexpected end of input",
       "unexpected end of input at byte 1"},
      {"truncated head in an array",
       {0x82, 0x01, 0x19, 0x01},
       "unexpected end of input",
       "unexpected end of input at byte 3"},
      {"uint info 28",
       {0x1c},
       "malformed item at byte 0",
       "invalid additional information 28 at byte 0"},
      {"negative info 29",
       {0x3d},
       "malformed item at byte 0",
       "invalid additional information 29 at byte 0"},
      {"bytes info 30",
       {0x5e},
       "malformed item at byte 0",
       "invalid additional information 30 at byte 0"},
      {"text info 28",
       {0x7c},
       "malformed item at byte 0",
       "invalid additional information 28 at byte 0"},
      {"array info 29",
       {0x9d},
       "malformed item at byte 0",
       "invalid additional information 29 at byte 0"},
      {"map info 30",
       {0xbe},
       "malformed item at byte 0",
       "invalid additional information 30 at byte 0"},
      {"tag info 28",
       {0xdc},
       "malformed item at byte 0",
       "invalid additional information 28 at byte 0"},
      {"simple info 30",
       {0xfe},
       "malformed item at byte 0",
       "invalid additional information 30 at byte 0"},
      {"reserved map key",
       {0xa1, 0x7d, 0x01},
       "malformed item at byte 1",
       "invalid additional information 29 at byte 1"},
      {"indefinite uint", {0x1f}, "malformed item at byte 0", "indefinite length item at byte 0"},
      {"indefinite negative",
       {0x3f},
       "malformed item at byte 0",
       "indefinite length item at byte 0"},
      {"indefinite bytes", {0x5f, 0xff}, "ok", "indefinite length item at byte 0"},
      {"indefinite text", {0x7f, 0xff}, "ok", "indefinite length item at byte 0"},
      {"indefinite array", {0x9f, 0xff}, "ok", "indefinite length item at byte 0"},
      {"indefinite map", {0xbf, 0xff}, "ok", "indefinite length item at byte 0"},
      {"indefinite tag",
       {0xdf, 0x01},
       "malformed item at byte 0",
       "indefinite length item at byte 0"},
      {"break", {0xff}, "unexpected break at byte 0", "unexpected break at byte 0"},
      {"indefinite array inside an array",
       {0x81, 0x9f, 0xff},
       "ok",
       "indefinite length item at byte 1"},
      {"two-byte simple 0",
       {0xf8, 0x00},
       "malformed item at byte 0",
       "unsupported simple value at byte 0"},
      {"two-byte simple 20",
       {0xf8, 0x14},
       "malformed item at byte 0",
       "unsupported simple value at byte 0"},
      {"two-byte simple 31",
       {0xf8, 0x1f},
       "malformed item at byte 0",
       "unsupported simple value at byte 0"},
      {"two-byte simple 24 in a map",
       {0xa1, 0x61, 'a', 0xf8, 0x18},
       "malformed item at byte 3",
       "unsupported simple value at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cbor_reading(c.input), c.cbor);
    EXPECT_EQ(record_reading(c.input), c.record);
  }
}

// The one check itself: what it refuses, and the head it reads otherwise.
TEST(CborHead, ReadsOrRefusesTheHeadAtTheFront) {
  // The 0xdc row supplies eight further bytes, so its refusal can only come from the reserved
  // info, not from a short input. A lone 0xff is an ordinary head at this level; refusing it as a
  // misplaced break is up to the readers.
  const struct {
    const char* name;
    Bytes input;
    // For 59 01 02 the first byte gives major 2 and info 25, the next two give 1 * 256 + 2 = 258,
    // and the length 3 counts the first byte too, hence "2 25 258 3". An indefinite head has
    // argument 0.
    std::string expected;  // "major info argument length", or the refusal
  } cases[] = {
      {"empty", {}, "truncated"},
      {"small", {0x17}, "0 23 23 1"},
      {"one byte", {0x38, 0xff}, "1 24 255 2"},
      {"two bytes", {0x59, 0x01, 0x02}, "2 25 258 3"},
      {"four bytes", {0x7a, 0x01, 0x02, 0x03, 0x04}, "3 26 16909060 5"},
      {"eight bytes", {0x9b, 0, 0, 0, 1, 0, 0, 0, 0}, "4 27 4294967296 9"},
      {"eight bytes, one short", {0x9b, 0, 0, 0, 1, 0, 0, 0}, "truncated"},
      {"indefinite", {0xbf}, "5 31 0 1"},
      {"break", {0xff}, "7 31 0 1"},
      {"reserved 28", {0xdc, 0, 0, 0, 0, 0, 0, 0, 0}, "reserved"},
      {"reserved 30", {0xfe}, "reserved"},
      {"bytes after the head left alone", {0x01, 0xff}, "0 1 1 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto head = read_cbor_head(c.input);
    // An error other than Truncated is spelled "reserved", so a further error value would need its
    // own branch here.
    const std::string got = head ? std::to_string(head->major) + " " + std::to_string(head->info) +
                                       " " + std::to_string(head->argument) + " " +
                                       std::to_string(head->length)
                            : head.error() == CborHeadError::Truncated ? "truncated"
                                                                       : "reserved";
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace quillmere
