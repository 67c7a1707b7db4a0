#pragma once

#include <string_view>

namespace quillmere {

// Whether `text` is a syntactically valid NSID (Namespaced Identifier): a reversed domain name of
// at least two segments, then a name segment, e.g. "app.bsky.feed.post".
bool is_valid_nsid(std::string_view text);

}  // namespace quillmere
