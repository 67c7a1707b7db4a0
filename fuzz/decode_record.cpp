// Any record block: the DAG-CBOR reader must accept or refuse it, never crash, and an accepted
// record must encode as well-formed JSON. The text writer, which the decoder uses, must write
// exactly that JSON, or refuse exactly the same way.
#include "decode_record.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "json_check.hpp"
#include "json_tree.hpp"
#include "quillmere/decode_error.hpp"
#include "record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::Cid cid;
  cid.version = 1;
  cid.codec = 0x71;
  cid.hash_code = 0x12;
  cid.digest_length = 32;
  const std::span<const std::uint8_t> block(data, size);
  const auto record = quillmere::decode_record(block, cid);
  static quillmere::RecordJsonWriter writer;
  std::string written;
  const auto refused = writer.write(block, cid, written);
  if (!record) {
    // The text is built only on request; build it so that every refusal's formatting runs too.
    volatile auto text = record.error().message().size();
    (void)text;
    if (!refused || *refused != record.error()) std::abort();
    return 0;
  }
  std::string out;
  quillmere::append_json(out, *record);
  fuzz::require_json(out);
  if (refused || written != out) std::abort();
  return 0;
}
