#include "config_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

Config config_with(std::string level, std::string format, std::string url,
                   std::vector<std::string> collections) {
  Config c;
  c.logging.level = std::move(level);
  c.logging.format = std::move(format);
  c.translator.upstream_url = std::move(url);
  c.translator.wanted_collections = std::move(collections);
  return c;
}

TEST(FindConfigWarnings, NamesEachMistakeThatDoesNotStopTheService) {
  constexpr auto URL = "wss://relay.example/xrpc/com.atproto.sync.subscribeRepos";
  const struct {
    const char* name;
    Config config;
    std::vector<std::string> warnings;
  } cases[] = {
      {"a sound configuration",
       config_with("info,quillmere_translator=debug", "json", URL, {"app.bsky.feed.post"}),
       {}},
      {"text lines by their usual name",
       config_with("info", "pretty", "ws://127.0.0.1:1/x", {}),
       {}},
      {"unparseable level items",
       config_with("info,x=loud,a b=debug", "pretty", URL, {}),
       {"logging.level item `x=loud` cannot be parsed: invalid level `loud`, expected one of "
        "\"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\"",
        "logging.level item `a b=debug` cannot be parsed: invalid filter directive"}},
      {"a format nobody spells that way",
       config_with("info", "JSON", URL, {}),
       {"logging.format `JSON` is neither \"json\" nor \"pretty\"; text lines are written"}},
      {"an http URL",
       config_with("info", "pretty", "https://relay.example/", {}),
       {"translator.upstream_url `https://relay.example/` cannot be used (unsupported URL "
        "scheme: https); every connection attempt will fail until it is fixed"}},
      {"no URL at all",
       config_with("info", "pretty", "", {}),
       {"translator.upstream_url `` cannot be used (invalid URL: mismatch); every "
        "connection attempt will fail until it is fixed"}},
      {"collections that are no NSIDs",
       config_with("info", "pretty", URL, {"app.bsky.feed.post", "post", "app.bsky.feed.*", ""}),
       {"translator.wanted_collections entry `post` is not a valid NSID",
        "translator.wanted_collections entry `app.bsky.feed.*` is not a valid NSID",
        "translator.wanted_collections entry `` is not a valid NSID"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    for (const ConfigWarning& w : find_config_warnings(c.config)) texts.push_back(w.text);
    EXPECT_EQ(texts, c.warnings);
  }
}

TEST(FindConfigWarnings, SuggestsTheClosestKeyForUnknownOnes) {
  Config c = config_with("info", "pretty", "ws://h/x", {});
  c.unknown_keys = {{"translator.cursor_flush_sec", "cursor_flush_secs"}, {"translator.zzz", ""}};
  const auto warnings = find_config_warnings(c);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].kind, ConfigWarning::Kind::UnknownKey);
  EXPECT_EQ(warnings[0].text,
            "unknown key translator.cursor_flush_sec, did you mean cursor_flush_secs?");
  EXPECT_EQ(warnings[1].text, "unknown key translator.zzz");
}

}  // namespace
}  // namespace quillmere
