#pragma once

#include <cstdint>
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

}  // namespace quillmere
