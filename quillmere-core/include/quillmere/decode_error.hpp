#pragma once

// Why a frame produced no events: the decoder's one error type, with the refusals of the readers
// it is made of (CBOR, CAR and CID, DAG-CBOR records). Each holds only codes and numbers, so a
// refusal costs no allocation; its text is built when asked for.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmere {

enum class CborErrorCode : std::uint8_t {
  EndOfInput,
  UnexpectedBreak,
  MapKeyWithoutValue,
  UnsupportedSimpleValue,
  Malformed,
  TooDeep,
  InvalidUtf8,
};

// Why the CBOR reader refused a frame's header or body.
struct CborError {
  CborErrorCode code = CborErrorCode::EndOfInput;
  std::size_t offset = 0;      // where the offending item starts; unused for EndOfInput
  std::uint64_t argument = 0;  // UnsupportedSimpleValue: the simple value

  // E.g. "unexpected end of input", "malformed item at byte 5".
  std::string message() const;

  friend bool operator==(const CborError&, const CborError&) = default;
};

// A content identifier: version 0 or 1, codec, multihash code and a digest of up to 64 bytes.
struct Cid {
  std::uint8_t version = 1;
  std::uint64_t codec = 0;
  std::uint64_t hash_code = 0;
  std::uint8_t digest_length = 0;
  std::array<std::uint8_t, 64> digest{};

  std::span<const std::uint8_t> digest_bytes() const { return {digest.data(), digest_length}; }
  friend bool operator==(const Cid& a, const Cid& b);
};

enum class CidErrorCode : std::uint8_t {
  EndOfFile,
  BadVarint,
  ShortV0Digest,
  ExplicitV0,
  UnknownVersion,
  BadMultihash,
};

struct CidError {
  CidErrorCode code = CidErrorCode::EndOfFile;

  // "unexpected end of file", "Failed to parse multihash", ...
  std::string_view message() const;

  friend bool operator==(const CidError&, const CidError&) = default;
};

enum class CarErrorCode : std::uint8_t {
  HeaderLengthVarint,
  HeaderPastEnd,
  BlockLengthVarint,
  BlockOverrunsBuffer,
  CidParse,
  CidOverrunsBlock,
};

// Why a length varint of a CAR could not be read.
enum class CarVarintError : std::uint8_t { Truncated, TooLong };

// Why a commit's CAR was refused: the code and the numbers its text needs.
struct CarError {
  CarErrorCode code = CarErrorCode::HeaderLengthVarint;
  CarVarintError varint = CarVarintError::Truncated;  // the two *Varint codes
  CidError cid;                                       // CidParse
  // BlockOverrunsBuffer: where the block's CID starts, the block's declared length and the CAR's
  // size. CidOverrunsBlock: where the CID ends and where the block ends.
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  std::uint64_t end = 0;

  // E.g. "cid parse: unexpected end of file", "block overruns buffer: need 49, have 48".
  std::string message() const;

  friend bool operator==(const CarError&, const CarError&) = default;
};

enum class RecordErrorCode : std::uint8_t {
  EndOfInput,
  TrailingBytes,
  InvalidAdditionalInfo,
  UnexpectedBreak,
  Indefinite,
  InvalidUtf8,
  TooDeep,
  UnsupportedTag,
  KeyNotText,
  DuplicateKey,
  LinkNotBytes,
  LinkWithoutPrefix,
  LinkCid,
  LinkTrailingBytes,
  Undefined,
  Float16,
  UnsupportedSimpleValue,
};

// What the DAG-CBOR reader refused in a record block, and where.
struct RecordError {
  Cid cid;  // the block's
  RecordErrorCode code = RecordErrorCode::EndOfInput;
  std::size_t offset = 0;  // the byte the text names; unused for DuplicateKey
  // InvalidAdditionalInfo: the head's low five bits; UnsupportedTag: the tag; LinkTrailingBytes:
  // the bytes after the link's CID.
  std::uint64_t argument = 0;
  CidError link;    // LinkCid: why the link's CID did not parse
  std::string key;  // DuplicateKey: the repeated key

  // E.g. "unsupported tag 1 at byte 3", "duplicate map key \"a\"".
  std::string message() const;

  friend bool operator==(const RecordError&, const RecordError&) = default;
};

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

}  // namespace quillmere
