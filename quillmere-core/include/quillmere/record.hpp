#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Reads record blocks straight into JSON text: exactly what append_json writes for
// decode_record's tree, without building the tree. Keeps its working buffers from one record to
// the next.
class RecordJsonWriter {
 public:
  // Appends the record's JSON to `out`; what it refused, if anything, in which case `out` holds
  // some of the record after what it held before.
  std::optional<RecordError> write(std::span<const std::uint8_t> block, const Cid& cid,
                                   std::string& out);

  // Each working buffer keeps its capacity up to `kept_bytes`, and is given back beyond that.
  void clear(std::size_t kept_bytes);
  // The bytes its working buffers hold, used or not.
  std::size_t capacity_bytes() const;

  // A map member being written: its key, and where its text begins and ends in the output.
  struct Member {
    std::string_view key;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

 private:
  std::vector<Member> members_;  // of the maps open, innermost last
  std::string scratch_;          // a map's members while they are put in order
};

}  // namespace quillmere
