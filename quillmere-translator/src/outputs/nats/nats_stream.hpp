#pragma once

// What the service's stream output and quillmere-tail share of NATS, on top of the client
// library's own stream API: texts of the library's failures, the stream holding a subject, TLS
// that a tls:// URL demands, and the rules a stream must meet to take what the service publishes.

#include <nats/nats.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere {

// The client library's stream context over `connection` (its publishing and stream API).
natsStatus open_stream_context(jsCtx** context, natsConnection* connection, jsOptions* options);

// The library's text for `s`, with the detail of the last error on this thread when there is one.
std::string nats_status_text(natsStatus s);

// Why a call of the stream API failed: the server's own description when it refused the request
// (`code` set), else the library's text for `s`.
std::string nats_api_error_text(natsStatus s, jsErrCode code);

// The name of the stream whose subjects take `subject`, asked of the server; NATS_NOT_FOUND when
// none does. Streams cannot share a subject, but a wildcard may span several: the first is taken.
natsStatus nats_find_stream(std::string& name, jsCtx* js, const std::string& subject,
                            jsErrCode* code);

// Whether a connection to `servers` must be encrypted: any tls:// URL asks for it. The client
// library then refuses a server that does not offer TLS before it sends a credential.
bool nats_requires_tls(std::span<const std::string> servers);

// Whether every subject that `subject` (which may end in ">" or hold "*") matches is also matched
// by the stream subject `filter`.
bool nats_subject_covers(std::string_view filter, std::string_view subject);

// Why a stream with `config` would refuse messages published under "<prefix>.>" that the server
// takes (up to `max_payload` bytes), naming the stream setting; nothing when it takes them all.
std::optional<std::string> stream_incompatibility(const jsStreamConfig& config,
                                                  std::string_view prefix,
                                                  std::int64_t max_payload);

}  // namespace quillmere
