#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// A set of DIDs built once and then only asked, kept compact because a follow list may run to a
// million entries. A did:plc DID (its 24 base32 characters) is kept as its 15 decoded bytes, any
// other DID as its text in one shared buffer. Entries sit in one array ordered by hash bucket, with
// a 4-byte start per bucket of two entries on average: a did:plc entry costs 17 bytes, with no
// pointer or node of its own. A lookup hashes the DID and compares the few entries of its bucket.
class DidSet {
 public:
  class Builder {
   public:
    void reserve(std::size_t dids) { plc_.reserve(dids); }
    // `did` is valid DID syntax; a repeated one is kept once.
    void add(std::string_view did);
    DidSet finish() &&;

   private:
    friend class DidSet;
    std::vector<std::array<std::uint8_t, 15>> plc_;
    std::string text_;                 // the other DIDs, one after the other
    std::vector<std::uint32_t> ends_;  // where each of them ends in text_
  };

  DidSet() = default;

  bool contains(std::string_view did) const;
  // Distinct DIDs held.
  std::size_t size() const { return plc_.size() + others_.size(); }
  // The heap bytes the set holds.
  std::size_t memory_bytes() const;

 private:
  using PlcKey = std::array<std::uint8_t, 15>;
  struct Other {
    std::uint32_t at;
    std::uint32_t size;
  };

  std::uint64_t seed_ = 0;
  std::vector<PlcKey> plc_;                // by bucket
  std::vector<std::uint32_t> plc_starts_;  // bucket b: plc_[plc_starts_[b], plc_starts_[b + 1])
  std::string text_;
  std::vector<Other> others_;  // by bucket, viewing text_
  std::vector<std::uint32_t> other_starts_;
};

}  // namespace quillmere
