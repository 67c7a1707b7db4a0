#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Appends `s` as a JSON string: quotes, \" \\ \b \t \n \f \r, \u00xx (lowercase) for the other
// control bytes, every other byte (UTF-8 included) copied as it is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace quillmere
