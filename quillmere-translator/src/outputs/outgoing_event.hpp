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
// The shared pointer's count, this header and the JSON sit in one allocation, sized exactly: an
// array of words, the header in the first ones and the JSON in the rest, which the header points
// at.
class OutgoingEvent {
 public:
  static std::shared_ptr<const OutgoingEvent> make(std::string_view json) {
    static_assert(sizeof(OutgoingEvent) == kHeaderWords * sizeof(Word) &&
                  alignof(OutgoingEvent) <= alignof(Word));
    const std::size_t words = kHeaderWords + (json.size() + sizeof(Word) - 1) / sizeof(Word);
    std::shared_ptr<Word[]> block = std::make_shared_for_overwrite<Word[]>(words);
    char* const text = reinterpret_cast<char*>(block.get() + kHeaderWords);
    if (!json.empty()) std::memcpy(text, json.data(), json.size());
    auto* const event = ::new (block.get()) OutgoingEvent(text, json.size());
    return std::shared_ptr<const OutgoingEvent>(std::move(block), event);
  }

  std::string_view json() const { return {text_, size_}; }

  // What keeping this event costs, for the channel's byte bound: its block past the count.
  std::size_t held_bytes() const {
    return sizeof(OutgoingEvent) + (size_ + sizeof(Word) - 1) / sizeof(Word) * sizeof(Word);
  }

 private:
  // The block's unit, of the header's alignment, so the JSON starts right after it.
  using Word = std::uint64_t;
  static constexpr std::size_t kHeaderWords = 2;

  OutgoingEvent(const char* text, std::size_t size) : text_(text), size_(size) {}

  const char* text_;
  std::size_t size_;
};

// The block is freed as an array of words, which never runs a destructor of the header.
static_assert(std::is_trivially_destructible_v<OutgoingEvent>);

}  // namespace quillmere
