// Any byte string a relay can send: decoding must end in a frame or an error, never a crash,
// and every event it yields must encode as well-formed JSON.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "json_check.hpp"
#include "quillmere/decode.hpp"
#include "quillmere/event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto frame = quillmere::decode_frame(std::span<const std::uint8_t>(data, size), 1);
  if (!frame) {
    volatile auto text = frame.error().text().size();
    (void)text;
    return 0;
  }
  std::string out;
  for (const auto& event : frame->events) {
    out.clear();
    quillmere::append_event(out, event);
    fuzz::require_json(out);
  }
  return 0;
}
