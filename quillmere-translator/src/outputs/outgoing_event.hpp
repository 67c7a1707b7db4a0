#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quillmere/event.hpp"

namespace quillmere {

// What a subscriber's filter looks at, found once per event by the publisher: the event's kind,
// and where its DID and, for a commit, its collection stand in its JSON. A DID or collection that
// the encoder had to escape is no valid one and matches no filter entry: it is left without a
// place (size 0).
struct EventRoute {
  EventKind kind = EventKind::Commit;
  std::uint32_t did_at = 0;
  std::uint32_t did_size = 0;
  std::uint32_t collection_at = 0;
  std::uint32_t collection_size = 0;
};

// The route of `event`, whose JSON (as append_event writes it) is `json`. The DID is the first
// member; the collection is found by its member name, which no string value before it can hold
// unescaped.
inline EventRoute find_route(std::string_view json, const Event& event) {
  EventRoute route{.kind = event.kind};
  // The place of `text` when it stands unescaped at `at`, before a closing quote.
  const auto place = [&](std::size_t at, std::string_view text, std::uint32_t& where,
                         std::uint32_t& size) {
    if (at > json.size() || json.size() - at <= text.size() ||
        json.size() > std::numeric_limits<std::uint32_t>::max() ||
        json.compare(at, text.size(), text) != 0 || json[at + text.size()] != '"') {
      return;
    }
    where = static_cast<std::uint32_t>(at);
    size = static_cast<std::uint32_t>(text.size());
  };
  constexpr std::string_view kDid = "{\"did\":\"";
  if (json.starts_with(kDid)) place(kDid.size(), event.did, route.did_at, route.did_size);
  if (event.commit) {
    constexpr std::string_view kCollection = ",\"collection\":\"";
    const std::size_t member = json.find(kCollection, kDid.size());
    if (member != std::string_view::npos) {
      place(member + kCollection.size(), event.commit->collection, route.collection_at,
            route.collection_size);
    }
  }
  return route;
}

// An event on its way to the subscribers: its JSON, written once by the publisher and shared by
// every subscriber, and its route. Encoding per subscriber would make the encoding most of the
// service's work. The shared pointer's count, this header and the JSON sit in one allocation,
// sized exactly: an array of words, the header in the first ones and the JSON in the rest, which
// the header points at.
class OutgoingEvent {
 public:
  static std::shared_ptr<const OutgoingEvent> make(std::string_view json, EventRoute route = {}) {
    static_assert(sizeof(OutgoingEvent) == kHeaderWords * sizeof(Word) &&
                  alignof(OutgoingEvent) <= alignof(Word));
    const std::size_t words = kHeaderWords + (json.size() + sizeof(Word) - 1) / sizeof(Word);
    std::shared_ptr<Word[]> block = std::make_shared_for_overwrite<Word[]>(words);
    char* const text = reinterpret_cast<char*>(block.get() + kHeaderWords);
    if (!json.empty()) std::memcpy(text, json.data(), json.size());
    auto* const event = ::new (block.get()) OutgoingEvent(text, json.size(), route);
    return std::shared_ptr<const OutgoingEvent>(std::move(block), event);
  }

  std::string_view json() const { return {text_, size_}; }

  EventKind kind() const { return kind_; }
  // The DID and the collection as they stand in the JSON; empty where the route has no place.
  std::string_view did() const { return {text_ + did_at_, did_size_}; }
  std::string_view collection() const { return {text_ + collection_at_, collection_size_}; }

  // What keeping this event costs, for the channel's byte bound: its block past the count.
  std::size_t held_bytes() const {
    return sizeof(OutgoingEvent) + (size_ + sizeof(Word) - 1) / sizeof(Word) * sizeof(Word);
  }

 private:
  // The block's unit, of the header's alignment, so the JSON starts right after it.
  using Word = std::uint64_t;
  static constexpr std::size_t kHeaderWords = 4;

  OutgoingEvent(const char* text, std::size_t size, const EventRoute& route)
      : text_(text),
        size_(size),
        did_at_(route.did_at),
        collection_at_(route.collection_at),
        did_size_(static_cast<std::uint16_t>(route.did_size)),
        collection_size_(static_cast<std::uint16_t>(route.collection_size)),
        kind_(route.kind) {
    // A place too long to keep is no place: no valid DID or collection is that long.
    if (route.did_size > std::numeric_limits<std::uint16_t>::max()) did_size_ = 0;
    if (route.collection_size > std::numeric_limits<std::uint16_t>::max()) collection_size_ = 0;
  }

  const char* text_;
  std::size_t size_;
  std::uint32_t did_at_;
  std::uint32_t collection_at_;
  std::uint16_t did_size_;
  std::uint16_t collection_size_;
  EventKind kind_;
};

// The block is freed as an array of words, which never runs a destructor of the header.
static_assert(std::is_trivially_destructible_v<OutgoingEvent>);

}  // namespace quillmere
