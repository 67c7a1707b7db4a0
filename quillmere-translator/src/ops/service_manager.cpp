#include "ops/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <system_error>

#include "ops/log.hpp"

namespace quillmere::service_manager {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quillmere_translator";
// A shorter interval, down to the microsecond WATCHDOG_USEC allows, would have the pings (a
// quarter of it apart) keep a thread busy; no manager needs them more often than this.
constexpr std::chrono::microseconds kMinWatchdogInterval = std::chrono::seconds(1);

// Whether the notification went out; a failure is logged only when `report` says so, so that a
// watchdog ping every few seconds cannot fill the log.
bool notify(const char* state, bool report = true) {
  // 0 when NOTIFY_SOCKET is not set: nobody asked, nothing to do.
  const int sent = ::sd_notify(0, state);
  if (sent < 0 && report) {
    QM_LOG(log::Level::Warn, kTarget, "service manager notification failed",
           log::display("state", state),
           log::display("err", std::system_category().message(-sent)));
  }
  return sent >= 0;
}

}  // namespace

void notify_ready() { notify("READY=1"); }

void notify_stopping() { notify("STOPPING=1"); }

std::optional<std::chrono::microseconds> watchdog_interval() {
  std::uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  const auto shortest = static_cast<std::uint64_t>(kMinWatchdogInterval.count());
  if (usec < shortest) {
    QM_LOG(log::Level::Warn, kTarget, "service manager watchdog interval below 1 s, using 1 s",
           log::u64("requested_us", usec));
    usec = shortest;
  }
  constexpr auto longest = static_cast<std::uint64_t>(std::chrono::microseconds::max().count());
  return std::chrono::microseconds(
      static_cast<std::chrono::microseconds::rep>(std::min(usec, longest)));
}

asio::awaitable<void> feed_watchdog(std::chrono::microseconds interval) {
  const auto period =
      std::max<std::chrono::microseconds>(interval / 4, std::chrono::milliseconds(1));
  QM_LOG(log::Level::Info, kTarget, "service manager watchdog enabled",
         log::u64("interval_ms", static_cast<std::uint64_t>(interval.count() / 1000)));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool last_sent = true;
  for (;;) {
    last_sent = notify("WATCHDOG=1", last_sent);
    timer.expires_after(period);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace quillmere::service_manager
