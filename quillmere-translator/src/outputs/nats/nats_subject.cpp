/*
 * Builds the subject an event is published under and checks that text from outside cannot alter
 * its structure. The kind picks the suffix, and a commit's collection is appended only after
 * passing both the NSID and the subject check.
 */
#include "outputs/nats/nats_subject.hpp"

#include <cstddef>

#include "quillmere/nsid.hpp"

namespace quillmere {
namespace {

// Bytes a subject token may not hold: the separator and wildcards, whitespace, and control bytes
// (which would also break the protocol's line framing).
bool is_token_byte(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
  // comparison; as it is, they pass.
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte != 0x7F && c != '.' && c != '*' && c != '>';
}

}  // namespace

bool is_valid_subject(std::string_view text) {
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view token = text.substr(0, dot);
    // Catches empty text and leading, doubled or trailing dots: "a." leaves an empty last token.
    if (token.empty()) return false;
    for (const char c : token) {
      if (!is_token_byte(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

bool is_subject_safe_nsid(std::string_view collection) {
  return is_valid_nsid(collection) && is_valid_subject(collection);
}

bool nats_subject(std::string& subject, std::string_view prefix, const Event& event) {
  subject.assign(prefix);
  switch (event.kind) {
    case EventKind::Identity:
      subject += ".identity";
      break;
    case EventKind::Account:
      subject += ".account";
      break;
    case EventKind::Sync:
      subject += ".sync";
      break;
    case EventKind::Commit:
      subject += ".commit.";
      if (event.commit && is_subject_safe_nsid(event.commit->collection)) {
        subject += event.commit->collection;
      } else {
        // The subject is complete even though false is returned.
        subject += kInvalidCollectionToken;
        return false;
      }
      break;
  }
  return true;
}

}  // namespace quillmere
