#include "config_check.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "net/endpoint.hpp"
#include "ops/log.hpp"
#include "outputs/nats/nats_output.hpp"
#include "quillmere/nsid.hpp"
#include "relay/cursor.hpp"
#include "relay/upstream_target.hpp"

namespace quillmere {
namespace {
// How long --check waits for a NATS server to look at its stream.
constexpr std::chrono::milliseconds kNatsCheckTimeout{5000};
}  // namespace

std::vector<ConfigWarning> find_config_warnings(const Config& config) {
  using Kind = ConfigWarning::Kind;
  std::vector<ConfigWarning> out;
  out.reserve(config.unknown_keys.size());
  for (const UnknownKey& key : config.unknown_keys) {
    out.push_back({Kind::UnknownKey, key.suggestion.empty()
                                         ? fmt::format("unknown key {}", key.path)
                                         : fmt::format("unknown key {}, did you mean {}?", key.path,
                                                       key.suggestion)});
  }

  std::vector<std::pair<std::string, std::string>> ignored;
  log::Filter::parse_lenient(config.logging.level, &ignored);
  for (const auto& [item, reason] : ignored) {
    out.push_back({Kind::LogLevel,
                   fmt::format("logging.level item `{}` cannot be parsed: {}", item, reason)});
  }
  if (config.logging.format != "json" && config.logging.format != "pretty") {
    out.push_back({Kind::LogFormat,
                   fmt::format("logging.format `{}` is neither \"json\" nor \"pretty\"; text lines "
                               "are written",
                               config.logging.format)});
  }

  if (auto target = parse_upstream_target(config.translator.upstream_url); !target) {
    out.push_back({Kind::UpstreamUrl,
                   fmt::format("translator.upstream_url `{}` cannot be used ({}); every connection "
                               "attempt will fail until it is fixed",
                               config.translator.upstream_url, target.error().message())});
  }
  for (const std::string& collection : config.translator.wanted_collections) {
    if (!is_valid_nsid(collection)) {
      out.push_back({Kind::Collection,
                     fmt::format("translator.wanted_collections entry `{}` is not a valid NSID",
                                 collection)});
    }
  }
  return out;
}

std::vector<std::string> find_config_errors(const Config& config) {
  const Translator& translator = config.translator;
  std::vector<std::string> out;
  // The system configuration a package installs has no relay yet: the unit's check stops the
  // start until the operator names one, rather than retrying nothing for ever.
  if (translator.upstream_url.find_first_not_of(" \t") == std::string::npos) {
    out.push_back(
        "translator.upstream_url is empty; set it to the relay to read (a ws:// or wss:// URL)");
  }
  if (auto cursor = check_cursor_path(translator.cursor_path); !cursor) {
    out.push_back(cursor.error().message());
  }

  if (auto bind = parse_bind(translator.metrics.bind); !bind) {
    out.push_back(fmt::format("translator.metrics.bind `{}` is not host:port ({})",
                              translator.metrics.bind, bind.error().message()));
  }

  const std::filesystem::path& socket_path = translator.ipc_socket_path;
  const std::string& socket_text = socket_path.native();
  const std::filesystem::path directory =
      socket_path.parent_path().empty() ? std::filesystem::path(".") : socket_path.parent_path();
  struct stat st {};
  if (socket_text.size() >= sizeof(sockaddr_un::sun_path)) {
    out.push_back(fmt::format(
        "translator.ipc_socket_path `{}` is {} bytes long; a Unix socket path has at most {}",
        socket_text, socket_text.size(), sizeof(sockaddr_un::sun_path) - 1));
  } else if (::stat(directory.c_str(), &st) != 0) {
    const int err = errno;
    out.push_back(fmt::format(
        "translator.ipc_socket_path `{}`: directory {} {}", socket_text, directory.native(),
        err == ENOENT ? std::string("does not exist") : std::system_category().message(err)));
  } else if (!S_ISDIR(st.st_mode)) {
    out.push_back(fmt::format("translator.ipc_socket_path `{}`: {} is not a directory", socket_text,
                              directory.native()));
  } else if (::lstat(socket_path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    out.push_back(
        fmt::format("translator.ipc_socket_path `{}` exists and is not a socket", socket_text));
  }

  if (translator.nats) {
    if (auto secrets = check_nats_secrets(*translator.nats); !secrets) {
      out.push_back(secrets.error().message());
    } else if (auto stream = check_nats_stream(*translator.nats, kNatsCheckTimeout); !stream) {
      // Only a server that answers can say; one that does not is waited for at start.
      out.push_back(fmt::format("translator.nats.stream: {}", stream.error().message()));
    }
  }
  return out;
}

}  // namespace quillmere
