#pragma once

// The service manager's notification protocol (systemd's sd_notify): readiness, the start of a
// stop, and the watchdog. Started without NOTIFY_SOCKET, every call here does nothing.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

namespace quillmere::service_manager {

// READY=1: the tasks are started and the IPC socket and the metrics endpoint listen.
void notify_ready();

// STOPPING=1: the drain begins.
void notify_stopping();

// The interval within which the manager expects WATCHDOG=1, when it asked for a watchdog (the
// WATCHDOG_USEC and WATCHDOG_PID it set name this process); none otherwise. One below 1 s is
// taken as 1 s, with a WARN.
std::optional<std::chrono::microseconds> watchdog_interval();

// Sends WATCHDOG=1 every quarter of `interval`, well within the half the manager asks for, until
// the runtime abandons it. Run on the upstream task's thread, so a thread stuck there stops the
// pings and the manager restarts the service.
boost::asio::awaitable<void> feed_watchdog(std::chrono::microseconds interval);

}  // namespace quillmere::service_manager
