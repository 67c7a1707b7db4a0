#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "config/reloader.hpp"
#include "config_check.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"
#include "service.hpp"

namespace {

using quillmere::Error;
using quillmere::Result;

constexpr int kExitStartupError = 1;
constexpr int kExitUsage = 2;

int error_exit(const Error& error) {
  std::fprintf(stderr, "%s\n", error.report().c_str());
  return kExitStartupError;
}

// OpenSSL's one-time process-wide initialisation, used by the TLS client of the upstream task.
Result<void> install_tls_provider() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) ==
      1) {
    return {};
  }
  char reason[256] = "unknown OpenSSL error";
  if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
  return std::unexpected(Error(reason).context("installing the TLS crypto provider failed"));
}

constexpr const char* kHelpFooter = R"(
Environment:
  QUILLMERE_CONFIG  the configuration file, when --config is not given
  QUILLMERE_LOG     log filter directives; when set and valid, used instead of logging.level
  NO_COLOR          when set to a non-empty value, text log lines carry no colour codes

Signals:
  SIGINT, SIGTERM   stop gracefully: stop reading the relay, write the cursor, give
                    subscribers up to drain_timeout_ms to take what is published, exit;
                    a second one during the drain exits at once
  SIGHUP            re-read logging.level from the configuration file, on a thread of
                    its own (a regular file of at most 1 MiB, read within 5 s)

Exit status:
  0  stopped by SIGINT or SIGTERM; --check found the configuration valid; --help, --version
  1  a start-up error (configuration, another instance on the socket, a cursor path that is
     a symbolic link) or a task ended (metrics address in use, ...); --check found errors
  2  a command-line error)";

struct CommandLine {
  std::filesystem::path config;
  bool check = false;
};

// The configuration path and mode, or the exit status when the command line was answered or
// refused.
std::variant<CommandLine, int> parse_command_line(int argc, char** argv) {
  CLI::App app("quillmere translator", "quillmere-translator");
  app.set_version_flag("-V,--version", "quillmere-translator " QUILLMERE_VERSION);
  app.footer(kHelpFooter);
  std::string config;
  bool check = false;
  app.add_option("--config", config, "Path of the TOML configuration file")
      ->type_name("CONFIG")
      ->envname("QUILLMERE_CONFIG")
      ->required();
  app.add_flag("--check", check,
               "Load and validate the configuration, print \"configuration ok\" and exit 0, or "
               "print the errors and exit 1; starts nothing");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;  // help and version print and succeed
  }
  return CommandLine{std::filesystem::path(config), check};
}

// --check: every mistake of the file on standard error, "configuration ok" on standard output
// when there is none. Stricter than the start: what the service would run with but not as the
// file says (an unknown key, a log directive that filters nothing, an upstream URL that never
// connects, a delay range upside down) fails the check. A file that parses but holds wrong values
// is reported as at start, every wrong value, and then looked at with defaults in their place.
// Nothing is started, bound or written.
int check_config(const quillmere::Result<quillmere::Config>& loaded,
                 const std::optional<quillmere::Config>& partial) {
  if (!loaded && !partial) return error_exit(loaded.error());
  const quillmere::Config& config = loaded ? *loaded : *partial;
  const auto warnings = quillmere::find_config_warnings(config);
  for (const auto& warning : warnings) {
    if (!quillmere::fails_check(warning.kind)) {
      std::fprintf(stderr, "warning: %s\n", warning.text.c_str());
    }
  }
  std::vector<std::string> notes;
  const auto errors = quillmere::find_config_errors(config, &notes);
  for (const std::string& note : notes) std::fprintf(stderr, "note: %s\n", note.c_str());
  if (!loaded) std::fprintf(stderr, "%s\n", loaded.error().report().c_str());
  bool failed = !loaded;
  for (const auto& warning : warnings) {
    if (quillmere::fails_check(warning.kind)) {
      std::fprintf(stderr, "error: %s\n", warning.text.c_str());
      failed = true;
    }
  }
  for (const std::string& error : errors) std::fprintf(stderr, "error: %s\n", error.c_str());
  if (failed || !errors.empty()) return kExitStartupError;
  std::printf("configuration ok\n");
  return 0;
}

// Mistakes that do not stop the service, once, on standard error; the log stays as configured.
// Bad items of `level` are left out when the logger is about to report them itself.
void report_config_warnings(const quillmere::Config& config) {
  // Before the service starts its threads.
  const char* env_filter = std::getenv("QUILLMERE_LOG");  // NOLINT(concurrency-mt-unsafe)
  const bool logger_reports_level =
      env_filter == nullptr || !quillmere::log::Filter::parse(env_filter).has_value();
  for (const auto& warning : quillmere::find_config_warnings(config)) {
    if (warning.kind == quillmere::ConfigWarning::Kind::LogLevel && logger_reports_level) continue;
    std::fprintf(stderr, "warning: %s\n", warning.text.c_str());
  }
}

// SIGHUP, on the reloader's thread: the `logging.level` of the configuration file as it is now
// replaces the filter, even one QUILLMERE_LOG gave; nothing else is taken from the file. A file
// that does not load, or a level that does not parse, leaves the filter as it was.
void apply_log_level(const Result<quillmere::Config>& config) {
  using quillmere::log::Level;
  constexpr std::string_view kTarget = "quillmere_translator";
  if (!config) {
    std::string err = config.error().message();
    for (const auto& cause : config.error().causes()) err += ": " + cause;
    QM_LOG(Level::Warn, kTarget, "log level not changed", quillmere::log::display("err", err));
    return;
  }
  auto filter = quillmere::log::Filter::parse(config->logging.level);
  if (!filter) {
    QM_LOG(Level::Warn, kTarget, "log level not changed",
           quillmere::log::str("level", config->logging.level),
           quillmere::log::display("err", filter.error()));
    return;
  }
  quillmere::log::set_filter(std::move(*filter));
  // Written past the filter, so that the change shows even under a level that hides INFO.
  quillmere::log::write(Level::Info, kTarget, "log level changed",
                        {quillmere::log::str("level", config->logging.level)});
}

int run(int argc, char** argv) {
  // A write to a peer that went away must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Large events (a relay may send records of megabytes) get their own mappings, given back to
  // the system when freed. Left to itself, glibc raises this threshold after the first such free
  // and serves later ones from heaps it keeps, so a burst of large events stays resident.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);  // NOLINT(concurrency-mt-unsafe): no thread exists yet

  const auto command_line = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&command_line)) return *status;
  const CommandLine& options = std::get<CommandLine>(command_line);
  std::optional<quillmere::Config> partial;
  const auto config = quillmere::load_config(options.config, options.check ? &partial : nullptr);
  if (options.check) return check_config(config, partial);
  if (!config) return error_exit(config.error());

  auto runtime = quillmere::Runtime::start();
  if (!runtime) return error_exit(runtime.error());
  if (auto tls = install_tls_provider(); !tls) return error_exit(tls.error());

  report_config_warnings(*config);
  quillmere::init_logging(config->logging);
  quillmere::metrics::preseed_upstream_events();
  QM_LOG(quillmere::log::Level::Info, "quillmere_translator", "quillmere-translator starting",
         quillmere::log::display("upstream", config->translator.upstream_url),
         quillmere::log::display("ipc", config->translator.ipc_socket_path.native()));

  // The signal thread only asks; the reloader reads the file. Destroyed after the service has
  // stopped hearing signals, and without waiting for a reload that is stuck.
  quillmere::ConfigReloader reloader(
      [path = options.config] { return quillmere::load_config(path); }, apply_log_level);
  const auto status =
      quillmere::run_service(*runtime, *config, [&reloader] { reloader.request(); });
  if (!status) return error_exit(status.error());
  return *status;
}

}  // namespace

// Nothing is expected to throw this far; if something does, it ends the process with its text
// rather than an abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return error_exit(Error(e.what()));
  }
}
