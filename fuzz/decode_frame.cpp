// Any byte string a relay can send: decoding must end in a frame or an error, never a crash,
// and every event it yields must encode as well-formed JSON. The same decoder then reads the
// input once more and must give the same events, so nothing of one frame leaks into the next.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "json_check.hpp"
#include "quillmere/decode.hpp"
#include "quillmere/event.hpp"

namespace {

// The events as JSON, one after another, or the error's text.
std::string decode_and_encode(quillmere::RelayDecoder& decoder, std::span<const std::uint8_t> in) {
  const auto frame = decoder.decode(in, 1);
  if (!frame) return frame.error().text();
  std::string all;
  std::string out;
  for (const auto& event : frame->events) {
    out.clear();
    quillmere::append_event(out, event);
    fuzz::require_json(out);
    all += out;
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::RelayDecoder decoder;
  const std::span<const std::uint8_t> input(data, size);
  const std::string first = decode_and_encode(decoder, input);
  if (decode_and_encode(decoder, input) != first) {
    std::fputs("a second decode of the same frame gave another result\n", stderr);
    std::abort();
  }
  return 0;
}
