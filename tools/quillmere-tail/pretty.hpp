#pragma once

#include <string>
#include <string_view>

// Appends compact JSON `json` indented by two spaces per level, with ANSI colours for keys,
// strings, numbers and literals when `colour` is set. Strings are copied exactly as encoded.
void append_pretty(std::string& out, std::string_view json, bool colour);
