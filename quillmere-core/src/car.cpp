#include "car.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "cbor.hpp"
#include "multibase.hpp"
#include "varint.hpp"

namespace quillmere {
namespace {

using detail::read_leb128;
using detail::VarintStatus;

constexpr std::uint64_t kSha256 = 0x12;
constexpr std::uint64_t kDagPb = 0x70;
constexpr std::size_t kMaxDigest = 64;
// The byte form of a CID: 1 version byte, two varints of at most 10 bytes, 1 length byte, the
// digest.
constexpr std::size_t kMaxCidBytes = 1 + 10 + 10 + 1 + kMaxDigest;

void append_leb128(std::uint8_t*& p, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    *p++ = b;
  } while (v);
}

// Why a CAR length could not be read, if it could not: non-minimal forms are fine. The varint
// itself stays with the caller, in registers; a result that wrapped it went through memory and
// waited on its own stores at every block.
std::optional<CarVarintError> length_error(const detail::Varint& v) {
  switch (v.status) {
    case VarintStatus::Ok:
    case VarintStatus::NotMinimal:
      return std::nullopt;
    case VarintStatus::Truncated:
      return CarVarintError::Truncated;
    case VarintStatus::TooLong:
      break;
  }
  return CarVarintError::TooLong;
}

std::string_view varint_message(CarVarintError error) {
  return error == CarVarintError::Truncated ? "failed to fill whole buffer" : "varint too long";
}

// A sum that may not fit in 64 bits, in decimal: block lengths come straight from the input.
std::string sum_to_string(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t low = a + b;
  if (low >= a) return std::to_string(low);
  // 2^64 + low, written digit by digit from a 128-bit value.
  __extension__ using u128 = unsigned __int128;
  u128 v = (static_cast<u128>(1) << 64) + low;
  std::string digits;
  while (v > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return digits;
}

// Slots of a fresh table: most commits have a handful of blocks.
constexpr std::size_t kFirstTableSize = 16;

// The hash of a CID's bytes. Digests are chosen by whoever sends them, so every byte counts.
std::uint64_t hash_bytes(std::span<const std::uint8_t> bytes) {
  constexpr std::uint64_t k = 0x9e3779b97f4a7c15ULL;
  std::uint64_t h = bytes.size() * k;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    h = (h ^ word) * k;
  }
  for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * k;
  return h ^ (h >> 29);
}

// The byte form of `cid`, as parse_cid reads it, in `buf`; returns its length.
std::size_t cid_bytes(const Cid& cid, std::span<std::uint8_t, kMaxCidBytes> buf) {
  std::uint8_t* p = buf.data();
  if (cid.version == 0) {
    *p++ = 0x12;
    *p++ = 0x20;
  } else {
    *p++ = 0x01;
    append_leb128(p, cid.codec);
    append_leb128(p, cid.hash_code);
    *p++ = cid.digest_length;
  }
  std::memcpy(p, cid.digest.data(), cid.digest_length);
  return static_cast<std::size_t>(p - buf.data()) + cid.digest_length;
}

// Checks the CID at the front of `bytes` as parse_cid does, and fills `cid` when given one.
std::expected<std::size_t, CidError> read_cid(std::span<const std::uint8_t> bytes, Cid* cid) {
  // Nearly every CID is of version 1 with a codec, a hash and a digest length of one byte each,
  // read here in place. Any other, a refused one included, takes the general path below.
  if (bytes.size() >= 4 && bytes[0] == 1 && ((bytes[1] | bytes[2] | bytes[3]) & 0x80) == 0 &&
      bytes[3] <= kMaxDigest && bytes.size() - 4 >= bytes[3]) {
    if (cid) {
      cid->version = 1;
      cid->codec = bytes[1];
      cid->hash_code = bytes[2];
      cid->digest_length = bytes[3];
      std::memcpy(cid->digest.data(), bytes.data() + 4, cid->digest_length);
    }
    return std::size_t{4} + bytes[3];
  }
  const auto fail = [](CidErrorCode code) { return std::unexpected(CidError{code}); };
  const auto field = [&](std::size_t at) { return read_leb128(bytes.subspan(at), true); };
  const auto version = field(0);
  if (version.status == VarintStatus::Truncated) return fail(CidErrorCode::EndOfFile);
  if (version.status != VarintStatus::Ok) return fail(CidErrorCode::BadVarint);
  const auto codec = field(version.length);
  if (codec.status == VarintStatus::Truncated) return fail(CidErrorCode::EndOfFile);
  if (codec.status != VarintStatus::Ok) return fail(CidErrorCode::BadVarint);
  std::size_t at = version.length + codec.length;

  if (version.value == kSha256 && codec.value == 0x20) {
    if (bytes.size() - at < 32) return fail(CidErrorCode::ShortV0Digest);
    if (cid) {
      cid->version = 0;
      cid->codec = kDagPb;
      cid->hash_code = kSha256;
      cid->digest_length = 32;
      std::memcpy(cid->digest.data(), bytes.data() + at, 32);
    }
    return at + 32;
  }
  if (version.value == 0) return fail(CidErrorCode::ExplicitV0);
  if (version.value != 1) return fail(CidErrorCode::UnknownVersion);

  const auto hash_code = field(at);
  if (hash_code.status != VarintStatus::Ok) return fail(CidErrorCode::BadMultihash);
  at += hash_code.length;
  const auto digest_length = field(at);
  if (digest_length.status != VarintStatus::Ok) return fail(CidErrorCode::BadMultihash);
  at += digest_length.length;
  if (digest_length.value > kMaxDigest) return fail(CidErrorCode::BadMultihash);
  if (bytes.size() - at < digest_length.value) return fail(CidErrorCode::BadMultihash);

  if (cid) {
    cid->version = 1;
    cid->codec = codec.value;
    cid->hash_code = hash_code.value;
    cid->digest_length = static_cast<std::uint8_t>(digest_length.value);
    std::memcpy(cid->digest.data(), bytes.data() + at, cid->digest_length);
  }
  return at + digest_length.value;
}

}  // namespace

bool operator==(const Cid& a, const Cid& b) {
  return a.version == b.version && a.codec == b.codec && a.hash_code == b.hash_code &&
         a.digest_length == b.digest_length &&
         std::memcmp(a.digest.data(), b.digest.data(), a.digest_length) == 0;
}

std::string_view CidError::message() const {
  static constexpr std::string_view texts[] = {
      "unexpected end of file",      "Failed to decode unsigned varint format",
      "failed to fill whole buffer", "CIDv0 cannot be specified in CIDv1 format",
      "Unrecognized CID version",    "Failed to parse multihash",
  };
  static_assert(std::size(texts) == static_cast<std::size_t>(CidErrorCode::BadMultihash) + 1);
  return texts[static_cast<std::size_t>(code)];
}

std::expected<ParsedCid, CidError> parse_cid(std::span<const std::uint8_t> bytes) {
  ParsedCid parsed{};
  const auto length = read_cid(bytes, &parsed.cid);
  if (!length) return std::unexpected(length.error());
  parsed.length = *length;
  return parsed;
}

void append_cid_string(std::string& out, const Cid& cid) {
  std::array<std::uint8_t, kMaxCidBytes> buf;
  const std::size_t length = cid_bytes(cid, buf);
  if (cid.version == 0) {
    detail::append_base58btc(out, {buf.data(), length});
    return;
  }
  out.push_back('b');
  detail::append_base32_lower(out, {buf.data(), length});
}

std::string cid_to_string(const Cid& cid) {
  std::string out;
  out.reserve(64);
  append_cid_string(out, cid);
  return out;
}

std::optional<std::size_t> BlockMap::index_of(const Cid& cid) const {
  std::array<std::uint8_t, kMaxCidBytes> buf;
  const std::span<const std::uint8_t> bytes(buf.data(), cid_bytes(cid, buf));
  return index_of(bytes, hash_bytes(bytes));
}

std::optional<std::size_t> BlockMap::index_of(std::span<const std::uint8_t> cid,
                                              std::uint64_t hash) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = slots_[i];
    if (slot == 0) return std::nullopt;
    const Entry& entry = entries_[slot - 1];
    if (entry.hash == hash && std::ranges::equal(entry.cid, cid)) return slot - 1;
  }
}

void BlockMap::insert(const Entry& entry) {
  // At most half full, so probing always ends at an empty slot.
  if (entries_.size() * 2 >= slots_.size()) {
    slots_.assign(std::max(kFirstTableSize, slots_.size() * 2), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t e = 0; e < entries_.size(); ++e) {
      std::size_t i = entries_[e].hash & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = e + 1;
    }
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = entry.hash & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    Entry& existing = entries_[slots_[i] - 1];
    if (existing.hash == entry.hash && std::ranges::equal(existing.cid, entry.cid)) {
      existing.data = entry.data;  // a later block with the same CID wins
      return;
    }
  }
  entries_.push_back(entry);
  slots_[i] = static_cast<std::uint32_t>(entries_.size());
}

std::size_t BlockMap::size() const { return entries_.size(); }

std::size_t BlockMap::capacity_bytes() const {
  return entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(std::uint32_t);
}

std::string CarError::message() const {
  switch (code) {
    case CarErrorCode::HeaderLengthVarint:
      return fmt::format("car header length varint: {}", varint_message(varint));
    case CarErrorCode::HeaderPastEnd:
      return "car header: advance past end";
    case CarErrorCode::BlockLengthVarint:
      return fmt::format("block length varint: {}", varint_message(varint));
    case CarErrorCode::BlockOverrunsBuffer:
      return fmt::format("block overruns buffer: need {}, have {}", sum_to_string(at, length), end);
    case CarErrorCode::CidParse:
      return fmt::format("cid parse: {}", cid.message());
    case CarErrorCode::CidOverrunsBlock:
      break;
  }
  return fmt::format("CID overruns block: cid ends at {}, block ends at {}", at, end);
}

std::expected<void, CarError> read_car(std::span<const std::uint8_t> car, BlockMap& map) {
  map.entries_.clear();
  map.slots_.clear();
  const auto header = read_leb128(car, /*minimal=*/false);
  if (const auto error = length_error(header)) {
    return std::unexpected(CarError{.code = CarErrorCode::HeaderLengthVarint, .varint = *error});
  }
  std::size_t cursor = header.length;
  if (header.value > car.size() - cursor) {
    return std::unexpected(CarError{.code = CarErrorCode::HeaderPastEnd});
  }
  cursor += header.value;

  // The index grows with the blocks read, and a block takes at least five bytes of the input (a
  // length and the shortest CID), so the index stays within a fixed multiple of the CAR however
  // its lengths are forged.
  while (cursor < car.size()) {
    const auto length = read_leb128(car.subspan(cursor), /*minimal=*/false);
    if (const auto error = length_error(length)) {
      return std::unexpected(CarError{.code = CarErrorCode::BlockLengthVarint, .varint = *error});
    }
    cursor += length.length;
    if (length.value > car.size() - cursor) {
      return std::unexpected(CarError{.code = CarErrorCode::BlockOverrunsBuffer,
                                      .at = cursor,
                                      .length = length.value,
                                      .end = car.size()});
    }
    const std::size_t end = cursor + length.value;
    const auto cid_length = read_cid(car.subspan(cursor), nullptr);
    if (!cid_length) {
      return std::unexpected(CarError{.code = CarErrorCode::CidParse, .cid = cid_length.error()});
    }
    const std::size_t cid_end = cursor + *cid_length;
    if (cid_end > end) {
      return std::unexpected(
          CarError{.code = CarErrorCode::CidOverrunsBlock, .at = cid_end, .end = end});
    }
    const auto cid = car.subspan(cursor, *cid_length);
    map.insert({cid, car.subspan(cid_end, end - cid_end), hash_bytes(cid)});
    cursor = end;
  }
  return {};
}

std::optional<Cid> cid_from_value(const CborValue& value) {
  if (value.type() != CborType::Tag || value.tag_number() != kLinkTag) return std::nullopt;
  const CborValue content = value.tag_content();
  if (content.type() != CborType::Bytes) return std::nullopt;
  std::string scratch;
  auto bytes = content.byte_string(scratch);
  if (!bytes.empty() && bytes.front() == 0x00) bytes = bytes.subspan(1);
  auto parsed = parse_cid(bytes);
  if (!parsed) return std::nullopt;
  return parsed->cid;
}

}  // namespace quillmere
