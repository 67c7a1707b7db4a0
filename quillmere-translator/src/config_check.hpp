#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace quillmere {

// A mistake in a configuration that loads: the service starts all the same, as it always has,
// but the operator should hear of it.
struct ConfigWarning {
  enum class Kind {
    UnknownKey,
    LogLevel,
    LogTarget,
    LogFormat,
    UpstreamUrl,
    Collection,
    DelayOrder,
  };
  Kind kind;
  std::string text;  // e.g. "unknown key translator.cursor_flush_sec, did you mean ...?"
};

std::vector<ConfigWarning> find_config_warnings(const Config& config);

// Whether --check counts a warning of this kind as an error: a mistake that leaves the service
// running but not as the file says (a key or log directive ignored, no connection ever made, a
// delay range upside down).
bool fails_check(ConfigWarning::Kind kind);

// Whether `directory` is one the service manager creates when it starts the unit (its runtime
// or state directory, or one under them for an instance), and the caller does not run under
// the unit, which `runtime_directory` (the value of RUNTIME_DIRECTORY, or null) tells.
bool created_by_service_manager(const std::filesystem::path& directory,
                                const char* runtime_directory);

// What keeps a configuration that loads from running: the start-up checks of the service, and
// what would end a task as soon as it starts (a metrics `bind` that is not host:port, an IPC
// socket that cannot be made). Looked at without starting, binding or writing anything, and
// without asking whether another instance runs, so a running service's file can be checked too.
// A socket directory that the service manager creates at start is not an error outside the unit:
// it goes to `notes` when given, and is left out otherwise.
std::vector<std::string> find_config_errors(const Config& config,
                                            std::vector<std::string>* notes = nullptr);

}  // namespace quillmere
