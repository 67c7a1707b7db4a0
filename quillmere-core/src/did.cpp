/*
 * Checks the syntax of a DID by cutting off the "did:" prefix, then the method name up to the next
 * colon, and testing the characters of each part; nothing is looked up or resolved.
 */
#include "quillmere/did.hpp"

#include <cstddef>

namespace quillmere {
namespace {

constexpr std::size_t kMaxDid = 2048;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

bool is_identifier_char(char c) {
  return is_lower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '%' || c == '-';
}

}  // namespace

bool is_valid_did(std::string_view text) {
  if (text.size() > kMaxDid || !text.starts_with("did:")) return false;
  std::string_view rest = text.substr(4);
  const std::size_t colon = rest.find(':');
  // Position 0 means an empty method name, as in "did::abc", and npos a missing identifier, as in
  // "did:plc".
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (const char c : rest.substr(0, colon)) {
    if (!is_lower(c)) return false;
  }
  const std::string_view identifier = rest.substr(colon + 1);
  if (identifier.empty() || identifier.back() == ':' || identifier.back() == '%') return false;
  for (const char c : identifier) {
    if (!is_identifier_char(c)) return false;
  }
  return true;
}

}  // namespace quillmere
