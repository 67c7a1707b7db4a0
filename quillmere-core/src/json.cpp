#include "quillmere/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_numbers.hpp"

namespace quillmere {
namespace {

// For every byte: 0 when it is copied as it is, else the letter after the backslash ('u' for
// \u00xx).
constexpr std::array<char, 256> escape_table = [] {
  std::array<char, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Whether any of the eight bytes of `w` needs escaping: below 0x20, '"' or '\\'. Exact as a
// yes/no answer, so a clean word can be copied without looking at its bytes one by one.
constexpr bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  return ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) |
         has_zero(w ^ (ones * '\\'));
}

}  // namespace

namespace {

#if defined(__SSE2__)
// Bit k set when byte k of the sixteen at `p` needs escaping: one compare per kind of byte, where
// the word checks above take a dozen operations per eight bytes.
[[gnu::always_inline]] inline unsigned escapes_in_16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i below_space = _mm_set1_epi8(0x1f);
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

// The length of the longest front of `p[0, n)` that needs no escaping, copied to `to` when it is
// not null (bytes of `to` after that front may be written too, never beyond `n`). Sixteen bytes
// at a time where the machine can, the last block overlapping the one before it; shorter texts
// are checked as one word made of two overlapping halves, so that most keys and values take no
// loop over bytes.
[[gnu::always_inline]] inline std::size_t clean_front(char* to, const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      const unsigned escapes = escapes_in_16(p + i);
      if (to != nullptr) std::memcpy(to + i, p + i, 16);
      if (escapes != 0) return i + static_cast<std::size_t>(std::countr_zero(escapes));
    }
    if (i == n) return n;
    // The bytes before `i` are clean, so the first escape found here is at `i` or after.
    const unsigned escapes = escapes_in_16(p + n - 16);
    if (to != nullptr) std::memcpy(to + n - 16, p + n - 16, 16);
    if (escapes == 0) return n;
    return n - 16 + static_cast<std::size_t>(std::countr_zero(escapes));
  }
#endif
  for (std::uint64_t w; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    if (needs_escape(w)) break;
    if (to != nullptr) std::memcpy(to + i, &w, 8);
  }
  if (i == n) return n;
  if (n >= 8 && i + 8 > n) {
    // The last word overlaps the ones copied already.
    std::uint64_t w;
    std::memcpy(&w, p + n - 8, 8);
    if (!needs_escape(w)) {
      if (to != nullptr) std::memcpy(to + n - 8, &w, 8);
      return n;
    }
  } else if (n >= 4 && n < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    if (!needs_escape(std::uint64_t{tail} << 32 | head)) {
      if (to != nullptr) {
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
      }
      return n;
    }
  }
  for (; i < n && escape_table[static_cast<unsigned char>(p[i])] == 0; ++i) {
    if (to != nullptr) to[i] = p[i];
  }
  return i;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  const std::size_t size = at + s.size() + 2;
  std::size_t clean = 0;
  // Room for the common case, where every byte is copied as it is, made in one step. The size
  // the operation is handed is not used: GCC 12's library passes the grown capacity instead.
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    buf[at] = '"';
    clean = clean_front(buf + at + 1, s.data(), s.size());
    if (clean < s.size()) return at + 1 + clean;
    buf[size - 1] = '"';
    return size;
  });
  if (clean == s.size()) return;
  const char* p = s.data() + clean;
  const char* const end = s.data() + s.size();
  while (p < end) {
    const std::size_t run = clean_front(nullptr, p, static_cast<std::size_t>(end - p));
    out.append(p, run);
    p += run;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    const char e = escape_table[c];
    if (e == 'u') {
      constexpr char hex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
      out.append(u, sizeof u);
    } else {
      const char pair[2] = {'\\', e};
      out.append(pair, sizeof pair);
    }
  }
  out.push_back('"');
}

void append_json_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  if (d < 0) {
    out.push_back('-');
    d = -d;
  }
  // The shortest round-trip digits, from the scientific form "D[.DDD]e±XX".
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, r.ptr);
  const std::size_t e_pos = sci.find('e');
  char digits[24];
  std::size_t n = 0;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[n++] = c;
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exponent);

  // Positional between 1e-7 and 1e16, where it reads naturally and stays short.
  if (exponent >= -7 && exponent < 16) {
    if (exponent >= 0) {
      const auto int_digits = static_cast<std::size_t>(exponent) + 1;
      if (n <= int_digits) {
        out.append(digits, n);
        out.append(int_digits - n, '0');
        out.append(".0");
      } else {
        out.append(digits, int_digits);
        out.push_back('.');
        out.append(digits + int_digits, n - int_digits);
      }
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  append_json_integer(out, exponent < 0 ? -exponent : exponent);
}

}  // namespace quillmere
