#pragma once

// The one byte-scanning layer. A scan looks for the first byte with some property: sixteen bytes
// at a time (SSE2 where the machine has it, else a plain loop over the block), the last block
// overlapping the one before it; a text shorter than a block in words of eight bytes or two
// overlapping words of four, and what is left byte by byte. Every scanner of the library is
// written here, on top of it: is_ascii, the JSON escape scan and the comparison of short texts.
// Scans only look, except where a scan is wrapped in CopiedTo, which copies what it reads.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmere::detail {

// Sixteen bytes, and the ones among them with a property: bit k of a mask stands for byte k.
// Plain C++, for machines without SSE2 and for the tests that hold the two side by side.
class PlainBlock {
 public:
  static constexpr std::size_t kSize = 16;

  static PlainBlock load(const char* p) {
    PlainBlock b;
    std::memcpy(b.bytes_, p, kSize);
    return b;
  }
  unsigned high_bits() const {
    return mask([](unsigned char c, unsigned char) { return c >= 0x80; });
  }
  unsigned json_escapes() const {
    return mask([](unsigned char c, unsigned char) { return c < 0x20 || c == '"' || c == '\\'; });
  }
  unsigned differences(const PlainBlock& other) const {
    return mask([](unsigned char c, unsigned char d) { return c != d; }, other.bytes_);
  }

 private:
  template <class Test>
  unsigned mask(Test test, const unsigned char* other = nullptr) const {
    unsigned m = 0;
    for (std::size_t k = 0; k < kSize; ++k) {
      if (test(bytes_[k], other != nullptr ? other[k] : 0)) m |= 1u << k;
    }
    return m;
  }
  unsigned char bytes_[kSize];
};

#if defined(__SSE2__)
// The same with one SSE2 compare per kind of byte.
class Sse2Block {
 public:
  static constexpr std::size_t kSize = 16;

  [[gnu::always_inline]] static Sse2Block load(const char* p) {
    return Sse2Block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  [[gnu::always_inline]] unsigned high_bits() const { return bits(v_); }
  [[gnu::always_inline]] unsigned json_escapes() const {
    const __m128i below_space = _mm_set1_epi8(0x1f);
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v_, below_space), below_space);
    const __m128i quote = _mm_cmpeq_epi8(v_, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v_, _mm_set1_epi8('\\'));
    return bits(_mm_or_si128(control, _mm_or_si128(quote, backslash)));
  }
  [[gnu::always_inline]] unsigned differences(const Sse2Block& other) const {
    return bits(_mm_cmpeq_epi8(v_, other.v_)) ^ 0xffffu;
  }

 private:
  explicit Sse2Block(__m128i v) : v_(v) {}
  static unsigned bits(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
  __m128i v_;
};
using Block = Sse2Block;
#else
using Block = PlainBlock;
#endif

// How texts shorter than a block are looked at: in words of eight bytes and two overlapping
// words of four, or byte by byte. Each way has its figures in decode_bench (BM_ByteScan).
enum class ShortTexts : std::uint8_t { Words, Bytes };

// A word of `Word`'s width at `p`, from bytes of any alignment, byte k of the text as byte k of
// the word's memory.
template <class Word>
[[gnu::always_inline]] inline Word load_word(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// `byte` in every byte of a `Word`.
template <class Word>
constexpr Word repeated(std::uint8_t byte) {
  return static_cast<Word>(static_cast<Word>(~Word{0}) / 0xff * byte);
}

// The position, within its word, of the first byte with a bit set in `flags`. Flags above
// the first one may be false (a borrow carried on); the first one never is.
template <class Word>
[[gnu::always_inline]] inline std::size_t first_flagged(Word flags) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(flags)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(flags)) / 8;
  }
}

// The first position in [0, n) at which `scan` flags a byte, or n. A Scan has
//   block<Block>(at): the mask of the sixteen bytes from `at`;
//   word<Word>(at): the flags of the sizeof(Word) bytes from `at`, as the high bit of each byte
//     (or any bits of it: only whether a byte has some is read);
//   byte(at): whether the byte at `at` is flagged.
template <class BlockType = Block, ShortTexts kShort = ShortTexts::Words, class Scan>
[[gnu::always_inline]] inline std::size_t find_first(const Scan& scan, std::size_t n) {
  constexpr std::size_t kBlock = BlockType::kSize;
  if (n >= kBlock) {
    for (std::size_t i = 0; i + kBlock < n; i += kBlock) {
      if (const unsigned m = scan.template block<BlockType>(i)) {
        return i + static_cast<std::size_t>(std::countr_zero(m));
      }
    }
    // The bytes before the last block are clean, so its first flag is at n - kBlock or after.
    const unsigned m = scan.template block<BlockType>(n - kBlock);
    return m != 0 ? n - kBlock + static_cast<std::size_t>(std::countr_zero(m)) : n;
  }
  if constexpr (kShort == ShortTexts::Words) {
    if (n >= 8) {
      if (const auto f = scan.template word<std::uint64_t>(0)) return first_flagged(f);
      const auto f = scan.template word<std::uint64_t>(n - 8);
      return f != 0 ? n - 8 + first_flagged(f) : n;
    }
    if (n >= 4) {
      if (const auto f = scan.template word<std::uint32_t>(0)) return first_flagged(f);
      const auto f = scan.template word<std::uint32_t>(n - 4);
      return f != 0 ? n - 4 + first_flagged(f) : n;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (scan.byte(i)) return i;
  }
  return n;
}

// Whether `scan` flags any byte in [0, n): the same loads as find_first, their flags gathered
// and tested once at the end, with no branch per block and no position to work out.
template <class BlockType = Block, ShortTexts kShort = ShortTexts::Words, class Scan>
[[gnu::always_inline]] inline bool any_flagged(const Scan& scan, std::size_t n) {
  constexpr std::size_t kBlock = BlockType::kSize;
  if (n >= kBlock) {
    unsigned m = scan.template block<BlockType>(n - kBlock);
    for (std::size_t i = 0; i + kBlock < n; i += kBlock) m |= scan.template block<BlockType>(i);
    return m != 0;
  }
  if constexpr (kShort == ShortTexts::Words) {
    if (n >= 8) {
      return (scan.template word<std::uint64_t>(0) | scan.template word<std::uint64_t>(n - 8)) != 0;
    }
    if (n >= 4) {
      return (scan.template word<std::uint32_t>(0) | scan.template word<std::uint32_t>(n - 4)) != 0;
    }
  }
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) any |= scan.byte(i);
  return any;
}

// Bytes with the high bit set: what is not ASCII.
struct NonAscii {
  const char* p;
  template <class B>
  unsigned block(std::size_t at) const {
    return B::load(p + at).high_bits();
  }
  template <class Word>
  Word word(std::size_t at) const {
    return load_word<Word>(p + at) & repeated<Word>(0x80);
  }
  bool byte(std::size_t at) const { return static_cast<unsigned char>(p[at]) >= 0x80; }
};

// Bytes a JSON string holds escaped: below 0x20, '"' and '\\'.
struct JsonEscapes {
  const char* p;
  template <class B>
  unsigned block(std::size_t at) const {
    return B::load(p + at).json_escapes();
  }
  template <class Word>
  Word word(std::size_t at) const {
    const Word w = load_word<Word>(p + at);
    constexpr Word ones = repeated<Word>(0x01);
    constexpr Word highs = repeated<Word>(0x80);
    const auto zero = [](Word v) { return static_cast<Word>((v - ones) & ~v & highs); };
    const auto below_space = static_cast<Word>((w - repeated<Word>(0x20)) & ~w & highs);
    return static_cast<Word>(below_space | zero(w ^ repeated<Word>('"')) |
                             zero(w ^ repeated<Word>('\\')));
  }
  bool byte(std::size_t at) const {
    const auto c = static_cast<unsigned char>(p[at]);
    return c < 0x20 || c == '"' || c == '\\';
  }
};

// Bytes in which two texts of the same length differ.
struct Differences {
  const char* p;
  const char* q;
  template <class B>
  unsigned block(std::size_t at) const {
    return B::load(p + at).differences(B::load(q + at));
  }
  template <class Word>
  Word word(std::size_t at) const {
    // The differing bits themselves: nonzero only in differing bytes, which is all that
    // first_flagged and any_flagged look at, and no work to gather them into high bits.
    return static_cast<Word>(load_word<Word>(p + at) ^ load_word<Word>(q + at));
  }
  bool byte(std::size_t at) const { return p[at] != q[at]; }
};

// `Scan`, with every byte it reads copied from `from` to the same place at `to`: a scan and a
// copy in one pass, each block or word loaded once. Bytes past the first flagged one, up to the
// end of its block or word, are copied too; `to` must have room for all n of them.
template <class Scan>
struct CopiedTo {
  Scan scan;
  const char* from;
  char* to;
  template <class B>
  [[gnu::always_inline]] unsigned block(std::size_t at) const {
    char bytes[B::kSize];
    std::memcpy(bytes, from + at, B::kSize);
    std::memcpy(to + at, bytes, B::kSize);
    return scan.template block<B>(at);
  }
  template <class Word>
  [[gnu::always_inline]] Word word(std::size_t at) const {
    std::memcpy(to + at, from + at, sizeof(Word));
    return scan.template word<Word>(at);
  }
  [[gnu::always_inline]] bool byte(std::size_t at) const {
    to[at] = from[at];
    return scan.byte(at);
  }
};

// The length of the front of `s` that is ASCII.
template <class BlockType = Block, ShortTexts kShort = ShortTexts::Words>
[[gnu::always_inline]] inline std::size_t ascii_front(std::string_view s) {
  return find_first<BlockType, kShort>(NonAscii{s.data()}, s.size());
}

// Whether no byte of `s` has its high bit set.
template <class BlockType = Block, ShortTexts kShort = ShortTexts::Words>
[[gnu::always_inline]] inline bool is_ascii(std::string_view s) {
  return !any_flagged<BlockType, kShort>(NonAscii{s.data()}, s.size());
}

// The length of the front of `s` that a JSON string holds as it is.
template <class BlockType = Block, ShortTexts kShort = ShortTexts::Words>
[[gnu::always_inline]] inline std::size_t json_plain_front(std::string_view s) {
  return find_first<BlockType, kShort>(JsonEscapes{s.data()}, s.size());
}

// json_plain_front, with `s` copied to `to` as it is scanned: at least that front, at most all of
// `s`. `to` has room for s.size() bytes.
template <class BlockType = Block, ShortTexts kShort = ShortTexts::Words>
[[gnu::always_inline]] inline std::size_t json_plain_front_copied(char* to, std::string_view s) {
  return find_first<BlockType, kShort>(
      CopiedTo<JsonEscapes>{JsonEscapes{s.data()}, s.data(), to}, s.size());
}

// Whether `a` and `b` hold the same bytes. Keys and names are a few bytes long, and those
// compared mostly equal: a couple of loads beat a call to memcmp.
template <class BlockType = Block, ShortTexts kShort = ShortTexts::Words>
[[gnu::always_inline]] inline bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         !any_flagged<BlockType, kShort>(Differences{a.data(), b.data()}, a.size());
}

}  // namespace quillmere::detail
