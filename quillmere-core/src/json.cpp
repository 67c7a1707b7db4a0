#include "quillmere/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

#include "byte_scan.hpp"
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

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // Scanned and copied in one pass: most strings need no escaping at all, and go in one piece,
  // with room for them made in one step. The size the operation is handed is not used: GCC 12's
  // library passes the grown capacity instead.
  const std::size_t at = out.size();
  const std::size_t size = at + s.size() + 2;
  std::size_t plain = 0;
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    buf[at] = '"';
    plain = detail::json_plain_front_copied(buf + at + 1, s);
    if (plain < s.size()) return at + 1 + plain;  // the plain front and its quote kept
    buf[size - 1] = '"';
    return size;
  });
  if (plain == s.size()) return;
  s.remove_prefix(plain);
  for (;;) {
    const auto c = static_cast<unsigned char>(s.front());
    s.remove_prefix(1);
    const char e = escape_table[c];
    if (e == 'u') {
      constexpr char hex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
      out.append(u, sizeof u);
    } else {
      const char pair[2] = {'\\', e};
      out.append(pair, sizeof pair);
    }
    plain = detail::json_plain_front(s);
    out.append(s.data(), plain);
    s.remove_prefix(plain);
    if (s.empty()) break;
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
