#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text_hash.hpp"
#include "outputs/outgoing_event.hpp"
#include "outputs/socket/did_set.hpp"
#include "quillmere/event.hpp"

namespace quillmere {

// Event kinds as bits of a mask.
constexpr std::uint8_t kind_bit(EventKind kind) {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(kind));
}

// Collections given as exact NSIDs and as prefixes ("app.bsky.graph.*"). A lookup asks the exact
// set once, then the prefix set only at the dots where some prefix ends.
class CollectionSet {
 public:
  // `nsid` is an NSID; `prefix` its leading segments without ".*".
  void add_exact(std::string_view nsid) { exact_.emplace(nsid); }
  void add_prefix(std::string_view prefix);

  bool contains(std::string_view collection) const;
  std::size_t size() const { return exact_.size() + prefixes_.size(); }
  std::size_t memory_bytes() const;

 private:
  using Set = std::unordered_set<std::string, TextHash, std::equal_to<>>;
  Set exact_;
  Set prefixes_;                   // each with its final dot: "app.bsky.graph."
  std::vector<bool> prefix_ends_;  // [n]: some prefix is n bytes long, its dot included
};

// What one subscriber asked for: events of these kinds, of these repositories, and commits to
// these collections. An absent part restricts nothing; an empty one lets nothing through.
class SubscriberFilter {
 public:
  std::uint8_t kinds = 0;  // kind_bit of each kind let through
  std::optional<CollectionSet> collections;
  std::optional<DidSet> dids;

  // The kind is a bit test, the DID one lookup, the collection at most one lookup per segment.
  bool matches(const OutgoingEvent& event) const {
    if ((kinds & kind_bit(event.kind())) == 0) return false;
    if (dids && !dids->contains(event.did())) return false;
    return !collections || event.kind() != EventKind::Commit ||
           collections->contains(event.collection());
  }

  // The heap bytes it holds, for the bound on all filters together.
  std::size_t memory_bytes() const;

  // The answer that tells the subscriber this filter is now in force:
  // {"kind":"filter","collections":N,"dids":N,"kinds":[...]}, a count being null where that part
  // restricts nothing.
  std::string answer() const;
};

// The answer that tells the subscriber a filter frame was refused: {"kind":"error","error":"..."}.
std::string refusal_answer(std::string_view error);

}  // namespace quillmere
