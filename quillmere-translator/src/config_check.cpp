/*
 * Checks a loaded Config for mistakes and describes each one in a text that names the setting.
 * Findings come in two grades: warnings carry a kind, from which fails_check tells whether the
 * mistake counts as an error for --check, while errors are plain texts for what would stop the
 * service from running. The warning pass judges values already in the Config; the error pass also
 * looks at the file system and, when NATS is configured, may wait for its server. Both passes
 * gather findings instead of ending at the first, so one run can show several, and no state is
 * kept between calls.
 */
#include "config_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string_view>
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

// The log targets of this service's lines; a directive for one of them, or for a target under one
// (after "::"), filters something.
constexpr std::string_view kKnownTargets[] = {
    "quillmere_translator", "quillmere_translator::upstream", "quillmere_translator::ipc_server",
    "quillmere_translator::nats"};

// The first entry of kKnownTargets matches only as a whole, so it has to stay first. If it also
// matched as a prefix, every misspelt target under it would pass. So
// `quillmere_translator::nats::x` is known through the nats entry, `quillmere_translator::x` is
// not, and neither is `quillmere_translator::natsx`, as "::" must follow the entry.
bool is_known_target(std::string_view target) {
  return std::any_of(std::begin(kKnownTargets), std::end(kKnownTargets), [&](std::string_view known) {
    return target == known ||
           (known != kKnownTargets[0] && target.starts_with(known) &&
            target.substr(known.size()).starts_with("::"));
  });
}

// The items of `level` that name a target, with the target, in the order they stand; bare levels
// and items that do not parse are left out.
std::vector<std::pair<std::string_view, std::string>> log_targets(std::string_view level) {
  // The first half of each pair is a view into the text behind `level`, so that text must outlive
  // the result.
  std::vector<std::pair<std::string_view, std::string>> out;
  for (std::size_t start = 0; start <= level.size();) {
    std::size_t comma = level.find(',', start);
    if (comma == std::string_view::npos) comma = level.size();
    std::string_view item = level.substr(start, comma - start);
    // For an item of blanks alone, find_first_not_of gives npos, which min cuts to the item's
    // size; the next line then gets npos + 1, which is 0. Either way the item ends up empty and
    // nothing is read out of range.
    item.remove_prefix(std::min(item.find_first_not_of(" \t"), item.size()));
    item = item.substr(0, item.find_last_not_of(" \t") + 1);
    if (auto filter = log::Filter::parse(item)) {
      for (std::string& target : filter->targets()) out.emplace_back(item, std::move(target));
    }
    // Steps past the end after the last item, which ends the loop: for "a, b" (size 4) the starts
    // are 0, 2 and 5, and the items "a" and "b". A trailing comma leaves start equal to the size,
    // giving one last empty item.
    start = comma + 1;
  }
  return out;
}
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
  // Called only for the list of ignored items and their reasons; the filter it returns is not
  // needed here.
  log::Filter::parse_lenient(config.logging.level, &ignored);
  for (const auto& [item, reason] : ignored) {
    out.push_back({Kind::LogLevel,
                   fmt::format("logging.level item `{}` cannot be parsed: {}", item, reason)});
  }
  // A directive for a target no line of ours carries, such as a misspelt one, filters nothing.
  for (const auto& [item, target] : log_targets(config.logging.level)) {
    if (is_known_target(target)) continue;
    out.push_back(
        {Kind::LogTarget,
         fmt::format("logging.level item `{}` is neither a level nor a target of this service "
                     "({}, or a target under one of them); it changes nothing",
                     item, fmt::join(kKnownTargets, ", "))});
  }
  // The comparison is exact, so "JSON" gets the warning too.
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
  // Equal delays are a valid range: 1000 and 1000 pass, 5000 and 1000 are reported.
  if (config.translator.reconnect_min_delay_ms > config.translator.reconnect_max_delay_ms) {
    out.push_back({Kind::DelayOrder,
                   fmt::format("translator.reconnect_min_delay_ms {} is above "
                               "translator.reconnect_max_delay_ms {}",
                               config.translator.reconnect_min_delay_ms,
                               config.translator.reconnect_max_delay_ms)});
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

bool fails_check(ConfigWarning::Kind kind) {
  using Kind = ConfigWarning::Kind;
  // Has no default, so a compiler that checks switches over enums can point out a kind left out
  // here; such a kind would return false and not fail the check.
  switch (kind) {
    case Kind::UnknownKey:
    case Kind::LogLevel:
    case Kind::LogTarget:
    case Kind::UpstreamUrl:
    case Kind::DelayOrder:
      return true;
    case Kind::LogFormat:
    case Kind::Collection:
      break;
  }
  return false;
}

bool created_by_service_manager(const std::filesystem::path& directory,
                                const char* runtime_directory) {
  if (runtime_directory != nullptr) return false;  // under the unit it exists, or something is wrong
  // Works on the path's text alone, since the directory need not exist: "/run/quillmere/../x"
  // becomes "/run/x" and does not match.
  std::filesystem::path normal = directory.lexically_normal();
  // A trailing slash survives normalising and leaves an empty file name: "/run/quillmere/a/" is
  // cut to "/run/quillmere/a", which then matches as an instance's directory. "/run/quillmere/a/b"
  // does not, as its parent is not a base.
  if (normal.filename().empty() && normal.has_relative_path()) normal = normal.parent_path();
  for (const std::filesystem::path base : {"/run/quillmere", "/var/lib/quillmere"}) {
    if (normal == base) return true;
    // An instance's own directory under it: one more name, neither "." nor "..".
    const std::filesystem::path name = normal.filename();
    if (normal.parent_path() == base && !name.empty() && name != "." && name != "..") {
      return true;
    }
  }
  return false;
}

std::vector<std::string> find_config_errors(const Config& config,
                                            std::vector<std::string>* notes) {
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
  // A bare file name has an empty parent, and stat of an empty path fails with ENOENT, so the
  // current directory stands in for it.
  const std::filesystem::path directory =
      socket_path.parent_path().empty() ? std::filesystem::path(".") : socket_path.parent_path();
  struct stat st {};
  // The tests on the socket path form one chain, so at most one finding comes from it. The
  // terminating NUL needs a byte of sun_path: with Linux's 108 bytes, a path of 107 passes and one
  // of 108 is refused.
  if (socket_text.size() >= sizeof(sockaddr_un::sun_path)) {
    out.push_back(fmt::format(
        "translator.ipc_socket_path `{}` is {} bytes long; a Unix socket path has at most {}",
        socket_text, socket_text.size(), sizeof(sockaddr_un::sun_path) - 1));
  } else if (::stat(directory.c_str(), &st) != 0) {
    // Kept at once, because the calls that follow may change errno before the message is made from
    // it.
    const int err = errno;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): --check runs no other thread
    if (err == ENOENT && created_by_service_manager(directory, std::getenv("RUNTIME_DIRECTORY"))) {
      if (notes) {
        notes->push_back(fmt::format("translator.ipc_socket_path `{}`: directory {} does not "
                                     "exist yet; it will be created by the service manager",
                                     socket_text, directory.native()));
      }
    } else {
      out.push_back(fmt::format(
        "translator.ipc_socket_path `{}`: directory {} {}", socket_text, directory.native(),
          err == ENOENT ? std::string("does not exist") : std::system_category().message(err)));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    out.push_back(fmt::format("translator.ipc_socket_path `{}`: {} is not a directory", socket_text,
                              directory.native()));
  } else if (::lstat(socket_path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    out.push_back(
        fmt::format("translator.ipc_socket_path `{}` exists and is not a socket", socket_text));
  }

  if (translator.nats) {
    // The server is asked only once the secrets pass, so a fault in them is reported without the
    // wait of up to kNatsCheckTimeout.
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
