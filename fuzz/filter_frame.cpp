// Any bytes as a subscriber's filter frame: the parse must answer with a filter or a refusal,
// never crash or hang, and hold no more than the frame and the bounds allow. A filter it takes
// comes from a well-formed JSON object in UTF-8, holds no more entries than the bounds, and
// matches events exactly as a plain reading of the frame says it should (sets of strings, no
// hashing, no compact keys); its answer, like any refusal, is one JSON object in UTF-8.
#include "outputs/socket/filter_frame.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json_check.hpp"
#include "quillmere/json_fields.hpp"
#include "quillmere/utf8.hpp"

namespace {

// Small bounds, so that inputs of a few kilobytes reach them.
constexpr std::size_t kMaxCollections = 16;
constexpr std::size_t kMaxDids = 64;
// What a filter may hold past its frame: hash tables and a bucket start per two DIDs.
constexpr std::size_t kFixedBytes = 64 * 1024;
constexpr std::size_t kBytesPerFrameByte = 64;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "filter frame: %s\n", what);
    std::abort();
  }
}

std::shared_ptr<const quillmere::OutgoingEvent> outgoing(const quillmere::Event& event) {
  std::string json;
  quillmere::append_event(json, event);
  return quillmere::OutgoingEvent::make(json, quillmere::find_route(json, event));
}

// Events whose DIDs and collections come from the input's own strings, so that matches happen.
std::vector<std::shared_ptr<const quillmere::OutgoingEvent>> events_from(std::string_view text) {
  std::vector<std::shared_ptr<const quillmere::OutgoingEvent>> out;
  std::vector<std::string> strings;
  for (std::size_t at = text.find('"'); at != std::string_view::npos && strings.size() < 8;
       at = text.find('"', at + 1)) {
    const auto end = quillmere::json_string_end(text, at);
    if (!end) break;
    strings.emplace_back(text.substr(at + 1, end->end - at - 2));
    at = end->end - 1;
  }
  strings.emplace_back("app.bsky.feed.post");
  for (const std::string& s : strings) {
    out.push_back(outgoing(quillmere::Event{
        .did = s,
        .kind = quillmere::EventKind::Commit,
        .commit = quillmere::CommitInfo{.rev = "r", .collection = s, .rkey = "k"}}));
    out.push_back(outgoing(quillmere::Event{.did = s,
                                            .kind = quillmere::EventKind::Identity,
                                            .identity = quillmere::IdentityInfo{.did = s}}));
  }
  return out;
}

// The frame read plainly, for what the filter it makes must let through.
struct PlainFilter {
  std::optional<std::set<std::string>> kinds;
  std::optional<std::set<std::string>> dids;
  std::optional<std::vector<std::string>> collections;

  static PlainFilter of(std::string_view frame) {
    PlainFilter out;
    const auto members = quillmere::json_members(frame);
    for (const auto& member : *members) {
      std::vector<std::string> strings;
      const auto elements = quillmere::json_elements(member.value);
      for (const auto element : *elements) strings.push_back(*quillmere::json_string(element));
      const std::string name = *quillmere::json_string(member.key);
      if (name == "kinds") out.kinds.emplace(strings.begin(), strings.end());
      if (name == "dids") out.dids.emplace(strings.begin(), strings.end());
      if (name == "collections") out.collections = strings;
    }
    return out;
  }

  bool matches(std::string_view kind, std::string_view did, std::string_view collection) const {
    if (kinds && !kinds->contains(std::string(kind))) return false;
    if (dids && !dids->contains(std::string(did))) return false;
    if (!collections || kind != "commit") return true;
    return std::ranges::any_of(*collections, [&](const std::string& c) {
      return c == collection ||
             (c.ends_with(".*") &&
              collection.starts_with(std::string_view(c).substr(0, c.size() - 1)));
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const quillmere::FilterBounds bounds{
      .max_collections = kMaxCollections, .max_dids = kMaxDids, .sync_events = size % 2 == 1};
  const auto filter = quillmere::parse_filter(frame, bounds);
  if (!filter) {
    const std::string answer = quillmere::refusal_answer(filter.error());
    require(!filter.error().empty(), "an empty refusal");
    require(fuzz::JsonCheck(answer).document(), "a refusal that is no JSON document");
    return 0;
  }
  require(quillmere::is_valid_utf8(frame), "a filter from text that is not UTF-8");
  require(quillmere::json_is_object(frame), "a filter from text that is no JSON object");
  require(!filter->collections || filter->collections->size() <= kMaxCollections,
          "more collections than the bound");
  require(!filter->dids || filter->dids->size() <= kMaxDids, "more DIDs than the bound");
  require(filter->memory_bytes() <= kFixedBytes + kBytesPerFrameByte * size,
          "more memory than the frame explains");
  require(fuzz::JsonCheck(filter->answer()).document(), "an answer that is no JSON document");
  const PlainFilter plain = PlainFilter::of(frame);
  for (const auto& event : events_from(frame)) {
    // An event whose DID or collection had to be escaped has none in its route, and no valid
    // entry needs escaping: the plain reading looks at what the route holds.
    require(filter->matches(*event) == plain.matches(quillmere::to_string(event->kind()),
                                                     event->did(), event->collection()),
            "a match the plain reading disagrees with");
  }
  return 0;
}
