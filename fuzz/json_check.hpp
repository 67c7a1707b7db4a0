// A strict JSON reader for the fuzz targets: whatever the encoders write must be one complete,
// well-formed JSON value in valid UTF-8, or the target aborts and libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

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

  bool hex4() {
    for (int k = 0; k < 4; ++k, ++i_) {
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) return false;
    }
    return true;
  }

  // One strict UTF-8 sequence starting at i_.
  bool utf8() {
    const std::size_t n = quillmere::utf8_sequence_length(s_, i_);
    i_ += n;
    return n != 0;
  }

  bool string() {
    ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_];
        if (e == 'u') {
          ++i_;
          if (!hex4()) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          ++i_;
        } else {
          return false;
        }
      } else if (!utf8()) {
        return false;
      }
    }
    return false;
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
