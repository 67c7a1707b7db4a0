/*
 * Reads the process's own figures from /proc, the clocks and the resource limits, and turns them
 * into metric family snapshots with their values already formatted as text. process_families runs
 * the readers afresh at each call and keeps no counters; the one value held between calls is the
 * boot time, which the start time needs. The readers report failure as an empty optional, and the
 * series built on that reading are then left out, so a caller may get fewer families, or none.
 */
#include "ops/process_metrics.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace quillmere::metrics {
namespace {

// The fields of /proc/self/stat this file uses, in clock ticks, bytes and pages.
struct ProcStat {
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::uint64_t starttime = 0;
  std::uint64_t vsize = 0;
  std::uint64_t rss = 0;
};

std::optional<ProcStat> read_proc_stat() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name may hold spaces and parentheses; the fields start after its last ')'.
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(name_end + 1));
  // Tokens from field 3 (state) on; field n is token n - 3.
  std::array<std::string, 22> tokens;
  // The 22 tokens are fields 3 to 24, so rss, field 24, is the last one, tokens[21]. Reading a
  // later field needs a larger array.
  for (auto& token : tokens) {
    if (!(rest >> token)) return std::nullopt;
  }
  const auto number = [&](std::size_t field) -> std::optional<std::uint64_t> {
    const std::string& t = tokens[field - 3];
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The whole token must be an unsigned decimal; a minus sign, trailing characters or overflow
    // makes the field, and with it the whole result, empty.
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return value;
  };
  const auto utime = number(14), stime = number(15), starttime = number(22), vsize = number(23),
             rss = number(24);
  if (!utime || !stime || !starttime || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *starttime, *vsize, *rss};
}

}  // namespace

std::optional<std::uint64_t> boot_time_from_clocks() {
  timespec real{};
  timespec since_boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
    return std::nullopt;
  }
  // Seconds and nanoseconds are combined before dividing, so the borrow is kept: 100.2 s less 40.7
  // s gives 59.5 s and so 59, where subtracting the seconds alone would give 60.
  const std::int64_t nanos =
      (static_cast<std::int64_t>(real.tv_sec) - since_boot.tv_sec) * 1'000'000'000 +
      (real.tv_nsec - since_boot.tv_nsec);
  // A negative difference would wrap to a huge number in the unsigned cast below.
  if (nanos < 0) return std::nullopt;
  return static_cast<std::uint64_t>(nanos / 1'000'000'000);
}

namespace {

// The boot time in Unix seconds, which does not change while the process runs: /proc/stat's
// btime, or the same from the clocks where /proc/stat is hidden.
std::optional<std::uint64_t> boot_time() {
  // Initialised once, even with concurrent callers; an empty result is kept for good too.
  static const std::optional<std::uint64_t> seconds = []() -> std::optional<std::uint64_t> {
    std::ifstream file("/proc/stat");
    std::string key;
    while (file >> key) {
      if (key == "btime") {
        std::uint64_t value = 0;
        if (file >> value) return value;
        // A btime that is there but unreadable ends the search without trying the clocks.
        return std::nullopt;
      }
      // Drops the rest of the line, so the next read starts at a key and not at a value.
      file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return boot_time_from_clocks();
  }();
  return seconds;
}

std::optional<std::uint64_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  const int own = ::dirfd(dir);
  // The directory stream is this call's own, so readdir's shared state is not shared here.
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = entry->d_name;
    // opendir itself holds a descriptor that shows up in this listing; it is left out as it is
    // closed before returning.
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

FamilySnapshot family(std::string_view name, std::string_view help, std::string_view type,
                      std::string value) {
  return {name, help, type, {}, {{std::nullopt, std::move(value)}}};
}

}  // namespace

std::vector<FamilySnapshot> process_families() {
  std::vector<FamilySnapshot> out;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure. CPU time, both memory sizes and the start time stand or fall
  // together here.
  if (const auto proc = read_proc_stat(); proc && ticks > 0 && page > 0) {
    const auto per_tick = 1.0 / static_cast<double>(ticks);
    out.push_back(family(
        "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
        fmt::format("{}", static_cast<double>(proc->utime + proc->stime) * per_tick)));
    out.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
                         std::to_string(proc->rss * static_cast<std::uint64_t>(page))));
    out.push_back(family("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
                         std::to_string(proc->vsize)));
    if (const auto boot = boot_time()) {
      // starttime counts ticks since boot: at 100 ticks a second, boot 1000 and starttime 250 give
      // 1002.5.
      out.push_back(family("process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.", "gauge",
                           fmt::format("{}", static_cast<double>(*boot) +
                                                 static_cast<double>(proc->starttime) * per_tick)));
    }
  }
  if (const auto fds = open_descriptors()) {
    out.push_back(family("process_open_fds", "Number of open file descriptors.", "gauge",
                         std::to_string(*fds)));
  }
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // rlim_cur is the soft limit, the one enforced; without a limit it would otherwise print as a
    // huge integer.
    out.push_back(family(
        "process_max_fds", "Maximum number of open file descriptors.", "gauge",
        limit.rlim_cur == RLIM_INFINITY ? std::string("+Inf") : std::to_string(limit.rlim_cur)));
  }
  return out;
}

}  // namespace quillmere::metrics
