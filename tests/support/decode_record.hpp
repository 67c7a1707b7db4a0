#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "json_tree.hpp"
#include "quillmere/decode_error.hpp"

namespace quillmere {

// Reads one DAG-CBOR record block into a JSON tree, with the decoder's own reader: links become
// {"$link": cid}, byte strings {"$bytes": base64}, integers below -2^63 decimal strings, NaN and
// infinities null. What the decoder's text writer writes must be this tree's JSON, exactly.
std::expected<JsonValue, RecordError> decode_record(std::span<const std::uint8_t> block,
                                                    const Cid& cid);

}  // namespace quillmere
