#pragma once

#include <string>
#include <vector>

#include "config.hpp"

namespace quillmere {

// A mistake in a configuration that loads: the service starts all the same, as it always has,
// but the operator should hear of it.
struct ConfigWarning {
  enum class Kind { UnknownKey, LogLevel, LogFormat, UpstreamUrl, Collection };
  Kind kind;
  std::string text;  // e.g. "unknown key translator.cursor_flush_sec, did you mean ...?"
};

std::vector<ConfigWarning> find_config_warnings(const Config& config);

}  // namespace quillmere
