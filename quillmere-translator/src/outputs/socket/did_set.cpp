/*
 * Builds a hash table of DIDs in one go and answers membership in it. The builder puts each DID in
 * one of two groups, packed did:plc keys or text in a shared buffer; `finish` then orders each
 * group by hash bucket and drops repeats. A lookup picks the group by the same decoding and scans
 * one bucket. Both sides must agree on decoding, seed, hash and bucket count, which a lookup takes
 * from the length of the starts array.
 */
#include "outputs/socket/did_set.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

namespace quillmere {
namespace {

using PlcKey = std::array<std::uint8_t, 15>;

// The 15 bytes of a did:plc DID's 24 base32 characters; nothing for any other DID.
std::optional<PlcKey> plc_key(std::string_view did) {
  constexpr std::string_view kPrefix = "did:plc:";
  if (did.size() != kPrefix.size() + 24 || !did.starts_with(kPrefix)) return std::nullopt;
  PlcKey key{};
  std::uint32_t pending = 0;  // bits read and not yet written, in the low `bits` bits
  int bits = 0;
  std::size_t out = 0;
  for (const char c : did.substr(kPrefix.size())) {
    std::uint32_t value = 0;
    if (c >= 'a' && c <= 'z') {
      value = static_cast<std::uint32_t>(c - 'a');
    } else if (c >= '2' && c <= '7') {
      value = static_cast<std::uint32_t>(c - '2' + 26);
    } else {
      return std::nullopt;
    }
    // Each character adds 5 bits below those waiting, and a byte is written once 8 are there. For
    // "7a" (31, then 0) `pending` is 992 with 10 bits: 992 >> 2 = 248 is written and 2 bits wait.
    pending = (pending << 5) | value;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      key[out++] = static_cast<std::uint8_t>(pending >> bits);
      pending &= (1u << bits) - 1;
    }
  }
  return key;  // 24 characters of 5 bits: exactly 15 bytes
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// The two 8-byte reads cover bytes 0 to 7 and 7 to 14; overlapping at byte 7, they take in all 15
// without running past the key.
std::uint64_t hash_plc(const PlcKey& key, std::uint64_t seed) {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::memcpy(&first, key.data(), 8);
  std::memcpy(&last, key.data() + 7, 8);
  return mix(mix(first ^ seed) + last);
}

std::uint64_t hash_text(std::string_view text, std::uint64_t seed) {
  // The length is mixed in because a short last chunk is filled up with zero bytes, which alone
  // would not tell a text from the same text ending in a zero byte.
  std::uint64_t h = seed ^ text.size();
  for (std::size_t i = 0; i < text.size(); i += 8) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, text.data() + i, std::min<std::size_t>(8, text.size() - i));
    h = mix(h ^ chunk);
  }
  return h;
}

// Which of `buckets` buckets a hash falls in: its high bits scaled, without a division.
std::size_t bucket(std::uint64_t hash, std::size_t buckets) {
  __extension__ using Wide = unsigned __int128;
  // The result is below `buckets` for any hash: 2^63 with 10 buckets gives 5.
  return static_cast<std::size_t>((static_cast<Wide>(hash) * buckets) >> 64);
}

// Orders `entries` by bucket, two entries a bucket on average, keeps each distinct entry once, and
// fills `starts` with where each bucket begins (and, last, where the final one ends).
template <class Entry, class Hash, class Equal>
void order_by_bucket(std::vector<Entry>& entries, std::vector<std::uint32_t>& starts,
                     const Hash& hash, const Equal& equal) {
  const std::size_t n = entries.size();
  const std::size_t buckets = std::max<std::size_t>(1, n / 2);
  starts.assign(buckets + 1, 0);
  // Counts go one place up so that the running sum turns them into beginnings: buckets of 2, 0 and
  // 1 entries give starts 0, 2, 2, 3.
  for (const Entry& e : entries) ++starts[bucket(hash(e), buckets) + 1];
  for (std::size_t b = 1; b <= buckets; ++b) starts[b] += starts[b - 1];
  std::vector<Entry> sorted(n);
  {
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (const Entry& e : entries) sorted[next[bucket(hash(e), buckets)]++] = e;
  }
  std::vector<Entry>().swap(entries);
  // Repeats share a bucket: each bucket keeps its first of each.
  std::uint32_t kept = 0;
  std::uint32_t from = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::uint32_t to = starts[b + 1];
    const std::uint32_t begin = kept;
    // `from` still has this bucket's old start, and the next one is read before it is replaced.
    // `kept` never passes `i`, so compacting in place overwrites no unread entry.
    starts[b] = begin;
    for (std::uint32_t i = from; i < to; ++i) {
      const bool seen = std::any_of(sorted.begin() + begin, sorted.begin() + kept,
                                    [&](const Entry& e) { return equal(e, sorted[i]); });
      if (!seen) sorted[kept++] = sorted[i];
    }
    from = to;
  }
  starts[buckets] = kept;
  sorted.resize(kept);
  if (kept < n) sorted.shrink_to_fit();
  entries = std::move(sorted);
}

}  // namespace

void DidSet::Builder::add(std::string_view did) {
  if (const auto key = plc_key(did)) {
    plc_.push_back(*key);
    return;
  }
  text_.append(did);
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

DidSet DidSet::Builder::finish() && {
  DidSet set;
  // Two draws fill the high and low halves. The set keeps the seed, since a lookup with another
  // would search the wrong bucket.
  set.seed_ = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  const std::uint64_t seed = set.seed_;
  set.plc_ = std::move(plc_);
  if (set.plc_.size() < set.plc_.capacity()) set.plc_.shrink_to_fit();
  if (!set.plc_.empty()) {
    order_by_bucket(
        set.plc_, set.plc_starts_, [seed](const PlcKey& k) { return hash_plc(k, seed); },
        std::equal_to<>());
  }
  set.text_ = std::move(text_);
  set.text_.shrink_to_fit();
  set.others_.reserve(ends_.size());
  std::uint32_t at = 0;
  for (const std::uint32_t end : ends_) {
    set.others_.push_back(Other{at, end - at});
    at = end;
  }
  std::vector<std::uint32_t>().swap(ends_);
  if (!set.others_.empty()) {
    // Viewed only after the shrink above, which may move the buffer. Entries hold offsets, not
    // pointers, so they stay right when the set is moved.
    const std::string_view text = set.text_;
    const auto view = [text](const Other& o) { return text.substr(o.at, o.size); };
    order_by_bucket(
        set.others_, set.other_starts_, [&](const Other& o) { return hash_text(view(o), seed); },
        [&](const Other& a, const Other& b) { return view(a) == view(b); });
  }
  return set;
}

bool DidSet::contains(std::string_view did) const {
  if (const auto key = plc_key(did)) {
    // An empty group has no starts array, so its size minus 1 would wrap around; this check must
    // come first.
    if (plc_.empty()) return false;
    const std::size_t b = bucket(hash_plc(*key, seed_), plc_starts_.size() - 1);
    const auto first = plc_.begin() + plc_starts_[b];
    const auto last = plc_.begin() + plc_starts_[b + 1];
    return std::find(first, last, *key) != last;
  }
  if (others_.empty()) return false;
  const std::size_t b = bucket(hash_text(did, seed_), other_starts_.size() - 1);
  for (std::uint32_t i = other_starts_[b]; i < other_starts_[b + 1]; ++i) {
    const Other& o = others_[i];
    if (o.size == did.size() && std::memcmp(text_.data() + o.at, did.data(), did.size()) == 0) {
      return true;
    }
  }
  return false;
}

std::size_t DidSet::memory_bytes() const {
  return plc_.capacity() * sizeof(PlcKey) + plc_starts_.capacity() * sizeof(std::uint32_t) +
         text_.capacity() + others_.capacity() * sizeof(Other) +
         other_starts_.capacity() * sizeof(std::uint32_t);
}

}  // namespace quillmere
