#pragma once

#include <string>
#include <string_view>

#include "quillmere/event.hpp"

namespace quillmere {

// The subject token a commit whose collection cannot be a subject goes under.
inline constexpr std::string_view kInvalidCollectionToken = "_invalid";

// Whether `text` is a NATS subject we publish to or under: one or more dot-separated tokens, each
// non-empty and free of whitespace, control bytes and the wildcards `*` and `>`.
bool is_valid_subject(std::string_view text);

// Whether a commit's collection may become subject tokens: a valid NSID that is also a valid
// subject. A commit for which this is false is published under `<prefix>.commit._invalid`.
bool is_subject_safe_nsid(std::string_view collection);

// Writes into `subject` (reused, so no allocation per event) where `event` is published:
// `<prefix>.commit.<collection>` (the NSID's segments become tokens), `<prefix>.identity` or
// `<prefix>.account` (and `<prefix>.sync`). A collection the relay sent that is not subject-safe, or a commit without
// its commit part, maps to `<prefix>.commit._invalid`, never to the raw text; false then.
// `prefix` must itself be a valid subject (the configuration checks it).
bool nats_subject(std::string& subject, std::string_view prefix, const Event& event);

}  // namespace quillmere
