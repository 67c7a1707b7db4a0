#include "quillmere/nsid.hpp"

#include <cstddef>

namespace quillmere {
namespace {

constexpr std::size_t kMaxNsid = 317;
constexpr std::size_t kMaxAuthority = 253;
constexpr std::size_t kMaxSegment = 63;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A domain segment: letters, digits and inner hyphens.
bool is_domain_segment(std::string_view s) {
  if (s.empty() || s.size() > kMaxSegment || s.front() == '-' || s.back() == '-') return false;
  for (const char c : s) {
    if (!is_letter(c) && !is_digit(c) && c != '-') return false;
  }
  return true;
}

// The name segment: a letter, then letters and digits.
bool is_name_segment(std::string_view s) {
  if (s.empty() || s.size() > kMaxSegment || !is_letter(s.front())) return false;
  for (const char c : s) {
    if (!is_letter(c) && !is_digit(c)) return false;
  }
  return true;
}

// Domain segments, the first not starting with a digit; the whole no longer than `max`.
bool is_domain(std::string_view text, std::size_t max, std::size_t& segments) {
  if (text.size() > max) return false;
  segments = 0;
  for (std::string_view rest = text;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view segment = rest.substr(0, dot);
    // The top-level domain, first here, never starts with a digit.
    if (!is_domain_segment(segment) || (segments++ == 0 && is_digit(segment.front()))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace

bool is_valid_nsid_prefix(std::string_view text) {
  std::size_t segments = 0;
  return is_domain(text, kMaxAuthority, segments);
}

bool is_valid_nsid(std::string_view text) {
  if (text.size() > kMaxNsid) return false;
  const std::size_t last_dot = text.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  if (!is_name_segment(text.substr(last_dot + 1))) return false;
  std::size_t segments = 0;
  return is_domain(text.substr(0, last_dot), kMaxAuthority, segments) && segments >= 2;
}

}  // namespace quillmere
