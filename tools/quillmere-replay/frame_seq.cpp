/*
 * Finds the "seq" integer of a CBOR frame and puts another number in its place, without decoding
 * the rest. find_seq walks the frame with a Reader, skipping the first item and then the entries
 * of the second until the key turns up, and returns the value with its position. with_seq cuts the
 * frame at that position, so it needs the field found in that same frame.
 */
#include "frame_seq.hpp"

#include <limits>
#include <string_view>

#include "quillmere/cbor_head.hpp"

namespace quillmere::replay {
namespace {

// skip() recurses once per nesting level, so this bounds the stack that input can use.
constexpr int kMaxDepth = 64;
constexpr std::uint8_t kIndefinite = CborHead::kIndefinite;

// A cursor over CBOR bytes that reads heads and skips items; any fault makes it fail for good.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }

  // The next head; on any fault an empty one, with the reader failed.
  CborHead head() {
    if (!ok_) return {};
    const auto h = read_cbor_head(bytes_.subspan(pos_));
    // Truncation, reserved values, a stray break, or an indefinite length where none fits.
    if (!h || (h->indefinite() && (h->major < 2 || h->major > 5))) {
      ok_ = false;
      return {};
    }
    pos_ += h->length;
    return *h;
  }

  // Skips one whole data item.
  void skip(int depth = 0) {
    if (depth > kMaxDepth) {
      ok_ = false;
      return;
    }
    const CborHead h = head();
    if (!ok_) return;
    const bool indefinite = h.info == kIndefinite;
    switch (h.major) {
      // Integers, simple values and floats end with their head.
      case 0:
      case 1:
      case 7:
        return;
      case 2:
      case 3:
        if (indefinite) return skip_until_break(depth, 1);
        take(h.argument);
        return;
      case 4:
      case 5: {
        // A map counts pairs, so a count of 3 means 6 items. The inner loop avoids doubling a
        // count that could overflow.
        const std::uint64_t per_entry = h.major == 5 ? 2 : 1;
        if (indefinite) return skip_until_break(depth, per_entry);
        // The count comes from the input and may be huge; testing ok_ ends the loop once the bytes
        // run out.
        for (std::uint64_t i = 0; ok_ && i < h.argument; ++i) {
          for (std::uint64_t j = 0; j < per_entry; ++j) skip(depth + 1);
        }
        return;
      }
      // The argument is the tag number; the tagged item follows.
      case 6:
        return skip(depth + 1);
    }
  }

  // Reads a text string item when the next item is one of definite length.
  std::optional<std::string_view> text() {
    const std::size_t start = pos_;
    const CborHead h = head();
    if (!ok_) return std::nullopt;
    if (h.major != 3 || h.info == kIndefinite) {
      // Goes back to the head so that the whole item is skipped. The reader stays ok, which is how
      // a caller tells another kind of key from a fault.
      pos_ = start;
      skip();
      return std::nullopt;
    }
    if (!take(h.argument)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes_.data() + pos_ - h.argument),
                            h.argument);
  }

  std::size_t pos() const { return pos_; }
  // Must be asked before head(), which treats a break as a fault.
  bool at_break() const { return ok_ && pos_ < bytes_.size() && bytes_[pos_] == 0xff; }
  void consume_break() { ++pos_; }

 private:
  bool take(std::uint64_t n) {
    // Subtracting avoids the overflow that pos_ + n could cause.
    if (!ok_ || bytes_.size() - pos_ < n) return ok_ = false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  void skip_until_break(int depth, std::uint64_t per_entry) {
    while (ok_ && !at_break()) {
      // A break is accepted only between entries; in place of a map's value it fails the reader.
      for (std::uint64_t j = 0; j < per_entry; ++j) skip(depth + 1);
    }
    if (ok_) consume_break();
  }

  // Not owned: the bytes must outlive the reader and the views from text().
  std::span<const std::uint8_t> bytes_;
  // Must not pass the end, as subspan() and the subtraction in take() rely on it.
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

// For a0 a1 63 73 65 71 18 2a the header is a0, the key starts at 2, and the result is value 42,
// offset 6, length 2. Nothing after the first "seq" is read.
std::optional<SeqField> find_seq(std::span<const std::uint8_t> frame) {
  Reader reader(frame);
  reader.skip();  // the header
  const auto body = reader.head();
  if (!reader.ok() || body.major != 5) return std::nullopt;
  const bool indefinite = body.info == kIndefinite;
  for (std::uint64_t i = 0; reader.ok() && (indefinite ? !reader.at_break() : i < body.argument);
       ++i) {
    const auto key = reader.text();
    if (!reader.ok()) return std::nullopt;
    // A key that is not definite-length text compares unequal too, so its value is skipped.
    if (key != "seq") {
      reader.skip();
      continue;
    }
    const std::size_t offset = reader.pos();
    const auto value = reader.head();
    if (!reader.ok() || value.info == kIndefinite) return std::nullopt;
    const std::size_t length = reader.pos() - offset;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (value.major == 0 && value.argument <= max)
      return SeqField{static_cast<std::int64_t>(value.argument), offset, length};
    // CBOR stores a negative n as -1 - n, so the largest argument allowed gives exactly the int64
    // minimum.
    if (value.major == 1 && value.argument <= max)
      return SeqField{-1 - static_cast<std::int64_t>(value.argument), offset, length};
    return std::nullopt;
  }
  return std::nullopt;
}

std::string with_seq(std::string_view frame, const SeqField& field, std::uint64_t seq) {
  std::string head;
  // With zero bytes the shift starts at -8, so only the head byte is written.
  const auto put = [&](std::uint8_t info, int bytes) {
    head.push_back(static_cast<char>(info));
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
      head.push_back(static_cast<char>((seq >> shift) & 0xff));
    }
  };
  if (seq < 24) {
    put(static_cast<std::uint8_t>(seq), 0);
  } else if (seq <= 0xff) {
    put(24, 1);
  } else if (seq <= 0xffff) {
    // For example, 300 becomes 19 01 2c, one byte longer than 18 2a, so the frame's size may
    // change.
    put(25, 2);
  } else if (seq <= 0xffff'ffff) {
    put(26, 4);
  } else {
    put(27, 8);
  }
  std::string out;
  out.reserve(frame.size() + head.size());
  out.append(frame.substr(0, field.offset))
      .append(head)
      .append(frame.substr(field.offset + field.length));
  return out;
}

}  // namespace quillmere::replay
