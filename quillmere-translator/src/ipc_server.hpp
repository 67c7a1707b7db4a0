#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "broadcast.hpp"
#include "quillmere/error.hpp"

namespace quillmere {

// The IPC server task: owns the Unix socket at `path` and gives every subscriber its own task
// that writes each published event as one frame. Ends only with an error.
// Subscribers run on `subscriber_executors` in turn (on the server's own when it is empty).
boost::asio::awaitable<Result<void>> run_ipc_server(
    std::string path, EventSender sender,
    std::vector<boost::asio::any_io_executor> subscriber_executors = {});

}  // namespace quillmere
