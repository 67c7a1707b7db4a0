#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/stop_signal.hpp"
#include "config/config.hpp"
#include "outputs/output.hpp"
#include "quillmere/error.hpp"
#include "relay/cursor.hpp"
#include "relay/output_gate.hpp"
#include "relay/pipeline.hpp"
#include "relay/relay_signals.hpp"

namespace quillmere {

// Where the relay reader's frames go, for the life of the service: every output in the order it
// takes them, and the gate of the durable ones among them.
struct RelayOutputs {
  std::span<Output* const> outputs;
  OutputGate& gate;
};

// The upstream task: keeps one subscription alive until `stop` is requested. It then stops reading
// at the next wait, lets the durable outputs store what is in flight for a moment, asks `writer`
// for the cursor, and returns. `settings` and `signals` outlive the task.
boost::asio::awaitable<void> run_upstream(const Translator& settings, RelayOutputs outputs,
                                          CursorWriter& writer, RelaySignals& signals,
                                          StopSignal stop);

// The subscription URL of one attempt: the base, then "?" or "&" and "cursor=N" when resuming.
std::string build_upstream_url(std::string_view base, std::optional<std::int64_t> cursor);

// The reconnect delay after a wait of `delay_ms`: doubled (saturating) up to the maximum, back to
// the minimum when the connection before the wait ended cleanly. An end after an error frame
// is no clean end here: a relay that refuses the service is not asked again twice a second.
std::uint64_t next_backoff(std::uint64_t delay_ms, std::uint64_t min_ms, std::uint64_t max_ms,
                           bool ended_cleanly);

}  // namespace quillmere
