#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::replay {

// Where an upstream frame keeps its sequence number: the integer "seq" of its body map (the
// second CBOR item), taking the first "seq" key.
struct SeqField {
  std::int64_t value;
  std::size_t offset;  // of the integer's head within the frame
  std::size_t length;  // of that head
};

// None when the frame has no such integer or is malformed.
std::optional<SeqField> find_seq(std::span<const std::uint8_t> frame);

// The frame with its seq replaced by `seq`, in the shortest encoding, as DAG-CBOR requires.
std::string with_seq(std::string_view frame, const SeqField& field, std::uint64_t seq);

}  // namespace quillmere::replay
