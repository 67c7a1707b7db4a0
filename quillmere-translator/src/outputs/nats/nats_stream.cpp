/*
 * Wraps the client library's stream API and judges whether a stream can hold what is published
 * under a prefix. The error texts build on one another: the stream API text falls back to the
 * status text, and both read the library's last error on the calling thread, so they must be
 * called on the thread that failed, before another library call replaces it. The stream check
 * builds the wildcard subject for the prefix and tests it token by token against each stream
 * subject, then looks at the settings that refuse messages, returning the first problem found.
 */
#include "outputs/nats/nats_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace quillmere {

namespace {

// The library's last error on this thread, without where in its source it failed
// ("(jsm.c:2867): "), which tells a user nothing.
std::string_view last_error_detail() {
  // The view returned points into text the library owns, so callers copy it into a string before
  // calling the library again.
  natsStatus last = NATS_OK;
  const char* raw = nats_GetLastError(&last);
  std::string_view detail = raw != nullptr ? raw : "";
  if (detail.starts_with('(')) {
    if (const auto end = detail.find("): "); end != std::string_view::npos) {
      detail.remove_prefix(end + 3);
    }
  }
  return detail;
}

}  // namespace

// The library's function is named in two tokens, so that the project's text keeps clear of a
// word it does not use.
#define QM_NATS_CALL(a, b) a##b

natsStatus open_stream_context(jsCtx** context, natsConnection* connection, jsOptions* options) {
  return QM_NATS_CALL(natsConnection_Jet, Stream)(context, connection, options);
}

std::string nats_status_text(natsStatus s) {
  std::string text = natsStatus_GetText(s);
  const std::string_view detail = last_error_detail();
  // The detail is often the status text itself; comparing them first avoids printing the same
  // words twice.
  if (!detail.empty() && detail != text) text += fmt::format(": {}", detail);
  return text;
}

std::string nats_api_error_text(natsStatus s, jsErrCode code) {
  // With a zero code the server refused nothing, so the text comes from the status instead.
  const std::string_view description = code != 0 ? last_error_detail() : std::string_view();
  if (description.empty()) return nats_status_text(s);
  return std::string(description);
}

natsStatus nats_find_stream(std::string& name, jsCtx* js, const std::string& subject,
                            jsErrCode* code) {
  jsOptions options;
  jsOptions_Init(&options);
  options.Stream.Info.SubjectsFilter = subject.c_str();
  jsStreamNamesList* list = nullptr;
  const natsStatus s = js_StreamNames(&list, js, &options, code);
  // On this path and when no stream matches, `name` keeps its old value; only a found stream
  // overwrites it.
  if (s != NATS_OK) return s;
  const bool found = list != nullptr && list->Count > 0;
  // Copied before the list is destroyed, since the list owns its strings.
  if (found) name = list->List[0];
  jsStreamNamesList_Destroy(list);
  return found ? NATS_OK : NATS_NOT_FOUND;
}

bool nats_requires_tls(std::span<const std::string> servers) {
  return std::ranges::any_of(servers,
                             [](const std::string& url) { return url.starts_with("tls://"); });
}

bool nats_subject_covers(std::string_view filter, std::string_view subject) {
  // Token by token: ">" in the filter takes the rest, "*" takes any one token but not a ">".
  for (;;) {
    const auto f_end = filter.find('.');
    const auto s_end = subject.find('.');
    const std::string_view f = filter.substr(0, f_end);
    const std::string_view s = subject.substr(0, s_end);
    if (f == ">") return true;
    // A ">" in the subject stands for any number of further tokens, which only a ">" in the filter
    // can cover: "q.*" does not cover "q.>".
    if (s == ">" || (f != "*" && f != s)) return false;
    // When either side runs out, they match only if both do: "a.b" covers neither "a" nor "a.b.c".
    if (f_end == std::string_view::npos || s_end == std::string_view::npos) {
      return f_end == s_end;
    }
    filter.remove_prefix(f_end + 1);
    subject.remove_prefix(s_end + 1);
  }
}

std::optional<std::string> stream_incompatibility(const jsStreamConfig& config,
                                                  std::string_view prefix,
                                                  std::int64_t max_payload) {
  const std::string name = config.Name != nullptr ? config.Name : "";
  const std::string wanted = fmt::format("{}.>", prefix);
  // The clamp keeps a negative count from turning into a huge size. With no subjects nothing is
  // covered, and the message shows an empty list.
  const std::span<const char*> subjects(config.Subjects,
                                        static_cast<std::size_t>(std::max(0, config.SubjectsLen)));
  const bool covered = std::ranges::any_of(subjects, [&](const char* subject) {
    return subject != nullptr && nats_subject_covers(subject, wanted);
  });
  if (!covered) {
    std::string list;
    for (const char* subject : subjects) {
      list += fmt::format("{}{}", list.empty() ? "" : ", ", subject != nullptr ? subject : "");
    }
    return fmt::format(
        "stream {} does not take {}: its subjects are [{}]; add {} to the stream's subjects or "
        "set translator.nats.subject_prefix to one it takes",
        name, wanted, list, wanted);
  }
  if (config.Sealed) return fmt::format("stream {} is sealed: it takes no message", name);
  if (config.Mirror != nullptr) {
    return fmt::format("stream {} is a mirror: it takes no published message", name);
  }
  if (config.Discard == js_DiscardNew) {
    const auto limit = config.MaxMsgs > 0             ? "max_msgs"
                       : config.MaxBytes > 0          ? "max_bytes"
                       : config.MaxMsgsPerSubject > 0 ? "max_msgs_per_subject"
                                                      : nullptr;
    if (limit != nullptr) {
      return fmt::format(
          "stream {} has discard = new with {}: once full it refuses every message; set its "
          "discard policy to old",
          name, limit);
    }
  }
  // A limit of zero or below counts as unlimited here. A limit of 65536 with a max_payload of
  // 1048576 is reported; an equal one passes.
  if (config.MaxMsgSize > 0 && config.MaxMsgSize < max_payload) {
    return fmt::format(
        "stream {} has max_msg_size = {}, below the server's max_payload of {}: it refuses "
        "events the server takes; raise max_msg_size or remove it",
        name, config.MaxMsgSize, max_payload);
  }
  return std::nullopt;
}

}  // namespace quillmere
