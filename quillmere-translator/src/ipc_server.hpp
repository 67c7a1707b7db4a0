#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "broadcast.hpp"
#include "quillmere/error.hpp"

namespace quillmere {

// The IPC server task: owns the Unix socket at `path` and gives every subscriber its own task
// that writes each published event as one frame. Ends only with an error.
boost::asio::awaitable<Result<void>> run_ipc_server(std::string path, EventSender sender);

}  // namespace quillmere
