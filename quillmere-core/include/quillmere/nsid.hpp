#pragma once

#include <string_view>

namespace quillmere {

// Whether `text` is a syntactically valid NSID (Namespaced Identifier): a reversed domain name of
// at least two segments, then a name segment, e.g. "app.bsky.feed.post".
bool is_valid_nsid(std::string_view text);

// Whether NSIDs can start with `text` and a dot: one or more whole segments of the domain part,
// e.g. "app.bsky" (of "app.bsky.*", which stands for every NSID under app.bsky).
bool is_valid_nsid_prefix(std::string_view text);

}  // namespace quillmere
