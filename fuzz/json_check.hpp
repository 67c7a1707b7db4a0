// A strict JSON reader for the fuzz targets: whatever the encoders write must be one complete,
// well-formed JSON value in valid UTF-8, or the target aborts and libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "quillmere/json_fields.hpp"
#include "quillmere/utf8.hpp"

namespace fuzz {

class JsonCheck {
 public:
  explicit JsonCheck(std::string_view s) : s_(s) {}

  bool document() { return value(0) && i_ == s_.size(); }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (depth > 1000 || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    ++i_;
    if (at('}')) return ++i_, true;
    for (;;) {
      if (!at('"') || !string() || !at(':')) return false;
      ++i_;
      if (!value(depth + 1)) return false;
      if (at('}')) return ++i_, true;
      if (!at(',')) return false;
      ++i_;
    }
  }

  bool array(int depth) {
    ++i_;
    if (at(']')) return ++i_, true;
    for (;;) {
      if (!value(depth + 1)) return false;
      if (at(']')) return ++i_, true;
      if (!at(',')) return false;
      ++i_;
    }
  }

  bool digits() {
    const auto start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  // The string at i_: closed, no raw control byte, only the escapes JSON defines (a \\u escape
  // of a lone surrogate, which the encoders never write, counts as a fault) and strict UTF-8.
  bool string() {
    const auto scanned = quillmere::json_string_end(s_, i_);
    if (!scanned || scanned->control_bytes) return false;
    const std::string_view text = s_.substr(i_, scanned->end - i_);
    if (!quillmere::json_string(text) || !quillmere::is_valid_utf8(text)) return false;
    i_ = scanned->end;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

inline void require_json(std::string_view s) {
  if (!JsonCheck(s).document()) {
    std::fprintf(stderr, "invalid JSON written: %.*s\n", static_cast<int>(s.size()), s.data());
    std::abort();
  }
}

}  // namespace fuzz
