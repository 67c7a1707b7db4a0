#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

class CborValue;

// A content identifier: version 0 or 1, codec, multihash code and a digest of up to 64 bytes.
struct Cid {
  std::uint8_t version = 1;
  std::uint64_t codec = 0;
  std::uint64_t hash_code = 0;
  std::uint8_t digest_length = 0;
  std::array<std::uint8_t, 64> digest{};

  std::span<const std::uint8_t> digest_bytes() const { return {digest.data(), digest_length}; }
  friend bool operator==(const Cid& a, const Cid& b);
};

struct CidHash {
  std::size_t operator()(const Cid& cid) const noexcept;
};

struct ParsedCid {
  Cid cid;
  std::size_t length;  // bytes of the input the CID took
};

enum class CidErrorCode : std::uint8_t {
  EndOfFile,
  BadVarint,
  ShortV0Digest,
  ExplicitV0,
  UnknownVersion,
  BadMultihash,
};

struct CidError {
  CidErrorCode code = CidErrorCode::EndOfFile;

  // "unexpected end of file", "Failed to parse multihash", ...
  std::string_view message() const;

  friend bool operator==(const CidError&, const CidError&) = default;
};

// Parses a CID in byte form from the front of `bytes`.
std::expected<ParsedCid, CidError> parse_cid(std::span<const std::uint8_t> bytes);

// "b" + base32 for version 1, base58btc for version 0.
std::string cid_to_string(const Cid& cid);
void append_cid_string(std::string& out, const Cid& cid);

// An op's "cid" field: tag 42 around a byte string, with or without the leading 0x00.
std::optional<Cid> cid_from_value(const CborValue& value);

enum class CarErrorCode : std::uint8_t {
  HeaderLengthVarint,
  HeaderPastEnd,
  BlockLengthVarint,
  BlockOverrunsBuffer,
  CidParse,
  CidOverrunsBlock,
};

// Why a length varint of a CAR could not be read.
enum class CarVarintError : std::uint8_t { Truncated, TooLong };

// Why `read_car` refused a CAR: the code and the numbers its text needs, formatted on demand.
struct CarError {
  CarErrorCode code = CarErrorCode::HeaderLengthVarint;
  CarVarintError varint = CarVarintError::Truncated;  // the two *Varint codes
  CidError cid;                                       // CidParse
  // BlockOverrunsBuffer: where the block's CID starts, the block's declared length and the CAR's
  // size. CidOverrunsBlock: where the CID ends and where the block ends.
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  std::uint64_t end = 0;

  // E.g. "cid parse: unexpected end of file", "block overruns buffer: need 49, have 48".
  std::string message() const;

  friend bool operator==(const CarError&, const CarError&) = default;
};

// The blocks of one commit, from CID to data. The CIDs and the data are views into the CAR bytes,
// which the caller keeps alive for as long as the map is used. Blocks are found by the CID's byte
// form, which is canonical (minimal varints), so equal bytes mean equal CIDs.
class BlockMap {
 public:
  std::optional<std::span<const std::uint8_t>> find(const Cid& cid) const;
  std::size_t size() const;

  // The block's place among the distinct blocks, from 0 up to size(), for callers that keep
  // something per block; `data` gives its bytes.
  std::optional<std::size_t> index_of(const Cid& cid) const;
  std::span<const std::uint8_t> data(std::size_t index) const { return entries_[index].data; }

  // The bytes its buffers hold, used or not.
  std::size_t capacity_bytes() const;

 private:
  friend std::expected<void, CarError> read_car(std::span<const std::uint8_t> car, BlockMap& map);
  struct Entry {
    std::span<const std::uint8_t> cid;  // the CID's bytes
    std::span<const std::uint8_t> data;
    std::uint64_t hash;
  };
  std::optional<std::size_t> index_of(std::span<const std::uint8_t> cid, std::uint64_t hash) const;
  // Adds the block unless its CID is there already; then the later data win.
  void insert(const Entry& entry);

  std::vector<Entry> entries_;        // one per distinct CID, in order of first appearance
  std::vector<std::uint32_t> slots_;  // open addressing over entries_, 0 = empty, else index + 1
};

// Indexes a CAR byte string.
std::expected<BlockMap, CarError> read_car(std::span<const std::uint8_t> car);

// The same into `map`, which forgets what it held and keeps its buffers for this CAR.
std::expected<void, CarError> read_car(std::span<const std::uint8_t> car, BlockMap& map);

}  // namespace quillmere
