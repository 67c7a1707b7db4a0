/*
 * Turns log events into lines on standard output, as JSON objects or as text with optional colour.
 * One process-wide Logger holds the filter and style; init_logging fills both and then marks it
 * installed, and until that point enabled() refuses every event. An event normally passes
 * enabled() and then write(), which formats it in a per-thread buffer and sends it out under a
 * mutex. write() itself does not consult the filter, so an event handed to it directly is printed
 * whatever its level.
 */
#include "log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include "config.hpp"
#include "quillmere/json.hpp"
#include "quillmere/quote.hpp"

namespace quillmere::log {
namespace {

// One above the highest severity (ERROR is 4), so no event can reach this minimum and `off` needs
// no special case in Filter::enabled.
constexpr std::uint8_t OFF = 5;
// Indexed by the numeric value of Level, like the two tables after it, so all three must keep the
// order of the enum.
constexpr std::string_view LEVEL_NAMES[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::string_view PADDED_LEVEL_NAMES[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view LEVEL_COLOURS[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                              "\x1b[31m"};
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";
constexpr std::string_view RESET = "\x1b[0m";

struct Logger {
  Filter filter;
  Style style;
  std::atomic<bool> installed{false};
  std::mutex output;  // one line at a time on standard output
};

// The function-local static is built on first use, so a call made during another file's static
// initialisation still finds a complete object.
Logger& logger() {
  static Logger instance;
  return instance;
}

// Maps ASCII letters only and ignores the locale, so level names compare the same in every
// environment.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts any letter case: `Warn` gives 3 and `OFF` gives 5.
std::expected<std::uint8_t, std::string> parse_level(std::string_view text) {
  const std::string name = lower(text);
  if (name == "off") return OFF;
  for (std::uint8_t i = 0; i < 5; ++i) {
    if (name == lower(LEVEL_NAMES[i])) return i;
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

// Rejects an empty name, the listed punctuation and all bytes up to the space. The comparison is
// on the unsigned value; with a signed char, bytes from 0x80 up would be negative and be rejected
// too.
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

// Splits the time into whole seconds and a six-digit remainder: 1'500'000 becomes
// 1970-01-01T00:00:01.500000Z. gmtime_r fills a local tm, so threads formatting at the same time
// share no buffer.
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
    // Written bare in a text line, but in JSON it still has to be a quoted, escaped string or the
    // line would not parse.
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

// The message, target, field names and textual values go through append_json_string; the timestamp
// and level come from fixed ASCII forms and are appended directly.
void format_json(std::string& out, std::int64_t time_us, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields) {
  out += "{\"timestamp\":\"";
  append_timestamp(out, time_us);
  out += "\",\"level\":\"";
  out += LEVEL_NAMES[static_cast<std::size_t>(level)];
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

// Gives lines such as `1970-01-01T00:00:01.500000Z  INFO app: started port=80`; the second space
// before INFO is the padding that lines up the levels.
void format_text(std::string& out, bool colour, std::int64_t time_us, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  const auto index = static_cast<std::size_t>(level);
  // Puts a reset after each styled piece, so that no style runs on into the text that follows.
  const auto styled = [&](std::string_view style, auto&& append) {
    if (colour) out += style;
    append();
    if (colour) out += RESET;
  };
  styled(DIM, [&] { append_timestamp(out, time_us); });
  out += ' ';
  styled(LEVEL_COLOURS[index], [&] { out += PADDED_LEVEL_NAMES[index]; });
  out += ' ';
  styled(DIM, [&] {
    out += target;
    out += ':';
  });
  out += ' ';
  out += message;
  for (const Field& field : fields) {
    out += ' ';
    styled(ITALIC, [&] { out += field.name; });
    styled(DIM, [&] { out += '='; });
    append_value(out, field, false);
  }
  out += '\n';
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the whole line with as few write calls as the kernel allows (one for any sane line);
// a failure loses the line and is reported on standard error.
void write_line(std::string_view line) {
  // Held for the whole loop, since a line may need several writes and another thread's line must
  // not land between them.
  std::lock_guard lock(logger().output);
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    // A signal arrived before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is turned into text before the next write call can change it.
      const std::string report = fmt::format("failed to write log line to standard output: {}\n",
                                             std::system_category().message(errno));
      [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, report.data(), report.size());
      return;
    }
    // After a short write only the rest remains: if 60 of 100 bytes were taken, the next round
    // offers 40.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Checks the shape of each sequence: the lead byte gives a length of 1 to 4, and the bytes after
// it must look like 10xxxxxx. 0xC3 0xA9 passes, as 0xC3 >> 5 is 6 and so means two bytes; a lone
// 0xC3 fails because its sequence would run past the end.
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

// Keeps directives_ sorted from the longest target to the shortest, which lets enabled() stop at
// the first match. Adding `a=info` and then `a::b=debug` puts `a::b` in front.
void Filter::add(Directive directive) {
  // A later directive for the same target replaces the earlier one.
  std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
  const auto at = std::find_if(directives_.begin(), directives_.end(), [&](const Directive& d) {
    return d.target.size() < directive.target.size();
  });
  directives_.insert(at, std::move(directive));
  // Recomputed from scratch, because the directive just replaced may have been the one with the
  // lowest minimum.
  most_verbose_ = OFF;
  for (const Directive& d : directives_) most_verbose_ = std::min(most_verbose_, d.minimum);
}

namespace {

// One directive, or the reason it cannot be read.
std::expected<std::pair<std::string, std::uint8_t>, std::string> parse_directive(
    std::string_view item) {
  // Only the first `=` splits the item, so `a=b=info` is refused for its level `b=info`.
  const std::size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    // A lone level such as `info` gets the empty target, which is a prefix of every target and so
    // acts as the default.
    if (is_level_name(item)) return std::pair{std::string(), *parse_level(item)};
    if (!valid_target(item)) return std::unexpected("invalid filter directive");
    // Any other bare word is taken as a target, with everything from TRACE up let through.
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
  // The last item ends at text.size(), which sets start one past it and ends the loop. For `a,,b`
  // the items start at 0, 2 and 3, and the empty one at 2 is skipped.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (!item.empty()) f(item);
  }
}

}  // namespace

// All or nothing: one bad item means no filter at all, and the first one supplies the error. Text
// without items is valid and gives a filter with no directives, which lets nothing through.
std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter filter;
  std::string error;
  for_each_item(text, [&](std::string_view item) {
    // for_each_item cannot be stopped early, so items after a failure are passed over here.
    // parse_directive's error texts are never empty, which lets `error` serve as the flag.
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

// Unlike parse, keeps every readable directive and lists the others with their reasons in
// `ignored`, which may be null.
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

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const auto severity = static_cast<std::uint8_t>(level);
  // No directive has a minimum this low, so the event is refused without comparing any targets.
  if (severity < most_verbose_) return false;
  for (const Directive& d : directives_) {  // longest target first; "" matches everything
    // The first match decides, even when it refuses: under `a=trace,a::b=error` an INFO event for
    // `a::b::c` is dropped although `a` would take it. The match is a plain text prefix, so `a`
    // also covers `ab`.
    if (target.starts_with(d.target)) return severity >= d.minimum;
  }
  return false;
}

void format_line(std::string& out, Style style, std::int64_t time_us, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  if (style.json) {
    format_json(out, time_us, level, target, message, fields);
  } else {
    format_text(out, style.colour, time_us, level, target, message, fields);
  }
}

bool enabled(Level level, std::string_view target) noexcept {
  const Logger& l = logger();
  return l.installed.load(std::memory_order_acquire) && l.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  // Each thread reuses its own buffer, so formatting needs no lock and clear() keeps the memory
  // for the next event.
  thread_local std::string line;
  line.clear();
  format_line(line, logger().style, now_us(), level, target, message, fields);
  write_line(line);
  if (line.capacity() > 65536) line = std::string();  // one huge event should not pin memory
}

}  // namespace quillmere::log

namespace quillmere {

void init_logging(const Logging& config) {
  log::Logger& l = log::logger();
  const char* env = std::getenv("QUILLMERE_LOG");
  // Starts as an error, so a variable that is unset or not UTF-8 leads to the same fallback on
  // config.level as one that does not parse.
  std::expected<log::Filter, std::string> from_env = std::unexpected(std::string());
  if (env && log::is_utf8(env)) from_env = log::Filter::parse(env);
  if (from_env) {
    l.filter = std::move(*from_env);
  } else {
    std::vector<std::pair<std::string, std::string>> ignored;
    l.filter = log::Filter::parse_lenient(config.level, &ignored);
    // The logger is not installed yet, so these go straight to standard error; each bad item costs
    // only itself.
    for (const auto& [item, reason] : ignored) {
      const std::string line = fmt::format("ignoring `{}`: {}\n", item, reason);
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    }
  }
  // An empty value counts as unset. The colour setting matters only for text, as format_line does
  // not read it for JSON.
  const char* no_colour = std::getenv("NO_COLOR");
  l.style = {.json = config.format == "json", .colour = !(no_colour && *no_colour)};
  // Must come after the filter and style are written: the release store pairs with the acquire
  // load in enabled(), so a thread that sees true also sees both.
  l.installed.store(true, std::memory_order_release);
}

}  // namespace quillmere
