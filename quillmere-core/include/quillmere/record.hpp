#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quillmere/car.hpp"
#include "quillmere/json.hpp"

namespace quillmere {

struct RecordError {
  std::string cid;     // cid_to_string of the block's CID
  std::string source;  // what the DAG-CBOR reader refused
};

// Reads one DAG-CBOR record block straight into JSON: links become {"$link": cid}, byte strings
// {"$bytes": base64}, integers below -2^63 decimal strings, NaN and infinities null.
std::expected<JsonValue, RecordError> decode_record(std::span<const std::uint8_t> block,
                                                    const Cid& cid);

}  // namespace quillmere
