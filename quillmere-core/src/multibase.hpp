#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quillmere::detail {

// RFC 4648 base32, lower-case alphabet, no padding.
void append_base32_lower(std::string& out, std::span<const std::uint8_t> bytes);

// Base58 with the Bitcoin alphabet; each leading zero byte becomes a leading '1'.
void append_base58btc(std::string& out, std::span<const std::uint8_t> bytes);

// RFC 4648 base64, standard alphabet, padded with '='.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace quillmere::detail
