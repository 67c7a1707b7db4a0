#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/car.hpp"
#include "quillmere/cbor.hpp"
#include "quillmere/event.hpp"
#include "quillmere/json.hpp"
#include "quillmere/record.hpp"

namespace quillmere {

enum class FrameKind : std::uint8_t {
  Commit,
  CommitTooBig,
  Identity,
  Account,
  Sync,
  Info,
  Unknown
};

// "commit", "commit_too_big", "identity", "account", "sync", "info", "unknown".
std::string_view label(FrameKind kind);

// The ways a frame can break the message's shape, each with its own text.
enum class BadFrameCode : std::uint8_t {
  HeaderNotMap,
  ErrorBodyNotMap,
  UnexpectedOp,
  IdentityBodyNotMap,
  IdentityDidMissing,
  AccountBodyNotMap,
  AccountDidMissing,
  SyncBodyNotMap,
  SyncDidMissing,
  CommitBodyNotMap,
  CommitRepoMissing,
  CommitRevMissing,
  CommitBlocksMissing,
  CommitOpsMissing,
  CommitOpNotMap,
  OpPathMissing,
  OpPathWithoutSlash,
  OpPathMalformed,
  OpCidMissing,
  UnknownOpAction,
};

// Which alternative a DecodeError holds, in the order of DecodeError::Variant.
enum class DecodeErrorKind : std::uint8_t {
  HeaderCbor,
  BodyCbor,
  BadFrame,
  CarBlock,
  MissingRecord,
  RecordCbor,
  UpstreamError,
  FrameOutputTooLarge,
};

// Why a frame produced no events.
class DecodeError {
 public:
  struct HeaderCbor {
    CborError error;
    friend bool operator==(const HeaderCbor&, const HeaderCbor&) = default;
  };
  struct BodyCbor {
    CborError error;
    friend bool operator==(const BodyCbor&, const BodyCbor&) = default;
  };
  struct BadFrame {
    BadFrameCode code = BadFrameCode::HeaderNotMap;
    std::string value;    // the op's path (OpPath*) or action (OpCidMissing, UnknownOpAction)
    std::int64_t op = 0;  // UnexpectedOp

    // E.g. "commit.repo missing", "op.path 'a' missing '/'", "unexpected op 2".
    std::string message() const;

    friend bool operator==(const BadFrame&, const BadFrame&) = default;
  };
  struct CarBlock {
    CarError error;
    friend bool operator==(const CarBlock&, const CarBlock&) = default;
  };
  struct MissingRecord {
    Cid cid;
    friend bool operator==(const MissingRecord&, const MissingRecord&) = default;
  };
  struct RecordCbor {
    RecordError error;  // holds the block's CID
    friend bool operator==(const RecordCbor&, const RecordCbor&) = default;
  };
  struct UpstreamError {
    std::string error;
    std::string message;
    friend bool operator==(const UpstreamError&, const UpstreamError&) = default;
  };
  // The events a frame would deliver take more than `limit_bytes` of JSON together. Found by
  // the service when it encodes them, not by the decoder, which never encodes.
  struct FrameOutputTooLarge {
    std::uint64_t limit_bytes = 0;
    friend bool operator==(const FrameOutputTooLarge&, const FrameOutputTooLarge&) = default;
  };
  using Variant = std::variant<HeaderCbor, BodyCbor, BadFrame, CarBlock, MissingRecord, RecordCbor,
                               UpstreamError, FrameOutputTooLarge>;

  // Constrained to the alternatives, so it never stands in for the copy or move constructor.
  template <class T>
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
  requires std::is_constructible_v<Variant, T&&> DecodeError(T&& variant)
      : variant_(std::forward<T>(variant)) {}

  const Variant& variant() const { return variant_; }
  DecodeErrorKind kind() const { return static_cast<DecodeErrorKind>(variant_.index()); }

  // "header_cbor", "body_cbor", "bad_frame", "car_block", "missing_record", "record_cbor",
  // "upstream_error", "frame_output_too_large".
  std::string_view class_label() const;

  // The variant name and its payload: BadFrame("commit.repo missing"),
  // MissingRecord { cid: "bafy..." }, UpstreamError { error: "...", message: "..." },
  // FrameOutputTooLarge("frame output too large: more than 67108864 bytes of JSON").
  std::string text() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  Variant variant_;
};

struct DecodedFrame {
  std::optional<std::int64_t> seq;      // the body's "seq"
  std::optional<std::int64_t> time_us;  // the body's "time", in microseconds since the epoch
  FrameKind kind = FrameKind::Unknown;
  // They view the frame's bytes and the decoder's buffers: valid while both are, until the
  // decoder's next call.
  std::span<const Event> events;
};

// Decodes upstream frames one after another. What one frame needs (its events, the CAR's index,
// the records' JSON, texts made while decoding) stays with the decoder for the next frame, so a
// frame costs no allocation once the buffers have grown to the usual size; a buffer that one
// frame made larger than kKeptBytes is given back at the next call, or at once by release().
// Pure: no I/O, no clock, no logging.
class RelayDecoder {
 public:
  // A buffer is kept between frames up to this size.
  static constexpr std::size_t kKeptBytes = std::size_t{256} * 1024;

  RelayDecoder();
  // Events view the decoder, which therefore stays where it is.
  RelayDecoder(const RelayDecoder&) = delete;
  RelayDecoder& operator=(const RelayDecoder&) = delete;

  // Decodes one upstream frame (a header and a body item; bytes after them are ignored). Every
  // event is stamped with `now_us`, the receipt time.
  std::expected<DecodedFrame, DecodeError> decode(std::span<const std::uint8_t> frame,
                                                  std::int64_t now_us);

  // The bodies of the three message types that yield events, each on its own; the events last
  // as those of decode() do.
  std::expected<std::span<const Event>, DecodeError> decode_identity(const CborValue& body,
                                                                     std::int64_t now_us) {
    start();
    return read_identity(body, fields_of(body), now_us);
  }
  std::expected<std::span<const Event>, DecodeError> decode_account(const CborValue& body,
                                                                    std::int64_t now_us) {
    start();
    return read_account(body, fields_of(body), now_us);
  }
  std::expected<std::span<const Event>, DecodeError> decode_commit(const CborValue& body,
                                                                   std::int64_t now_us) {
    start();
    return read_commit(body, fields_of(body), now_us);
  }

  // Whether a #sync frame yields an event of kind sync; without it the frame yields none and its
  // body is not read, so a stream decodes exactly as before.
  void emit_sync_events(bool on) { emit_sync_events_ = on; }

  // The bytes its buffers hold, used or not, and the texts it keeps for the last frame.
  std::size_t capacity_bytes() const;

  // Forgets the last frame's events and gives back every buffer that frame left larger than
  // kKeptBytes now rather than at the next call: for a caller done with a huge frame's events,
  // as the relay may send nothing more for a long time.
  void release() { start(); }

 private:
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
  // Through the entries read_cbor noted in `index`, when it noted them all.
  static Fields fields_of(const CborValue& body, const CborMapIndex& index = {});

  using Events = std::expected<std::span<const Event>, DecodeError>;
  Events read_identity(const CborValue& body, const Fields& fields, std::int64_t now_us);
  Events read_account(const CborValue& body, const Fields& fields, std::int64_t now_us);
  Events read_sync(const CborValue& body, const Fields& fields, std::int64_t now_us);
  Events read_commit(const CborValue& body, const Fields& fields, std::int64_t now_us);

  // Forgets the last frame's events, giving back each buffer it left larger than kKeptBytes.
  void start();
  // `value`'s text: viewed in place, or assembled from its chunks into the decoder.
  std::string_view text(const CborValue& value);
  std::optional<std::string_view> text(const std::optional<CborValue>& value);
  // A copy of `s` that stays where it is until the next frame.
  std::string_view keep(std::string_view s);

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
  std::string scratch_;  // a text being assembled or written before keep()
  // The texts of keep(): a fixed first buffer, then blocks allocated as a frame needs them and
  // all released when the next starts.
  std::array<std::byte, 2048> first_texts_;
  std::pmr::monotonic_buffer_resource texts_;
  std::size_t kept_text_bytes_ = 0;  // handed out by keep() since the frame began
  bool emit_sync_events_ = false;
};

}  // namespace quillmere
