#pragma once

// The command line of the tools, read the same way by each: --help and --version print and
// succeed, a usage error is named on standard error and ends with status 2.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>

#ifndef QUILLMERE_VERSION
#define QUILLMERE_VERSION "unknown"
#endif

namespace quillmere::tools {

constexpr int kUsageError = 2;

// `tool QUILLMERE_VERSION`, the version quillmere-translator --version prints.
inline void add_version_flag(CLI::App& app, std::string_view tool) {
  app.set_version_flag("-V,--version", fmt::format("{} {}", tool, QUILLMERE_VERSION));
}

// Parses the command line; the status to exit with when it was answered (help, version) or
// refused, nothing when the tool goes on.
inline std::optional<int> parse_command_line(CLI::App& app, std::string_view tool, int argc,
                                             char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // help and version print and succeed
    // CLI11 reports a missing required option before an argument it does not know, and calls
    // the latter "not expected"; the unknown one is usually the cause, so it is named first.
    const auto strays = app.remaining();
    if (strays.empty()) {
      app.exit(e);
      return kUsageError;
    }
    for (const std::string& arg : strays) {
      const bool option = arg.size() > 1 && arg.front() == '-';
      fmt::print(stderr, "{}: {} {}\n", tool, option ? "unknown option" : "unexpected argument",
                 arg);
    }
    fmt::print(stderr, "Run with --help for more information.\n");
    return kUsageError;
  }
  return std::nullopt;
}

}  // namespace quillmere::tools
