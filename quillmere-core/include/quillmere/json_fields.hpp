#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Fields read out of the small JSON documents a peer answers with (a NATS server's acknowledgements
// and stream API replies), without building a tree. Text that is not well-formed JSON gives
// nothing, however it is cut or nested.

// Whether `text` is one well-formed JSON object.
bool json_is_object(std::string_view text);

// The text of the value of member `key` of the object `object`; nothing when `object` is not a
// well-formed object or has no such member.
std::optional<std::string_view> json_member(std::string_view object, std::string_view key);

// The value of an integer, a string (escapes resolved) or `true`; nothing for any other value.
std::optional<std::int64_t> json_integer(std::optional<std::string_view> value);
std::optional<std::string> json_string(std::optional<std::string_view> value);
bool json_true(std::optional<std::string_view> value);

// The texts of the elements of the array `array`; nothing when it is not a well-formed array.
std::optional<std::vector<std::string_view>> json_elements(std::optional<std::string_view> array);

// The members of the object `object`, in order: each key's text in its quotes (json_string
// resolves its escapes) and its value's text; nothing when `object` is not one well-formed object.
struct JsonMember {
  std::string_view key;
  std::string_view value;
};
std::optional<std::vector<JsonMember>> json_members(std::string_view object);

// Hands the text of each element of the array `array` to `visit` in turn, and stops early when
// `visit` returns false; false when `array` is not a well-formed array (elements before the fault
// have been handed over). Unlike json_elements, it holds no list, however long the array.
bool json_each_element(std::string_view array,
                       const std::function<bool(std::string_view element)>& visit);

// Where the JSON string opening with the quote at `text[quote]` ends: one past its closing quote,
// and whether a raw control byte, which JSON forbids, stands in it. A backslash takes the byte
// after it along; escapes are neither resolved nor checked here (json_string does that). Nothing
// when `text[quote]` is no quote or the text ends first. The tools and the fuzz checks find JSON
// strings with this too.
struct JsonStringEnd {
  std::size_t end = 0;
  bool control_bytes = false;
};
std::optional<JsonStringEnd> json_string_end(std::string_view text, std::size_t quote);

}  // namespace quillmere
