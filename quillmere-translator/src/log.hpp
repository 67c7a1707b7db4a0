#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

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

}  // namespace quillmere::log

// Logs one event; the fields are evaluated only when the event passes the filter.
#define QM_LOG(level, target, message, ...)                                        \
  do {                                                                             \
    if (::quillmere::log::enabled(level, target))                                  \
      ::quillmere::log::write(level, target, message, {__VA_ARGS__});              \
  } while (0)
