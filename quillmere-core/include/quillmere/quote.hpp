#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Appends `s` in double quotes the way diagnostics show text: \" \\ \n \r \t \0, \u{x} for the
// other control bytes and 0x7f, everything else (UTF-8 included) as it is.
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace quillmere
