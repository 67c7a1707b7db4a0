#pragma once

// What a RelayDecoder keeps from one frame to the next, and the readers of the message types
// that yield events.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "car.hpp"
#include "cbor.hpp"
#include "quillmere/decode.hpp"
#include "record.hpp"

namespace quillmere {

class RelayDecoder::State {
 public:
  State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // RelayDecoder::decode.
  std::expected<DecodedFrame, DecodeError> decode(std::span<const std::uint8_t> frame,
                                                  std::int64_t now_us);

  // The body fields that any message type reads, found in one pass over the body's keys.
  enum Field : std::uint8_t {
    kSeq,
    kTime,
    kTooBig,
    kRepo,
    kRev,
    kBlocks,
    kOps,
    kDid,
    kHandle,
    kActive,
    kStatus,
    kFieldCount
  };
  using Fields = std::array<std::optional<CborValue>, kFieldCount>;
  // Through the entries read_cbor noted in `index` for `body`.
  static Fields fields_of(const CborValue& body, const CborMapIndex& index);

  // An #info body's "name" when it is text.
  std::optional<std::string_view> info_name(const CborValue& body, const CborMapIndex& index);

  using Events = std::expected<std::span<const Event>, DecodeError>;
  // The event of kind `kind` that an identity, account or sync body names by its did, its own
  // sub-record left for the caller; or the bad frame when the body is no map or has no did.
  std::expected<Event*, DecodeError> did_event(const CborValue& body, const Fields& fields,
                                               std::int64_t now_us, EventKind kind,
                                               BadFrameCode not_map, BadFrameCode did_missing);
  Events read_identity(const CborValue& body, const Fields& fields, std::int64_t now_us);
  Events read_account(const CborValue& body, const Fields& fields, std::int64_t now_us);
  Events read_sync(const CborValue& body, const Fields& fields, std::int64_t now_us);
  Events read_commit(const CborValue& body, const Fields& fields,
                     std::int64_t now_us);  // commit.cpp

  // Forgets the last frame's events, giving back each buffer it left larger than kKeptBytes.
  void start();
  std::size_t capacity_bytes() const;
  void emit_sync_events(bool on) { emit_sync_events_ = on; }

  // `value`'s text: viewed in place, or assembled from its chunks into the decoder.
  std::string_view text(const CborValue& value);
  std::optional<std::string_view> text(const std::optional<CborValue>& value);
  // A copy of `s` that stays where it is until the next frame.
  std::string_view keep(std::string_view s);

 private:
  std::string scratch_;  // a text being assembled or written before keep()
  std::vector<Event> events_;
  BlockMap blocks_;
  RecordJsonWriter record_writer_;
  std::string records_;  // the JSON of every record of the commit, one after another
  // Per block of the commit: where its record's JSON is in records_; end 0 while not written.
  struct RecordText {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<RecordText> record_of_block_;
  // Per event of the commit: the block of its record, or kNoRecord. Events view records_ only
  // once it has stopped growing.
  static constexpr std::uint32_t kNoRecord = 0xffffffff;
  std::vector<std::uint32_t> record_events_;
  // The texts of keep(): a fixed first buffer, then blocks allocated as a frame needs them and
  // all released when the next starts.
  std::array<std::byte, 2048> first_texts_;
  std::pmr::monotonic_buffer_resource texts_;
  std::size_t kept_text_bytes_ = 0;  // handed out by keep() since the frame began
  bool emit_sync_events_ = false;
};

}  // namespace quillmere
