#include "event_filter.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "quillmere/json.hpp"
#include "quillmere/json_fields.hpp"

namespace {

// `value` as the service's encoder writes it inside quotes. The escaping is byte by byte, so a
// prefix of a value encodes to a prefix of the value's encoding.
std::string encoded(std::string_view value) {
  std::string out;
  quillmere::append_json_string(out, value);
  return out.substr(1, out.size() - 2);
}

std::vector<std::string> encoded(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(encoded(v));
  return out;
}

bool take(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// A JSON string at the start of `text`: its contents between the quotes, still escaped.
std::optional<std::string_view> take_string(std::string_view& text) {
  const auto scanned = quillmere::json_string_end(text, 0);
  if (!scanned) return std::nullopt;
  const std::string_view contents = text.substr(1, scanned->end - 2);
  text.remove_prefix(scanned->end);
  return contents;
}

// The members the filters look at, which the service writes first and in this order:
// {"did":"…","time_us":N,"kind":"…"[,"commit":{"rev":"…","operation":"…","collection":"…"
struct EventHead {
  std::string_view did;
  std::string_view kind;
  std::optional<std::string_view> collection;
};

std::optional<EventHead> read_head(std::string_view text) {
  EventHead head;
  if (!take(text, "{\"did\":")) return std::nullopt;
  const auto did = take_string(text);
  if (!did) return std::nullopt;
  head.did = *did;
  if (take(text, ",\"time_us\":")) {
    const auto digits = text.find_first_not_of("-0123456789");
    if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
    text.remove_prefix(digits);
  }
  if (!take(text, ",\"kind\":")) return std::nullopt;
  const auto kind = take_string(text);
  if (!kind) return std::nullopt;
  head.kind = *kind;
  if (head.kind != "commit") return head;
  if (!take(text, ",\"commit\":{\"rev\":") || !take_string(text) ||
      !take(text, ",\"operation\":") || !take_string(text) || !take(text, ",\"collection\":")) {
    return std::nullopt;
  }
  head.collection = take_string(text);
  if (!head.collection) return std::nullopt;
  return head;
}

}  // namespace

EventFilter::EventFilter(std::vector<std::string> kinds, const std::vector<std::string>& dids,
                         const std::vector<std::string>& collections, Collections read_as)
    : kinds_(std::move(kinds)), dids_(encoded(dids)) {
  for (const std::string& c : collections) {
    // "app.bsky.graph.*" stands for the prefix "app.bsky.graph." either way.
    if (c.ends_with(".*")) {
      collection_prefixes_.push_back(encoded(c.substr(0, c.size() - 1)));
    } else if (read_as == Collections::Prefixes) {
      collection_prefixes_.push_back(encoded(c));
    } else {
      collection_names_.push_back(encoded(c));
    }
  }
}

bool EventFilter::matches(std::string_view event) const {
  if (empty()) return true;
  const auto head = read_head(event);
  if (!head) return false;
  if (!kinds_.empty() && std::ranges::find(kinds_, head->kind) == kinds_.end()) return false;
  if (!dids_.empty() && std::ranges::find(dids_, head->did) == dids_.end()) return false;
  if (!collection_prefixes_.empty() || !collection_names_.empty()) {
    // Identity and account events have no collection, so they never match this option.
    if (!head->collection) return false;
    const auto& collection = *head->collection;
    return std::ranges::find(collection_names_, collection) != collection_names_.end() ||
           std::ranges::any_of(collection_prefixes_,
                               [&](const std::string& p) { return collection.starts_with(p); });
  }
  return true;
}
