#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "quillmere/decode.hpp"

namespace quillmere {

// A frame that breaks the message's shape, as the decoders return it.
inline std::unexpected<DecodeError> bad_frame(BadFrameCode code, std::string value = {},
                                              std::int64_t op = 0) {
  return std::unexpected<DecodeError>(DecodeError::BadFrame{code, std::move(value), op});
}

}  // namespace quillmere
