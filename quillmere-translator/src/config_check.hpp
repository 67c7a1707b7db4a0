#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"

namespace quillmere {

// A mistake in a configuration that loads: the service starts all the same, as it always has,
// but the operator should hear of it.
struct ConfigWarning {
  enum class Kind { UnknownKey, LogLevel, LogFormat, UpstreamUrl, Collection };
  Kind kind;
  std::string text;  // e.g. "unknown key translator.cursor_flush_sec, did you mean ...?"
};

std::vector<ConfigWarning> find_config_warnings(const Config& config);

// What keeps a configuration that loads from running: the start-up checks of the service, and
// what would end a task as soon as it starts (a metrics `bind` that is not host:port, an IPC
// socket that cannot be made). Looked at without starting, binding or writing anything, and
// without asking whether another instance runs, so a running service's file can be checked too.
std::vector<std::string> find_config_errors(const Config& config);

}  // namespace quillmere
