#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quillmere/car.hpp"
#include "quillmere/json.hpp"

namespace quillmere {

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

// What the DAG-CBOR reader refused in a block, and where; the text is built when asked for.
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

// Reads one DAG-CBOR record block straight into JSON: links become {"$link": cid}, byte strings
// {"$bytes": base64}, integers below -2^63 decimal strings, NaN and infinities null.
std::expected<JsonValue, RecordError> decode_record(std::span<const std::uint8_t> block,
                                                    const Cid& cid);

// The same, as one more tree in `builder`: returns the slot of its root, for builder.ref(). A
// refused record leaves slots behind that no tree uses, which the builder's next clear() drops.
std::expected<std::uint32_t, RecordError> decode_record(std::span<const std::uint8_t> block,
                                                        const Cid& cid, JsonBuilder& builder);

}  // namespace quillmere
