#include "ops/log.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "ops/metrics.hpp"
#include "quillmere/json.hpp"
#include "quillmere/quote.hpp"
#include "quillmere/utf8.hpp"

namespace quillmere::log {
namespace {

constexpr std::uint8_t kOff = 5;
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::string_view kPaddedLevelNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                              "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::string_view kTarget = "quillmere_translator";

// Lines waiting for the writer thread, in one block used as a ring: queueing a line allocates
// nothing, and the block is never larger than kQueueBytes. The ring starts over at the front
// whenever it empties, so a quiet log only ever touches the first pages of the block.
class LineRing {
 public:
  std::size_t size() const { return size_; }

  // Appends the whole line, or nothing when it does not fit.
  bool push(std::string_view line) {
    if (line.size() > kQueueBytes - size_) return false;
    if (!data_) data_ = std::make_unique_for_overwrite<char[]>(kQueueBytes);
    const std::size_t tail = (head_ + size_) % kQueueBytes;
    const std::size_t first = std::min(line.size(), kQueueBytes - tail);
    std::memcpy(data_.get() + tail, line.data(), first);
    std::memcpy(data_.get(), line.data() + first, line.size() - first);
    size_ += line.size();
    return true;
  }

  // The waiting bytes, oldest first, as at most two pieces. They stay valid, and unchanged by
  // later pushes, until they are consumed.
  std::array<iovec, 2> waiting() const {
    const std::size_t first = std::min(size_, kQueueBytes - head_);
    return {iovec{data_.get() + head_, first}, iovec{data_.get(), size_ - first}};
  }

  void consume(std::size_t n) {
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) % kQueueBytes;
  }

 private:
  std::unique_ptr<char[]> data_;  // allocated with the first line queued
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Where formatted lines go: straight to standard output from the logging thread (before a writer
// thread starts, and after one stopped having written everything), into the ring for the writer
// thread, or nowhere once a writer thread was left stuck on the output.
struct Output {
  enum class Mode : std::uint8_t { Direct, Queued, Dropping };

  std::mutex mutex;
  std::condition_variable work;      // lines queued, or a stop asked for
  std::condition_variable progress;  // a batch written, or the writer thread gone
  Mode mode = Mode::Direct;          // guarded by mutex
  LineRing ring;                     // guarded by mutex; holds the batch being written too
  std::uint64_t unreported = 0;      // guarded by mutex: drops not logged yet
  bool stopping = false;             // guarded by mutex
  bool writer_running = false;       // guarded by mutex
  metrics::Counter dropped;
};

struct Logger {
  // Null until the logger is installed. A filter that SIGHUP replaced is kept, not freed: a
  // thread may still be reading it, and each costs a few bytes per reload.
  std::atomic<const Filter*> filter{nullptr};
  std::mutex filters_mutex;
  std::vector<std::unique_ptr<const Filter>> filters;  // guarded by filters_mutex
  Style style;
  Output output;
};

void install_filter(Logger& l, Filter filter) {
  std::lock_guard lock(l.filters_mutex);
  l.filters.push_back(std::make_unique<const Filter>(std::move(filter)));
  l.filter.store(l.filters.back().get(), std::memory_order_release);
}

Logger& logger() {
  // Never destroyed: a writer thread left blocked on a stuck output may wake while the process
  // exits, and must still find its queue.
  static Logger* const instance = new Logger;
  return *instance;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<std::uint8_t, std::string> parse_level(std::string_view text) {
  const std::string name = lower(text);
  if (name == "off") return kOff;
  for (std::uint8_t i = 0; i < 5; ++i) {
    if (name == lower(kLevelNames[i])) return i;
  }
  return std::unexpected(fmt::format(
      "invalid level `{}`, expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
      "\"trace\"",
      text));
}

bool is_level_name(std::string_view text) { return parse_level(text).has_value(); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (const char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}

void append_timestamp(std::string& out, std::int64_t time_us) {
  const std::time_t seconds = static_cast<std::time_t>(time_us / 1'000'000);
  const auto micros = static_cast<int>(time_us % 1'000'000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 micros);
}

void append_value(std::string& out, const Field& field, bool json) {
  switch (field.kind) {
    case Field::Kind::String:
      if (json) {
        append_json_string(out, field.text);
      } else {
        append_debug_quoted(out, field.text);
      }
      break;
    case Field::Kind::Display:
      if (json) {
        append_json_string(out, field.text);
      } else {
        out += field.text;
      }
      break;
    case Field::Kind::Int:
      fmt::format_to(std::back_inserter(out), "{}", field.i);
      break;
    case Field::Kind::Uint:
      fmt::format_to(std::back_inserter(out), "{}", field.u);
      break;
    case Field::Kind::Bool:
      out += field.b ? "true" : "false";
      break;
  }
}

void format_json(std::string& out, std::int64_t time_us, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields) {
  out += "{\"timestamp\":\"";
  append_timestamp(out, time_us);
  out += "\",\"level\":\"";
  out += kLevelNames[static_cast<std::size_t>(level)];
  out += "\",\"fields\":{\"message\":";
  append_json_string(out, message);
  for (const Field& field : fields) {
    out += ',';
    append_json_string(out, field.name);
    out += ':';
    append_value(out, field, true);
  }
  out += "},\"target\":";
  append_json_string(out, target);
  out += "}\n";
}

void format_text(std::string& out, bool colour, std::int64_t time_us, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  const auto index = static_cast<std::size_t>(level);
  const auto styled = [&](std::string_view style, auto&& append) {
    if (colour) out += style;
    append();
    if (colour) out += kReset;
  };
  styled(kDim, [&] { append_timestamp(out, time_us); });
  out += ' ';
  styled(kLevelColours[index], [&] { out += kPaddedLevelNames[index]; });
  out += ' ';
  styled(kDim, [&] {
    out += target;
    out += ':';
  });
  out += ' ';
  out += message;
  for (const Field& field : fields) {
    out += ' ';
    styled(kItalic, [&] { out += field.name; });
    styled(kDim, [&] { out += '='; });
    append_value(out, field, false);
  }
  out += '\n';
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the pieces whole with as few write calls as the kernel allows; a failure loses what is
// left of them and is reported on standard error.
void write_out(std::array<iovec, 2> pieces) {
  std::size_t first = pieces[0].iov_len == 0 ? 1 : 0;
  while (first < pieces.size()) {
    const ssize_t n =
        ::writev(STDOUT_FILENO, &pieces[first], static_cast<int>(pieces.size() - first));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string report = fmt::format("failed to write log line to standard output: {}\n",
                                             std::system_category().message(errno));
      [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, report.data(), report.size());
      return;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < pieces.size() && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (first < pieces.size()) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
    while (first < pieces.size() && pieces[first].iov_len == 0) ++first;
  }
}

void write_line(std::string_view line) {
  Output& out = logger().output;
  std::unique_lock lock(out.mutex);
  switch (out.mode) {
    case Output::Mode::Direct:
      write_out({iovec{const_cast<char*>(line.data()), line.size()}, iovec{}});
      return;
    case Output::Mode::Queued:
      if (out.ring.push(line)) {
        if (out.ring.size() == line.size()) out.work.notify_one();  // the writer may be asleep
        return;
      }
      ++out.unreported;
      out.dropped.increment();
      return;
    case Output::Mode::Dropping:
      out.dropped.increment();
      return;
  }
}

// Queues the count of lines dropped since the last report, once it fits; called by the writer
// thread with the mutex held, after a batch made room.
void report_drops(Output& out) {
  if (out.unreported == 0) return;
  if (!enabled(Level::Warn, kTarget)) {
    out.unreported = 0;
    return;
  }
  std::string line;
  format_line(line, logger().style, now_us(), Level::Warn, kTarget, "log lines dropped",
              {u64("dropped", out.unreported)});
  if (out.ring.push(line)) out.unreported = 0;
}

// The writer thread: takes everything queued at once, writes it without holding the mutex (the
// ring keeps those bytes in place until they are consumed), and ends once a stop was asked for
// and nothing is left. Ending with everything written hands the output back to the callers.
void run_writer(Output& out) {
  std::unique_lock lock(out.mutex);
  for (;;) {
    out.work.wait(lock, [&] { return out.ring.size() > 0 || out.stopping; });
    if (out.ring.size() == 0) break;
    const std::size_t taken = out.ring.size();
    const std::array<iovec, 2> batch = out.ring.waiting();
    lock.unlock();
    write_out(batch);
    lock.lock();
    out.ring.consume(taken);
    report_drops(out);
    out.progress.notify_all();
  }
  if (out.mode == Output::Mode::Queued) out.mode = Output::Mode::Direct;
  out.writer_running = false;
  out.progress.notify_all();
}

}  // namespace

void Filter::add(Directive directive) {
  // A later directive for the same target replaces the earlier one.
  std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
  const auto at = std::find_if(directives_.begin(), directives_.end(), [&](const Directive& d) {
    return d.target.size() < directive.target.size();
  });
  directives_.insert(at, std::move(directive));
  most_verbose_ = kOff;
  for (const Directive& d : directives_) most_verbose_ = std::min(most_verbose_, d.minimum);
}

namespace {

// One directive, or the reason it cannot be read.
std::expected<std::pair<std::string, std::uint8_t>, std::string> parse_directive(
    std::string_view item) {
  const std::size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    if (is_level_name(item)) return std::pair{std::string(), *parse_level(item)};
    if (!valid_target(item)) return std::unexpected("invalid filter directive");
    return std::pair{std::string(item), std::uint8_t{0}};
  }
  const std::string_view target = trim(item.substr(0, eq));
  if (!valid_target(target)) return std::unexpected("invalid filter directive");
  auto level = parse_level(trim(item.substr(eq + 1)));
  if (!level) return std::unexpected(std::move(level.error()));
  return std::pair{std::string(target), *level};
}

// Calls `f` with each comma-separated item of `text`, trimmed; empty items are skipped.
template <class F>
void for_each_item(std::string_view text, F&& f) {
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (!item.empty()) f(item);
  }
}

}  // namespace

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter filter;
  std::string error;
  for_each_item(text, [&](std::string_view item) {
    if (!error.empty()) return;
    auto directive = parse_directive(item);
    if (!directive) {
      error = std::move(directive.error());
      return;
    }
    filter.add({std::move(directive->first), directive->second});
  });
  if (!error.empty()) return std::unexpected(std::move(error));
  return filter;
}

Filter Filter::parse_lenient(std::string_view text,
                             std::vector<std::pair<std::string, std::string>>* ignored) {
  Filter filter;
  for_each_item(text, [&](std::string_view item) {
    auto directive = parse_directive(item);
    if (!directive) {
      if (ignored) ignored->emplace_back(std::string(item), std::move(directive.error()));
      return;
    }
    filter.add({std::move(directive->first), directive->second});
  });
  return filter;
}

std::vector<std::string> Filter::targets() const {
  std::vector<std::string> out;
  for (const Directive& d : directives_) {
    if (!d.target.empty()) out.push_back(d.target);
  }
  return out;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const auto severity = static_cast<std::uint8_t>(level);
  if (severity < most_verbose_) return false;
  for (const Directive& d : directives_) {  // longest target first; "" matches everything
    if (target.starts_with(d.target)) return severity >= d.minimum;
  }
  return false;
}

namespace {

// The syslog priorities: err, warning, info, debug (debug for trace too; notice is not used).
std::string_view syslog_priority(Level level) {
  switch (level) {
    case Level::Error:
      return "<3>";
    case Level::Warn:
      return "<4>";
    case Level::Info:
      return "<6>";
    case Level::Debug:
    case Level::Trace:
      break;
  }
  return "<7>";
}

}  // namespace

bool stdout_is_journal(const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  // NOLINTNEXTLINE(cert-err34-c): a value that does not parse whole is simply not ours
  if (std::sscanf(journal_stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

void format_line(std::string& out, Style style, std::int64_t time_us, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  if (style.priority) out.append(syslog_priority(level));
  if (style.json) {
    format_json(out, time_us, level, target, message, fields);
  } else {
    format_text(out, style.colour, time_us, level, target, message, fields);
  }
}

std::optional<std::uint64_t> RateLimit::admit(std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mutex_);
  const auto due = std::max(due_, now);
  if (due - now > slack_) {
    ++held_back_;
    return std::nullopt;
  }
  due_ = due + interval_;
  return std::exchange(held_back_, 0);
}

bool enabled(Level level, std::string_view target) noexcept {
  const Logger& l = logger();
  const Filter* filter = l.filter.load(std::memory_order_acquire);
  return filter != nullptr && filter->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  thread_local std::string line;
  line.clear();
  format_line(line, logger().style, now_us(), level, target, message, fields);
  write_line(line);
  if (line.capacity() > 65536) line = std::string();  // one huge event should not pin memory
}

WriterThread::WriterThread(std::chrono::nanoseconds flush_time) : flush_time_(flush_time) {
  Output& out = logger().output;
  std::unique_lock lock(out.mutex);
  // Two writers at once would interleave their lines.
  out.progress.wait(lock, [&] { return !out.writer_running; });
  const Output::Mode before = out.mode;
  out.mode = Output::Mode::Queued;
  out.stopping = false;
  out.writer_running = true;
  try {
    thread_ = std::thread([&out] { run_writer(out); });
  } catch (const std::system_error&) {  // no thread: lines stay with their callers
    out.mode = before;
    out.writer_running = false;
    stopped_ = true;
  }
}

WriterThread::~WriterThread() { stop(std::chrono::steady_clock::now() + flush_time_); }

bool WriterThread::stop(std::chrono::steady_clock::time_point deadline) {
  if (stopped_) return flushed_;
  stopped_ = true;
  Output& out = logger().output;
  std::unique_lock lock(out.mutex);
  out.stopping = true;
  out.work.notify_all();
  flushed_ = out.progress.wait_until(lock, deadline, [&] { return !out.writer_running; });
  if (!flushed_) out.mode = Output::Mode::Dropping;
  lock.unlock();
  if (flushed_) {
    thread_.join();
  } else {
    thread_.detach();  // blocked in a write that may never return
  }
  return flushed_;
}

void set_filter(Filter filter) { install_filter(logger(), std::move(filter)); }

std::uint64_t dropped_lines() noexcept { return logger().output.dropped.value(); }

}  // namespace quillmere::log

namespace quillmere {

void init_logging(const Logging& config) {
  log::Logger& l = log::logger();
  // Read once at start-up, before any thread of the service exists.
  const char* env = std::getenv("QUILLMERE_LOG");  // NOLINT(concurrency-mt-unsafe)
  std::expected<log::Filter, std::string> from_env = std::unexpected(std::string());
  if (env && is_valid_utf8(env)) from_env = log::Filter::parse(env);
  log::Filter filter;
  if (from_env) {
    filter = std::move(*from_env);
  } else {
    std::vector<std::pair<std::string, std::string>> ignored;
    filter = log::Filter::parse_lenient(config.level, &ignored);
    for (const auto& [item, reason] : ignored) {
      const std::string line = fmt::format("ignoring `{}`: {}\n", item, reason);
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    }
  }
  const char* no_colour = std::getenv("NO_COLOR");  // NOLINT(concurrency-mt-unsafe)
  const char* journal = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
  l.style = {.json = config.format == "json",
             .colour = !(no_colour && *no_colour),
             .priority = log::stdout_is_journal(journal)};
  log::install_filter(l, std::move(filter));  // installs the logger
}

}  // namespace quillmere
