#pragma once

#include <string_view>

namespace quillmere {

// Whether `text` has the syntax of a DID as the AT Protocol takes it: "did:", a method of
// lower-case letters, ":", then letters, digits and . _ : % - (not ending in : or %), 2048 bytes at
// most, e.g. "did:plc:z72i7hdynmk6r22z27h6tvur" or "did:web:example.com". Whether the DID resolves
// is another question.
bool is_valid_did(std::string_view text);

}  // namespace quillmere
