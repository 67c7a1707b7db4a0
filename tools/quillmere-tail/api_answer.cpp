/*
 * Picks the error description and stream names out of one JSON answer, rejecting the whole answer
 * when either cannot be read.
 */
#include "api_answer.hpp"

#include "quillmere/json_fields.hpp"

std::optional<ApiAnswer> read_api_answer(std::string_view json) {
  using namespace quillmere;
  if (!json_is_object(json)) return std::nullopt;
  ApiAnswer answer;
  if (const auto error = json_member(json, "error")) {
    answer.error = json_string(json_member(*error, "description"));
    // Otherwise an error without a readable description would pass for a successful answer.
    if (!answer.error) return std::nullopt;
  }
  // The raw text null counts as absent, so {"streams":null} gives an empty list, not a failure.
  if (const auto streams = json_member(json, "streams"); streams && *streams != "null") {
    const auto names = json_elements(*streams);
    if (!names) return std::nullopt;
    for (const std::string_view name : *names) {
      auto text = json_string(name);
      if (!text) return std::nullopt;
      answer.streams.push_back(std::move(*text));
    }
  }
  return answer;
}
