#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillmere {

// An event on its way to the subscribers: its JSON, written once by the publisher and shared by
// every subscriber. Encoding per subscriber would make the encoding most of the service's work.
// The shared pointer's count, this header and the JSON sit in one allocation, sized exactly.
class OutgoingEvent {
 public:
  static std::shared_ptr<const OutgoingEvent> make(std::string_view json) {
    const std::size_t words = 1 + (json.size() + sizeof(Word) - 1) / sizeof(Word);
    std::shared_ptr<Word[]> block = std::make_shared_for_overwrite<Word[]>(words);
    auto* const event = ::new (block.get()) OutgoingEvent(json.size());
    if (!json.empty()) std::memcpy(event->text(), json.data(), json.size());
    return std::shared_ptr<const OutgoingEvent>(std::move(block), event);
  }

  std::string_view json() const { return {text(), size_}; }

  // What keeping this event costs, for the channel's byte bound: its block past the count.
  std::size_t held_bytes() const {
    return sizeof(OutgoingEvent) + (size_ + sizeof(Word) - 1) / sizeof(Word) * sizeof(Word);
  }

 private:
  // The block's unit: the header's size and alignment, so the JSON starts right after it.
  using Word = std::uint64_t;

  explicit OutgoingEvent(std::size_t size) : size_(size) {}
  char* text() { return reinterpret_cast<char*>(this + 1); }
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }

  std::size_t size_;
};

// The block is freed as an array of words, which never runs a destructor of the header.
static_assert(std::is_trivially_destructible_v<OutgoingEvent>);
static_assert(sizeof(OutgoingEvent) == sizeof(std::uint64_t) &&
              alignof(OutgoingEvent) <= alignof(std::uint64_t));

}  // namespace quillmere
