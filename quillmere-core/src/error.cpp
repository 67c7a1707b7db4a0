/*
 * Renders an error's chain as text: the first message alone, or followed by a "Caused by:" section
 * that numbers the causes only when there are several.
 */
#include "quillmere/error.hpp"

#include <fmt/format.h>

#include <string_view>

namespace quillmere {
namespace {

// Appends `text`, putting `indent` in front of every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent);
    start = nl + 1;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  // front() needs a chain with at least one message.
  out += chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    ";
    append_indented(out, chain_[1], "    ");
    return out;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    // Numbers start at 0; width 5 plus ": " makes seven columns, which the seven-space indent of
    // continuation lines matches.
    out += fmt::format("\n{:>5}: ", i - 1);
    append_indented(out, chain_[i], "       ");
  }
  return out;
}

}  // namespace quillmere
