/*
 * Decides whether a collection name is selected, estimates what a filter holds in memory, and
 * builds the JSON replies to filter frames. Names match exactly or through a stored prefix. When a
 * change is applied, delivery writes answer() for a new filter and refusal_answer() for a refused
 * one.
 */
#include "outputs/socket/subscriber_filter.hpp"

#include <algorithm>

#include "quillmere/json.hpp"

namespace quillmere {

// The added dot keeps matches on whole segments: "app.bsky.graph" is stored as 15 characters and
// sets prefix_ends_[15], so "app.bsky.graphs.x" does not match.
void CollectionSet::add_prefix(std::string_view prefix) {
  std::string key(prefix);
  key.push_back('.');
  if (prefix_ends_.size() <= key.size()) prefix_ends_.resize(key.size() + 1);
  prefix_ends_[key.size()] = true;
  prefixes_.insert(std::move(key));
}

bool CollectionSet::contains(std::string_view collection) const {
  if (exact_.contains(collection)) return true;
  if (prefixes_.empty()) return false;
  // A stored prefix means prefix_ends_ is not empty, so the subtraction cannot wrap.
  const std::size_t longest = std::min(collection.size(), prefix_ends_.size() - 1);
  // Only dots at a length some prefix has cost a hash lookup.
  for (std::size_t n = 1; n <= longest; ++n) {
    if (collection[n - 1] == '.' && prefix_ends_[n] &&
        prefixes_.contains(collection.substr(0, n))) {
      return true;
    }
  }
  return false;
}

std::size_t CollectionSet::memory_bytes() const {
  // A node holds the string and the next pointer and hash; the text counts where it does not fit
  // the string itself.
  constexpr std::size_t kNode = sizeof(std::string) + 2 * sizeof(void*);
  std::size_t bytes = (exact_.bucket_count() + prefixes_.bucket_count()) * sizeof(void*) +
                      prefix_ends_.capacity() / 8;
  for (const Set* set : {&exact_, &prefixes_}) {
    for (const std::string& s : *set) bytes += kNode + (s.size() > 15 ? s.capacity() + 1 : 0);
  }
  return bytes;
}

std::size_t SubscriberFilter::memory_bytes() const {
  return sizeof(SubscriberFilter) + (collections ? collections->memory_bytes() : 0) +
         (dids ? dids->memory_bytes() : 0);
}

// An absent list is reported as null, distinct from 0 for an empty one.
std::string SubscriberFilter::answer() const {
  std::string out = "{\"kind\":\"filter\",\"collections\":";
  out += collections ? std::to_string(collections->size()) : "null";
  out += ",\"dids\":";
  out += dids ? std::to_string(dids->size()) : "null";
  out += ",\"kinds\":[";
  bool first = true;
  for (const EventKind kind :
       {EventKind::Commit, EventKind::Identity, EventKind::Account, EventKind::Sync}) {
    if ((kinds & kind_bit(kind)) == 0) continue;
    if (!first) out += ',';
    first = false;
    append_json_string(out, to_string(kind));
  }
  out += "]}";
  return out;
}

std::string refusal_answer(std::string_view error) {
  std::string out = "{\"kind\":\"error\",\"error\":";
  // The error text is escaped, as it may contain quotes.
  append_json_string(out, error);
  out += '}';
  return out;
}

}  // namespace quillmere
