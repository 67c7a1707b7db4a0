#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmere {
struct Logging;
}

namespace quillmere::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// One named field of a log event. Strings are quoted in text lines; display text (URLs, paths,
// errors, debug forms) and numbers are written plain. Views must outlive the log call.
struct Field {
  enum class Kind : std::uint8_t { String, Display, Int, Uint, Bool };
  std::string_view name;
  Kind kind;
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  bool b = false;
};

inline Field str(std::string_view name, std::string_view value) {
  return {name, Field::Kind::String, value};
}
inline Field display(std::string_view name, std::string_view value) {
  return {name, Field::Kind::Display, value};
}
inline Field i64(std::string_view name, std::int64_t value) {
  return {name, Field::Kind::Int, {}, value};
}
inline Field u64(std::string_view name, std::uint64_t value) {
  return {name, Field::Kind::Uint, {}, 0, value};
}
inline Field boolean(std::string_view name, bool value) {
  return {name, Field::Kind::Bool, {}, 0, 0, value};
}

// Whether an event of this level and target passes the installed filter. Nothing passes before
// the logger is installed.
bool enabled(Level level, std::string_view target) noexcept;

// Formats and writes one line. Call through QM_LOG so that filtered events cost nothing.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields);

// Comma-separated directives: a level name (trace, debug, info, warn, error, off; any case) for
// every target, `target=level` for the targets starting with `target`, or a bare `target` for
// all of its levels. The directive with the longest matching target decides.
class Filter {
 public:
  // Every directive must parse; empty items are skipped, so "" is a filter that passes nothing.
  static std::expected<Filter, std::string> parse(std::string_view text);
  // Skips the items that do not parse, reporting each as (item, reason) in `ignored`.
  static Filter parse_lenient(std::string_view text,
                              std::vector<std::pair<std::string, std::string>>* ignored);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The targets the directives name, without the bare levels.
  std::vector<std::string> targets() const;

 private:
  struct Directive {
    std::string target;    // empty: every target
    std::uint8_t minimum;  // the least severe level that passes; above Error means off
  };
  std::vector<Directive> directives_;  // longest target first
  std::uint8_t most_verbose_ = 5;      // lets most filtered events out after one comparison
  void add(Directive directive);
};

// Holds back lines that come faster than a steady rate: `burst` at once, then one per `interval`.
// For warnings that outside input can repeat for every frame, so that a flood of such input
// cannot flood the log; the lines held back are counted for the next one that goes out.
class RateLimit {
 public:
  static constexpr std::uint32_t kBurst = 10;
  static constexpr std::chrono::steady_clock::duration kInterval = std::chrono::seconds(1);

  constexpr RateLimit() = default;
  constexpr RateLimit(std::uint32_t burst, std::chrono::steady_clock::duration interval)
      : interval_(interval), slack_(interval * (burst > 0 ? burst - 1 : 0)) {}

  // When a line may go out at `now`: how many were held back since the last one that went out.
  // Nothing when this one is held back too.
  std::optional<std::uint64_t> admit(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::duration interval_ = kInterval;
  std::chrono::steady_clock::duration slack_ = kInterval * (kBurst - 1);
  // When the next line would be due had every line so far come at the steady rate.
  std::chrono::steady_clock::time_point due_{};
  std::uint64_t held_back_ = 0;
};

// How lines look: JSON objects, or text with or without ANSI colour.
struct Style {
  bool json = false;
  bool colour = false;
  // Each line starts with its syslog priority ("<4>" for WARN), which the journal takes off and
  // keeps as the entry's priority.
  bool priority = false;
};

// Whether `journal_stream` (the value of JOURNAL_STREAM, "<device>:<inode>") names the file open
// as standard output: the service manager connected it to the journal.
bool stdout_is_journal(const char* journal_stream);

// Appends one complete line, newline included, for an event at `time_us` (Unix microseconds).
void format_line(std::string& out, Style style, std::int64_t time_us, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields);

// Bytes of formatted lines that may wait for the writer thread, the line being written included.
// About 20,000 lines of a typical size: minutes of a normal log, seconds of a flood.
inline constexpr std::size_t kQueueBytes = 4 << 20;

// While it runs, lines go to a queue of kQueueBytes that a thread of its own writes to standard
// output, so that no caller ever waits for the output: a line that finds the queue full is dropped
// and counted, and once the writer has caught up it logs how many with a WARN "log lines dropped"
// (field `dropped`). Before it starts and after a stop that wrote everything, lines are written
// by the thread that logs them; a later writer waits for an abandoned one to finish.
class WriterThread {
 public:
  // `flush_time` bounds the destructor's stop.
  explicit WriterThread(std::chrono::nanoseconds flush_time);
  ~WriterThread();
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  // Writes what is queued until `deadline` and ends the thread; true when everything was written.
  // Otherwise the output is stuck: the thread is left to it and later lines are dropped (and
  // counted) instead of waiting. Later calls return the first answer.
  bool stop(std::chrono::steady_clock::time_point deadline);

 private:
  std::chrono::nanoseconds flush_time_;
  std::thread thread_;
  bool stopped_ = false;
  bool flushed_ = true;
};

// Replaces the installed filter (SIGHUP's new `logging.level`); every thread sees it from its
// next event on.
void set_filter(Filter filter);

// Lines dropped since the process started because the output could not keep up.
std::uint64_t dropped_lines() noexcept;

}  // namespace quillmere::log

namespace quillmere {

// Installs the process-wide logger: the filter from QUILLMERE_LOG when it is set and valid,
// otherwise from `level` (bad items reported on standard error); JSON lines when `format` is
// exactly "json"; colour unless NO_COLOR is non-empty. Called once, before anything is logged.
void init_logging(const Logging& config);

}  // namespace quillmere

// Logs one event; the fields are evaluated only when the event passes the filter.
#define QM_LOG(level, target, message, ...)                           \
  do {                                                                \
    if (::quillmere::log::enabled(level, target))                     \
      ::quillmere::log::write(level, target, message, {__VA_ARGS__}); \
  } while (0)

// Logs like QM_LOG, at most at the rate of a log::RateLimit of its own (one per place it is
// written); a line that follows held-back ones carries their number in a field `suppressed`.
#define QM_LOG_LIMITED(level, target, message, ...)                                             \
  do {                                                                                          \
    if (::quillmere::log::enabled(level, target)) {                                             \
      static ::quillmere::log::RateLimit qm_rate_limit_;                                        \
      if (const auto qm_held_back_ = qm_rate_limit_.admit(std::chrono::steady_clock::now())) {  \
        if (*qm_held_back_ == 0) {                                                              \
          ::quillmere::log::write(level, target, message, {__VA_ARGS__});                       \
        } else {                                                                                \
          ::quillmere::log::write(                                                              \
              level, target, message,                                                           \
              {__VA_ARGS__ __VA_OPT__(, )::quillmere::log::u64("suppressed", *qm_held_back_)}); \
        }                                                                                       \
      }                                                                                         \
    }                                                                                           \
  } while (0)
