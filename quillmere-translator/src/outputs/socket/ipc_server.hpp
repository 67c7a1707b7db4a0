#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/stop_signal.hpp"
#include "outputs/socket/broadcast.hpp"
#include "outputs/socket/filter_frame.hpp"
#include "quillmere/error.hpp"

namespace quillmere {

// What bounds the filters subscribers send.
struct FilterLimits {
  std::size_t max_frame_bytes = std::size_t{8} << 20;  // a longer frame closes the connection
  FilterBounds bounds;
  std::size_t max_total_bytes = std::size_t{256} << 20;  // all subscribers' filters together
  std::uint32_t frames_per_sec = 10;  // filter frames read from one subscriber, at most
};

// What the service uses to stop the IPC server and to see its subscribers drain (both optional;
// shared, because subscribers that a stop leaves behind are destroyed with the runtime, later),
// and how long a subscriber may take no byte while events wait for it before it is dropped.
struct IpcServerControl {
  std::optional<StopSignal> stop;  // stops accepting, removes the socket file, ends the task
  std::shared_ptr<std::atomic<std::size_t>> live_subscribers;  // subscribers being served now
  std::chrono::steady_clock::duration subscriber_stall = std::chrono::seconds(30);
  // Who may connect: the socket file's permission bits and group, set before anyone can.
  std::uint32_t socket_mode = 0660;
  std::optional<std::uint32_t> socket_gid;  // absent: the process's group
  std::function<void()> on_listening;       // called once the socket accepts connections
  FilterLimits filters;
};

// The IPC server task: owns the Unix socket at `path` and gives every subscriber its own task
// that writes each published event as one frame. Ends with an error, or successfully once a stop
// is requested; the subscribers then take what is left in the channel and end when it closes.
// Subscribers run on `subscriber_executors` in turn (on the server's own when it is empty).
boost::asio::awaitable<Result<void>> run_ipc_server(
    std::string path, EventSender sender,
    std::vector<boost::asio::any_io_executor> subscriber_executors = {},
    IpcServerControl control = {});

// Takes an exclusive lock on "<path>.lock" for the rest of the process's life, and fails when
// another process holds it: two instances starting at once, or one starting while another drains,
// cannot both pass the check below. Where the lock file cannot be made, neither can the socket,
// and binding reports why.
Result<void> hold_instance_lock(const std::string& path);

// Fails when `path` is a socket that accepts connections: another instance serves it and must be
// left alone. A socket that refuses is stale; anything else is not this check's business.
Result<void> refuse_live_instance(const std::string& path);

}  // namespace quillmere
