#pragma once

#include <expected>
#include <string>
#include <utility>

#include "quillmere/decode.hpp"

namespace quillmere {

// A frame that breaks the message's shape, as the decoders return it.
inline std::unexpected<DecodeError> bad_frame(std::string text) {
  return std::unexpected<DecodeError>(DecodeError::BadFrame{std::move(text)});
}

}  // namespace quillmere
