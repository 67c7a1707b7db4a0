#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace quillmere::replay {

// The sequence number of an upstream frame: the integer "seq" of its body map (the second CBOR
// item), taking the first "seq" key. None when the frame has no such integer or is malformed.
std::optional<std::int64_t> frame_seq(std::span<const std::uint8_t> frame);

}  // namespace quillmere::replay
