#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "outputs/socket/subscriber_filter.hpp"

namespace quillmere {

// What one filter may hold, and which kinds this service makes.
struct FilterBounds {
  std::size_t max_collections = 1000;
  std::size_t max_dids = 1'000'000;
  bool sync_events = false;  // "sync" is a kind only where #sync frames become events
};

// The filter a subscriber's frame asks for, or why it is refused, in words that name the field
// and the entry at fault. The frame is one JSON object with optional members "collections"
// (NSIDs, or NSID prefixes ending in ".*"), "dids" and "kinds", each a list of strings:
//   {"collections":["app.bsky.feed.post","app.bsky.graph.*"],"dids":["did:plc:..."],
//    "kinds":["commit","identity"]}
// Counts are checked before entries are kept, so what it holds follows the bounds and the frame.
std::expected<SubscriberFilter, std::string> parse_filter(std::string_view frame,
                                                          const FilterBounds& bounds);

}  // namespace quillmere
