#pragma once

// The NATS C client's context for the server's persistent streams: publishing with
// acknowledgements, stream management and stream readers all go through it. The client gives the
// call that opens it a name of its own; this header is the one place that calls it, so the rest of
// the project speaks of a stream context. Include it only where the NATS client is linked.

#include <nats/nats.h>

namespace quillmere {

// Opens the stream context of `connection` with `options` (the client's defaults when null).
inline natsStatus open_stream_context(jsCtx** context, natsConnection* connection,
                                      jsOptions* options = nullptr) {
  return natsConnection_JetStream(context, connection, options);
}

}  // namespace quillmere
