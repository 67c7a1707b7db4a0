/*
 * Pins down which configuration mistakes produce a warning, the exact text of each, and which
 * kinds count as failures of a check. Configs are built in memory by `config_with` and passed to
 * `find_config_warnings`, so no TOML is parsed here; `fails_check` then decides from the kind of a
 * warning alone. A separate table covers the rule for directories that the service manager
 * creates. The tests share no state.
 */
#include "config_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {
namespace {

// Sets the four fields that the log, URL and collection checks look at; the rest stays as default
// construction leaves it. The tests for delays and unknown keys start from this and then change
// their own fields.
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
  constexpr auto kUrl = "wss://relay.example/xrpc/com.atproto.sync.subscribeRepos";
  // Level items are judged one by one: in `info,x=loud,a b=debug` the second and third cannot be
  // parsed, and `x` is not reported a second time as an unknown target.
  // `quillmere_translator::nats::x` passes because it lies under a known target, while `upstrem`
  // matches none. The order of the texts is part of what is compared.
  const struct {
    const char* name;
    Config config;
    std::vector<std::string> warnings;
  } cases[] = {
      {"a sound configuration",
       config_with("info,quillmere_translator=debug", "json", kUrl, {"app.bsky.feed.post"}),
       {}},
      {"text lines by their usual name",
       config_with("info", "pretty", "ws://127.0.0.1:1/x", {}),
       {}},
      {"unparseable level items",
       config_with("info,x=loud,a b=debug", "pretty", kUrl, {}),
       {"logging.level item `x=loud` cannot be parsed: invalid level `loud`, expected one of "
        "\"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\"",
        "logging.level item `a b=debug` cannot be parsed: invalid filter directive"}},
      {"a format nobody spells that way",
       config_with("info", "JSON", kUrl, {}),
       {"logging.format `JSON` is neither \"json\" nor \"pretty\"; text lines are written"}},
      {"an http URL",
       config_with("info", "pretty", "https://relay.example/", {}),
       {"translator.upstream_url `https://relay.example/` cannot be used (unsupported URL "
        "scheme: https); every connection attempt will fail until it is fixed"}},
      {"no URL at all",
       config_with("info", "pretty", "", {}),
       {"translator.upstream_url `` cannot be used (invalid URL: mismatch); every "
        "connection attempt will fail until it is fixed"}},
      {"a bare word that is no level but a target nobody logs under",
       config_with("verbose", "pretty", kUrl, {}),
       {"logging.level item `verbose` is neither a level nor a target of this service "
        "(quillmere_translator, quillmere_translator::upstream, quillmere_translator::ipc_server, "
        "quillmere_translator::nats, or a target under one of them); it changes nothing"}},
      {"misspelt targets, among known ones",
       config_with("info,upstrem=debug,quillmere_translator::upstream=debug,"
                   "quillmere_translator::upstrem=trace,quillmere_translator::nats::x=warn",
                   "pretty", kUrl, {}),
       {"logging.level item `upstrem=debug` is neither a level nor a target of this service "
        "(quillmere_translator, quillmere_translator::upstream, quillmere_translator::ipc_server, "
        "quillmere_translator::nats, or a target under one of them); it changes nothing",
        "logging.level item `quillmere_translator::upstrem=trace` is neither a level nor a "
        "target of this service (quillmere_translator, quillmere_translator::upstream, "
        "quillmere_translator::ipc_server, quillmere_translator::nats, or a target under one of "
        "them); it changes nothing"}},
      {"collections that are no NSIDs",
       config_with("info", "pretty", kUrl, {"app.bsky.feed.post", "post", "app.bsky.feed.*", ""}),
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

TEST(FindConfigWarnings, DelayRangeUpsideDown) {
  // Equal delays are in order, so 1000 and 1000 give no warning; 5000 and 1000 give one that names
  // both keys and both values.
  const struct {
    std::uint64_t min_ms, max_ms;
    std::vector<std::string> warnings;
  } cases[] = {
      {500, 30000, {}},
      {1000, 1000, {}},
      {5000, 1000,
       {"translator.reconnect_min_delay_ms 5000 is above translator.reconnect_max_delay_ms 1000"}},
  };
  for (const auto& c : cases) {
    Config config = config_with("info", "pretty", "ws://h/x", {});
    config.translator.reconnect_min_delay_ms = c.min_ms;
    config.translator.reconnect_max_delay_ms = c.max_ms;
    std::vector<std::string> texts;
    // The rest of the configuration is sound, so a warning seen here must come from the delays.
    for (const ConfigWarning& w : find_config_warnings(config)) {
      EXPECT_EQ(w.kind, ConfigWarning::Kind::DelayOrder);
      EXPECT_TRUE(fails_check(w.kind));
      texts.push_back(w.text);
    }
    EXPECT_EQ(texts, c.warnings);
  }
}

TEST(FailsCheck, OnlyTheMistakesThatLeaveTheServiceUnlikeItsFile) {
  using Kind = ConfigWarning::Kind;
  for (const Kind kind : {Kind::UnknownKey, Kind::LogLevel, Kind::LogTarget, Kind::UpstreamUrl,
                          Kind::DelayOrder}) {
    EXPECT_TRUE(fails_check(kind));
  }
  // An unknown format has a fallback, text lines, so it earns a warning without being a failure; a
  // collection that is no NSID is treated the same way.
  EXPECT_FALSE(fails_check(Kind::LogFormat));
  EXPECT_FALSE(fails_check(Kind::Collection));
}

TEST(CreatedByServiceManager, TheUnitsDirectoriesOutsideTheUnit) {
  // Whole path components are compared, so `/run/quillmere-other` is no match. `/run/quillmere/./`
  // still counts, one level below counts (`edge`), two levels (`a/b`) do not, and
  // `/run/quillmere/..` means `/run`. When the runtime directory passed in is the same path, as
  // inside the unit, the answer is false.
  const struct {
    const char* directory;
    const char* runtime_directory;
    bool created;
  } cases[] = {
      {"/run/quillmere", nullptr, true},
      {"/var/lib/quillmere", nullptr, true},
      {"/run/quillmere/edge", nullptr, true},
      {"/run/quillmere/./", nullptr, true},
      {"/run/quillmere", "/run/quillmere", false},
      {"/run/quillmere/a/b", nullptr, false},
      {"/run/quillmere/..", nullptr, false},
      {"/run/quillmere-other", nullptr, false},
      {"/run", nullptr, false},
      {"run/quillmere", nullptr, false},
      {"/tmp/quillmere", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(created_by_service_manager(c.directory, c.runtime_directory), c.created);
  }
}

TEST(FindConfigWarnings, SuggestsTheClosestKeyForUnknownOnes) {
  Config c = config_with("info", "pretty", "ws://h/x", {});
  c.unknown_keys = {{"translator.cursor_flush_sec", "cursor_flush_secs"}, {"translator.zzz", ""}};
  const auto warnings = find_config_warnings(c);
  // Stops the test on a wrong count, since the lines below index two elements. Warnings follow the
  // order of `unknown_keys`, and an entry without a suggestion gets no question after its path.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].kind, ConfigWarning::Kind::UnknownKey);
  EXPECT_EQ(warnings[0].text,
            "unknown key translator.cursor_flush_sec, did you mean cursor_flush_secs?");
  EXPECT_EQ(warnings[1].text, "unknown key translator.zzz");
}

}  // namespace
}  // namespace quillmere
