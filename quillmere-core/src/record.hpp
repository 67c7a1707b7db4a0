#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/decode_error.hpp"

namespace quillmere {

// Reads DAG-CBOR record blocks straight into compact JSON text, without building a tree: links
// become {"$link": cid}, byte strings {"$bytes": base64}, integers below -2^63 decimal strings,
// NaN and infinities null, and object members go in byte order of their keys. Keeps its working
// buffers from one record to the next.
class RecordJsonWriter {
 public:
  // Appends the record's JSON to `out`; what it refused, if anything, in which case `out` holds
  // some of the record after what it held before.
  std::optional<RecordError> write(std::span<const std::uint8_t> block, const Cid& cid,
                                   std::string& out);

  // Each working buffer keeps its capacity up to `kept_bytes`, and is given back beyond that.
  void clear(std::size_t kept_bytes);
  // The bytes its buffers hold, used or not.
  std::size_t capacity_bytes() const;

  // A map member being written: its key, and where its text begins and ends in the output.
  struct Member {
    std::string_view key;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

 private:
  std::vector<Member> members_;  // of the maps open, innermost last
  std::string scratch_;          // a map's members while they are put in order
};

}  // namespace quillmere
