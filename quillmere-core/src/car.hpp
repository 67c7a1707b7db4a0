#pragma once

// CIDs and the CAR of a commit: their byte forms, their text forms, and the index of a commit's
// blocks by CID.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere/decode_error.hpp"

namespace quillmere {

class CborValue;

// The CBOR tag of a link: a CID in byte form, behind a 0x00 byte, inside a byte string.
inline constexpr std::uint64_t kLinkTag = 42;

struct ParsedCid {
  Cid cid;
  std::size_t length;  // bytes of the input the CID took
};

// Parses a CID in byte form from the front of `bytes`.
std::expected<ParsedCid, CidError> parse_cid(std::span<const std::uint8_t> bytes);

// "b" + base32 for version 1, base58btc for version 0.
std::string cid_to_string(const Cid& cid);
void append_cid_string(std::string& out, const Cid& cid);

// An op's "cid" field: the link tag around a byte string, with or without the leading 0x00.
std::optional<Cid> cid_from_value(const CborValue& value);

// The blocks of one commit, from CID to data. The CIDs and the data are views into the CAR bytes,
// which the caller keeps alive for as long as the map is used. Blocks are found by the CID's byte
// form, which is canonical (minimal varints), so equal bytes mean equal CIDs.
class BlockMap {
 public:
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

// Indexes a CAR byte string into `map`, which forgets what it held and keeps its buffers.
std::expected<void, CarError> read_car(std::span<const std::uint8_t> car, BlockMap& map);

}  // namespace quillmere
