/*
 * Exercises three steps on CAR input: parsing a CID from bytes, rendering it as text, and indexing
 * the blocks of a whole file by CID. Inputs are built byte by byte with the builder helpers, so a
 * case can hold encodings a normal writer would not produce. Raw bytes go through parse_cid to a
 * Cid, and read_car fills a BlockMap that is then queried with CIDs parsed the same way. Failures
 * are compared by full message text, so rewording an error or reordering the checks behind it
 * breaks these tables.
 */
#include "car.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <new>
#include <optional>
#include <string>

#include "allocation_counter.hpp"
#include "cbor_builder.hpp"
#include "reference_base.hpp"

namespace quillmere {
namespace {

using namespace quillmere::test;

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. A failed parse is recorded, and the default Cid lets the calling test
// run on.
Cid parsed(const Bytes& bytes) {
  const auto cid = parse_cid(bytes);
  EXPECT_TRUE(cid.has_value()) << cid.error().message();
  return cid ? cid->cid : Cid{};
}

// Copies into a vector because std::span has no equality operator, while Bytes can be compared
// directly in the expectations.
Bytes view_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The blocks of `car` in a map of their own.
std::expected<BlockMap, CarError> indexed(std::span<const std::uint8_t> car) {
  // The map is handed out only after the whole read succeeds. If a later block fails, the blocks
  // before it are dropped along with the local map.
  BlockMap map;
  if (auto read = read_car(car, map); !read) return std::unexpected(read.error());
  return map;
}

// The data of the block `cid` names in `map`, if it holds one.
std::optional<Bytes> block(const BlockMap& map, const Cid& cid) {
  // An absent CID gives nullopt and a block without data gives empty Bytes, so the tests can tell
  // the two apart.
  const auto index = map.index_of(cid);
  if (!index) return std::nullopt;
  return view_bytes(map.data(*index));
}

TEST(ParseCid, ReadsBothVersions) {
  const Cid v1 = parsed(cid_v1(0x55, 7, 3, 0x1e));
  EXPECT_EQ(v1.version, 1);
  EXPECT_EQ(v1.codec, 0x55u);
  EXPECT_EQ(v1.hash_code, 0x1eu);
  EXPECT_EQ(view_bytes(v1.digest_bytes()), (Bytes{7, 7, 7}));

  // A version 0 CID is a bare multihash, 0x12 0x20 and 32 digest bytes, and carries no codec. The
  // parser has to supply 0x70 itself.
  const Cid v0 = parsed(cid_v0(9));
  EXPECT_EQ(v0.version, 0);
  EXPECT_EQ(v0.codec, 0x70u);
  EXPECT_EQ(v0.hash_code, 0x12u);
  EXPECT_EQ(view_bytes(v0.digest_bytes()), Bytes(32, 9));

  const struct {
    const char* name;
    Bytes input;
    // Bytes the CID takes up, not the size of the input. A default v1 CID is four one-byte varints
    // and 32 digest bytes, so 36 even with two data bytes behind it; codec 0x0129 needs a two-byte
    // varint, which makes 37.
    std::size_t length;
  } lengths[] = {
      {"v1 followed by data", cat({cid_v1(), {0xa0, 0x01}}), 36},
      {"v1 empty digest", cid_v1(0x71, 0, 0), 4},
      {"v1 64-byte digest", cid_v1(0x71, 1, 64), 68},
      {"v1 two-byte codec", cid_v1(0x0129), 37},
      {"v0 followed by data", cat({cid_v0(), {0x00}}), 34},
  };
  for (const auto& c : lengths) {
    SCOPED_TRACE(c.name);
    const auto cid = parse_cid(c.input);
    ASSERT_TRUE(cid.has_value()) << cid.error().message();
    EXPECT_EQ(cid->length, c.length);
  }
}

TEST(ParseCid, ReportsEachFailure) {
  // Where the input breaks off decides the error: in the version or codec it is an end of file, in
  // the multihash of a v1 CID it is a multihash failure, and a short v0 digest has its own
  // message. 0x12 means version 0 only when 0x20 follows; before 0x21 it is read as version 18 and
  // refused.
  const struct {
    const char* name;
    Bytes input;
    std::string error;
  } cases[] = {
      {"empty", {}, "unexpected end of file"},
      {"ends inside version", {0x81}, "unexpected end of file"},
      {"ends before codec", {0x01}, "unexpected end of file"},
      {"ends inside codec", {0x01, 0xf1}, "unexpected end of file"},
      {"non-minimal version", {0x81, 0x00, 0x71}, "Failed to decode unsigned varint format"},
      {"non-minimal codec",
       {0x01, 0xf1, 0x00, 0x12, 0x00},
       "Failed to decode unsigned varint format"},
      {"version over ten bytes", Bytes(10, 0xff), "Failed to decode unsigned varint format"},
      {"v0 digest short", cat({{0x12, 0x20}, Bytes(31, 0)}), "failed to fill whole buffer"},
      {"explicit version 0", {0x00, 0x71, 0x12, 0x00}, "CIDv0 cannot be specified in CIDv1 format"},
      {"version 2", cat({varint(2), varint(0x71), varint(0x12), varint(0)}),
       "Unrecognized CID version"},
      {"version 0x12 without 0x20", {0x12, 0x21, 0x00}, "Unrecognized CID version"},
      {"digest length 65", cid_v1(0x71, 0, 65), "Failed to parse multihash"},
      {"digest short", cat({varint(1), varint(0x71), varint(0x12), varint(32), Bytes(31, 0)}),
       "Failed to parse multihash"},
      {"no hash code", {0x01, 0x71}, "Failed to parse multihash"},
      {"no digest length", {0x01, 0x71, 0x12}, "Failed to parse multihash"},
      {"non-minimal hash code", {0x01, 0x71, 0x92, 0x00, 0x00}, "Failed to parse multihash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cid = parse_cid(c.input);
    // Has to stop the test here, since calling error() on an expected that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(cid.has_value());
    EXPECT_EQ(cid.error().message(), c.error);
  }
}

// Base32 is written five bytes at a time from a table of character pairs: digests of every length
// up to 40 and bytes of every value in every place read as the plain encoding does.
TEST(CidToString, Base32OfEveryByteInEveryPlace) {
  // Four one-byte varints precede the digest, so the encoded input runs from 4 to 44 bytes and
  // leaves every remainder modulo the five-byte group.
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t seed = 0; seed < 16; ++seed) {
      SCOPED_TRACE(testing::Message() << "digest of " << length << " bytes, seed " << seed);
      const auto digest = varied_bytes(length, seed);
      const Bytes cid = cat({varint(1), varint(0x71), varint(0x12), varint(length),
                             Bytes(digest.begin(), digest.end())});
      EXPECT_EQ(cid_to_string(parsed(cid)),
                "b" + reference_rfc4648(cid, "abcdefghijklmnopqrstuvwxyz234567", 5, false));
    }
  }
}

TEST(CidToString, RendersBase32ForV1AndBase58ForV0) {
  // The text lengths follow from the bit counts: 36 bytes are 288 bits, which take 58 base32
  // characters, and the leading "b" makes 59. Version 0 text has no such prefix.
  const struct {
    const char* name;
    Bytes cid;
    std::string text;
  } cases[] = {
      {"dag-cbor sha256 zeros", cid_v1(0x71), "bafyrei" + std::string(52, 'a')},
      {"raw sha256 zeros", cid_v1(0x55), "bafkrei" + std::string(52, 'a')},
      {"v0 zeros", cid_v0(), "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51"},
      {"empty digest", cid_v1(0x71, 0, 0), "bafyreaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty to show that appending keeps what the string already holds.
    std::string appended = "x";
    append_cid_string(appended, parsed(c.cid));
    EXPECT_EQ(cid_to_string(parsed(c.cid)), c.text);
    EXPECT_EQ(appended, "x" + c.text);
  }
}

TEST(Cid, EqualityCoversEveryPart) {
  EXPECT_EQ(parsed(cid_v1()), parsed(cid_v1()));
  EXPECT_NE(parsed(cid_v1(0x71)), parsed(cid_v1(0x55)));
  EXPECT_NE(parsed(cid_v1(0x71, 0)), parsed(cid_v1(0x71, 1)));
  // Both digests are all zeros, so the length alone tells these two apart.
  EXPECT_NE(parsed(cid_v1(0x71, 0, 32)), parsed(cid_v1(0x71, 0, 31)));
  EXPECT_NE(parsed(cid_v1(0x71, 0, 32, 0x12)), parsed(cid_v1(0x71, 0, 32, 0x13)));
  // Codec, hash code and digest agree here; just the version differs.
  EXPECT_NE(parsed(cid_v1(0x70)), parsed(cid_v0()));
}

TEST(ReadCar, IndexesBlocksByCid) {
  // The first and last blocks share a CID, so four blocks leave three entries and the later data,
  // 0xf6, is the one found.
  const Bytes car_bytes = car({{cid_v1(0x71, 1), {0xa0}},
                               {cid_v1(0x71, 2), {}},
                               {cid_v0(3), {0x01, 0x02}},
                               {cid_v1(0x71, 1), {0xf6}}});
  const auto map = indexed(car_bytes);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_EQ(map->size(), 3u);
  const struct {
    const char* name;
    Bytes cid;
    std::optional<Bytes> data;
  } cases[] = {
      {"later duplicate wins", cid_v1(0x71, 1), Bytes{0xf6}},
      {"CID fills the block", cid_v1(0x71, 2), Bytes{}},
      {"version 0", cid_v0(3), Bytes{0x01, 0x02}},
      {"other codec", cid_v1(0x55, 1), std::nullopt},
      {"v1 form of a v0 digest", cid_v1(0x70, 3), std::nullopt},
      {"absent", cid_v1(0x71, 9), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(block(*map, parsed(c.cid)), c.data);
  }
}

TEST(ReadCar, HoldsManyBlocks) {
  Bytes car_bytes = car({});
  for (int i = 0; i < 300; ++i) {
    // The digest byte wraps after 255, so the hash code moves from 0x12 to 0x13 to keep the CIDs
    // distinct. Block 256 repeats the digest of block 0 and differs from it by hash code.
    const Bytes cid =
        cid_v1(0x71, static_cast<std::uint8_t>(i), 32, 0x12 + static_cast<std::uint64_t>(i) / 256);
    // The block length covers the CID and its data: 36 + 1 = 37.
    car_bytes = cat({car_bytes, varint(cid.size() + 1), cid, {static_cast<std::uint8_t>(i)}});
  }
  const auto map = indexed(car_bytes);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_EQ(map->size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(block(*map, parsed(cid_v1(0x71, static_cast<std::uint8_t>(i), 32,
                                        0x12 + static_cast<std::uint64_t>(i) / 256))),
              Bytes{static_cast<std::uint8_t>(i)})
        << i;
  }
}

TEST(ReadCar, SizesTheMapByWhatTheInputCanHold) {
  const Bytes smallest_block = {0x04, 0x01, 0x71, 0x12, 0x00};  // a CID with an empty digest
  Bytes many_small = car({});
  // Every block repeats one CID, so 20000 blocks in about 100 kB of input end up as a single
  // entry. Memory reserved from a block count must still stay within the limit below.
  for (int i = 0; i < 20000; ++i) many_small = cat({many_small, smallest_block});
  const struct {
    const char* name;
    Bytes car;
    bool ok;
  } cases[] = {
      {"empty blocks", cat({car({}), Bytes(100000, 0x00)}), false},
      {"smallest blocks", many_small, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the measured lambda so that the result can be checked after the allocations
    // have been counted.
    std::optional<decltype(indexed(c.car))> map;
    const std::size_t allocated = bytes_allocated_by([&] { map.emplace(indexed(c.car)); });
    EXPECT_EQ(map->has_value(), c.ok);
    // The bound scales with the input: both files are 100011 bytes, so reading either must
    // allocate less than about 3.2 MB.
    EXPECT_LT(allocated, 32 * c.car.size());
  }
}

TEST(ReadCar, AcceptsEdgeLayouts) {
  // CAR length varints may be padded, unlike those inside a CID: 0x89 0x00 reads as 9, which
  // covers an 8-byte CID and one data byte. Nine 0x80 bytes and a 0x00 are a ten-byte zero, the
  // longest form accepted.
  const struct {
    const char* name;
    Bytes car;
    std::size_t blocks;
  } cases[] = {
      {"header only", car({}), 0},
      {"empty header", {0x00}, 0},
      {"non-minimal block length", cat({{0x00, 0x89, 0x00}, cid_v1(0x71, 0, 4), {0xf6}}), 1},
      {"ten-byte header length",
       cat({{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto map = indexed(c.car);
    ASSERT_TRUE(map.has_value()) << map.error().message();
    EXPECT_EQ(map->size(), c.blocks);
  }
}

TEST(ReadCar, RejectsMalformedInput) {
  const Bytes header = car({});  // 11 bytes: the length 10, then the header
  const Bytes cid = cid_v1();    // 36 bytes
  // Offsets in the messages count from the start of the file. With the 11-byte header and a
  // one-byte length, a block starts at 12: length 37 needs 49, but 12 + 36 = 48 bytes exist. A
  // length of 2^64-1 starts at 21, and the reported need, 2^64 + 20, does not fit in 64 bits, so
  // the sum must not wrap. The CID is parsed before its end is compared with the block's, which is
  // why an empty block followed by a CID reports an overrun to 48.
  const struct {
    const char* name;
    Bytes car;
    std::string error;
  } cases[] = {
      {"empty", {}, "car header length varint: failed to fill whole buffer"},
      {"ends inside header length",
       {0x80},
       "car header length varint: failed to fill whole buffer"},
      {"header length too long", Bytes(10, 0x80), "car header length varint: varint too long"},
      {"tenth byte with high bit", cat({Bytes(9, 0xff), {0x81}}),
       "car header length varint: varint too long"},
      {"huge header length", cat({Bytes(9, 0xff), {0x01}}), "car header: advance past end"},
      {"header one byte short", {0x03, 0xa0, 0xa0}, "car header: advance past end"},
      {"ends inside block length", cat({header, {0x80}}),
       "block length varint: failed to fill whole buffer"},
      {"block length too long", cat({header, Bytes(10, 0xff)}),
       "block length varint: varint too long"},
      {"block one byte past the end", cat({header, varint(37), cid}),
       "block overruns buffer: need 49, have 48"},
      {"block length of 2^64-1", cat({header, Bytes(9, 0xff), {0x01}}),
       "block overruns buffer: need 18446744073709551636, have 21"},
      {"empty block, then CID", cat({header, {0x00}, cid}),
       "CID overruns block: cid ends at 48, block ends at 12"},
      {"empty block at the end", cat({header, {0x00}}), "cid parse: unexpected end of file"},
      {"CID longer than block", cat({header, varint(35), cid, {0xf6}}),
       "CID overruns block: cid ends at 48, block ends at 47"},
      {"digest 65", cat({header, varint(69), cid_v1(0x71, 0, 65)}),
       "cid parse: Failed to parse multihash"},
      {"version 2", cat({header, {0x04, 0x02, 0x71, 0x12, 0x00}}),
       "cid parse: Unrecognized CID version"},
      {"explicit version 0", cat({header, {0x04, 0x00, 0x71, 0x12, 0x00}}),
       "cid parse: CIDv0 cannot be specified in CIDv1 format"},
      {"non-minimal codec", cat({header, {0x05, 0x01, 0xf1, 0x00, 0x12, 0x00}}),
       "cid parse: Failed to decode unsigned varint format"},
      {"second block bad", cat({car({{cid, {0xf6}}}), {0x01, 0x01}}),
       "cid parse: unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto map = indexed(c.car);
    ASSERT_FALSE(map.has_value());
    EXPECT_EQ(map.error().message(), c.error);
  }
}

}  // namespace
}  // namespace quillmere
