#include "config_check.hpp"

#include <fmt/format.h>

#include <utility>

#include "log.hpp"
#include "quillmere/nsid.hpp"
#include "upstream_target.hpp"

namespace quillmere {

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

}  // namespace quillmere
