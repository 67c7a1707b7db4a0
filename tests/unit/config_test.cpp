#include "config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillmere {
namespace {

// Every value of a Config on one line, so that a table can state the expected result literally.
std::string summary(const Config& c) {
  const Translator& t = c.translator;
  return fmt::format(
      "level={} format={} url={} cursor={} flush={} min={} max={} wanted=[{}] ipc={} buffer={} "
      "bind={}",
      c.logging.level, c.logging.format, t.upstream_url, t.cursor_path.native(),
      t.cursor_flush_secs, t.reconnect_min_delay_ms, t.reconnect_max_delay_ms,
      fmt::join(t.wanted_collections, ","), t.ipc_socket_path.native(), t.broadcast_buffer,
      t.metrics.bind);
}

constexpr std::string_view REQUIRED =
    "upstream_url = 'u'\ncursor_path = 'c'\nipc_socket_path = 's'\n";
constexpr std::string_view DEFAULTS =
    "level=info format=pretty url=u cursor=c flush=5 min=500 max=30000 wanted=[] ipc=s "
    "buffer=10000 bind=127.0.0.1:9001";

TEST(ParseConfig, AcceptsTheSchemaWithDefaults) {
  const std::string required(REQUIRED);
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"only the required keys", "[translator]\n" + required, std::string(DEFAULTS)},
      {"empty metrics table", "[translator]\n" + required + "[translator.metrics]\n",
       std::string(DEFAULTS)},
      {"byte-order mark", "\xEF\xBB\xBF[translator]\n" + required, std::string(DEFAULTS)},
      {"unknown keys at every level",
       "top = 1\n[logging]\nfile = 'x'\n[translator]\n" + required +
           "upstream = 'ignored'\n[translator.metrics]\nport = 2\n[other]\nx = []\n",
       std::string(DEFAULTS)},
      {"every key",
       "[logging]\nlevel = 'warn,x=debug'\nformat = 'json'\n[translator]\n" + required +
           "cursor_flush_secs = 0\nreconnect_min_delay_ms = 9\nreconnect_max_delay_ms = 1\n"
           "wanted_collections = ['a.b', 'c.d']\nbroadcast_buffer = 1\n"
           "[translator.metrics]\nbind = 'localhost:80'\n",
       "level=warn,x=debug format=json url=u cursor=c flush=0 min=9 max=1 wanted=[a.b,c.d] ipc=s "
       "buffer=1 bind=localhost:80"},
      {"format is kept verbatim", "[logging]\nformat = 'JSON'\n[translator]\n" + required,
       "level=info format=JSON url=u cursor=c flush=5 min=500 max=30000 wanted=[] ipc=s "
       "buffer=10000 bind=127.0.0.1:9001"},
      {"translator as a full array",
       "translator = ['u', 'c', 1, 2, 3, ['x'], 's', 4, { bind = 'h:1' }]\n",
       "level=info format=pretty url=u cursor=c flush=1 min=2 max=3 wanted=[x] ipc=s buffer=4 "
       "bind=h:1"},
      {"translator array without its defaulted tail", "translator = ['u', 'c', 1, 2, 3, [], 's']\n",
       "level=info format=pretty url=u cursor=c flush=1 min=2 max=3 wanted=[] ipc=s buffer=10000 "
       "bind=127.0.0.1:9001"},
      {"nested records as arrays",
       "logging = ['debug']\ntranslator = ['u', 'c', 5, 500, 30000, [], 's', 10000, ['h:2']]\n",
       "level=debug format=pretty url=u cursor=c flush=5 min=500 max=30000 wanted=[] ipc=s "
       "buffer=10000 bind=h:2"},
      {"inline translator table",
       "translator = { upstream_url = 'u', cursor_path = 'c', "
       "ipc_socket_path = 's' }\n",
       std::string(DEFAULTS)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(summary(*config), c.expected);
  }
}

TEST(ParseConfig, ReportsSchemaErrorsWithTheirPlace) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty file", "",
       "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `translator`"},
      {"misspelt required key", "[logging]\n\n[translator]\nupstream = 'u'\n",
       "TOML parse error at line 3, column 1\n  |\n3 | [translator]\n  | ^\n"
       "missing field `upstream_url`"},
      {"missing cursor path", "[translator]\nupstream_url = 'u'\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [translator]\n  | ^\n"
       "missing field `cursor_path`"},
      {"missing socket path", "[translator]\nupstream_url = 'u'\ncursor_path = 'c'\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [translator]\n  | ^\n"
       "missing field `ipc_socket_path`"},
      {"negative integer",
       "[translator]\nupstream_url = 'u'\ncursor_path = 'c'\nipc_socket_path = 's'\n"
       "cursor_flush_secs = -5\n",
       "TOML parse error at line 5, column 21\n  |\n5 | cursor_flush_secs = -5\n"
       "  |                     ^\ninvalid value: integer `-5`, expected u64"},
      {"string for a number",
       "[translator]\nupstream_url = 'u'\ncursor_path = 'c'\nipc_socket_path = 's'\n"
       "reconnect_max_delay_ms = \"9\"\n",
       "TOML parse error at line 5, column 26\n  |\n5 | reconnect_max_delay_ms = \"9\"\n"
       "  |                          ^\ninvalid type: string \"9\", expected u64"},
      {"number for a string", "[translator]\nupstream_url = 7\n",
       "TOML parse error at line 2, column 16\n  |\n2 | upstream_url = 7\n"
       "  |                ^\ninvalid type: integer `7`, expected a string"},
      {"non-string collection", "translator = ['u', 'c', 5, 500, 30000, ['a', 1], 's']\n",
       "TOML parse error at line 1, column 46\n  |\n"
       "1 | translator = ['u', 'c', 5, 500, 30000, ['a', 1], 's']\n"
       "  |                                              ^\n"
       "invalid type: integer `1`, expected a string"},
      {"zero broadcast buffer",
       "[translator]\nupstream_url = 'u'\ncursor_path = 'c'\nipc_socket_path = 's'\n"
       "broadcast_buffer = 0\n",
       "TOML parse error at line 5, column 20\n  |\n5 | broadcast_buffer = 0\n"
       "  |                    ^\ninvalid value: integer `0`, expected a broadcast_buffer "
       "between 1 and 9223372036854775807"},
      {"translator of the wrong type", "translator = 'u'\n",
       "TOML parse error at line 1, column 14\n  |\n1 | translator = 'u'\n"
       "  |              ^\ninvalid type: string \"u\", expected struct Translator"},
      {"empty translator array", "translator = []\n",
       "TOML parse error at line 1, column 14\n  |\n1 | translator = []\n"
       "  |              ^\ninvalid length 0, expected struct Translator with 9 elements"},
      {"array without cursor path", "translator = ['u']\n",
       "TOML parse error at line 1, column 14\n  |\n1 | translator = ['u']\n"
       "  |              ^\ninvalid length 1, expected struct Translator with 9 elements"},
      {"array without socket path", "translator = ['u', 'c', 5]\n",
       "TOML parse error at line 1, column 14\n  |\n1 | translator = ['u', 'c', 5]\n"
       "  |              ^\ninvalid length 6, expected struct Translator with 9 elements"},
      {"array too long", "translator = ['u', 'c', 5, 500, 30000, [], 's', 1, {}, 0]\n",
       "TOML parse error at line 1, column 14\n  |\n"
       "1 | translator = ['u', 'c', 5, 500, 30000, [], 's', 1, {}, 0]\n"
       "  |              ^\ninvalid length 10, expected struct Translator with 9 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.error);
  }
}

TEST(ParseConfig, ReadsTheSubscriberBounds) {
  const std::string required(REQUIRED);
  const struct {
    const char* name;
    std::string text;
    std::string expected;  // the bounds, or the error's last line
  } cases[] = {
      {"defaults", "[translator]\n" + required, "bytes=268435456 stall=30"},
      {"set", "[translator]\n" + required + "broadcast_max_bytes = 1\nsubscriber_stall_secs = 2\n",
       "bytes=1 stall=2"},
      {"zero bytes", "[translator]\n" + required + "broadcast_max_bytes = 0\n",
       "invalid value: integer `0`, expected a broadcast_max_bytes of at least 1"},
      {"zero stall", "[translator]\n" + required + "subscriber_stall_secs = 0\n",
       "invalid value: integer `0`, expected a subscriber_stall_secs of at least 1"},
      {"not an integer", "[translator]\n" + required + "subscriber_stall_secs = '30'\n",
       "invalid type: string \"30\", expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    if (config) {
      EXPECT_EQ(fmt::format("bytes={} stall={}", config->translator.broadcast_max_bytes,
                            config->translator.subscriber_stall_secs),
                c.expected);
    } else {
      const std::string& message = config.error().message();
      EXPECT_EQ(message.substr(message.rfind('\n') + 1), c.expected);
    }
  }
}

TEST(ParseConfig, ReadsTheLimitsByKeyOnly) {
  const std::string required(REQUIRED);
  const auto limits = [](const Translator& t) {
    return fmt::format("connect={} idle={} max={} drain={} frame_output={}", t.connect_timeout_secs,
                       t.idle_timeout_secs, t.max_message_bytes, t.drain_timeout_ms,
                       t.max_frame_output_bytes);
  };
  const struct {
    const char* name;
    std::string text;
    std::string expected;  // the limits, or the error's last line
  } cases[] = {
      {"defaults", "[translator]\n" + required,
       "connect=10 idle=60 max=16777216 drain=2000 frame_output=67108864"},
      {"every limit",
       "[translator]\n" + required +
           "connect_timeout_secs = 1\nidle_timeout_secs = 2\nmax_message_bytes = 3\n"
           "drain_timeout_ms = 0\nmax_frame_output_bytes = 4\n",
       "connect=1 idle=2 max=3 drain=0 frame_output=4"},
      {"the array form stops at nine", "translator = ['u', 'c', 1, 2, 3, [], 's', 4, {}]\n",
       "connect=10 idle=60 max=16777216 drain=2000 frame_output=67108864"},
      {"frame output of one byte", "[translator]\n" + required + "max_frame_output_bytes = 1\n",
       "connect=10 idle=60 max=16777216 drain=2000 frame_output=1"},
      {"frame output beyond 4 GiB",
       "[translator]\n" + required + "max_frame_output_bytes = 8589934592\n",
       "connect=10 idle=60 max=16777216 drain=2000 frame_output=8589934592"},
      {"zero connect timeout", "[translator]\n" + required + "connect_timeout_secs = 0\n",
       "invalid value: integer `0`, expected a connect_timeout_secs of at least 1"},
      {"zero idle timeout", "[translator]\n" + required + "idle_timeout_secs = 0\n",
       "invalid value: integer `0`, expected a idle_timeout_secs of at least 1"},
      {"zero message size", "[translator]\n" + required + "max_message_bytes = 0\n",
       "invalid value: integer `0`, expected a max_message_bytes of at least 1"},
      {"negative drain", "[translator]\n" + required + "drain_timeout_ms = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"zero frame output", "[translator]\n" + required + "max_frame_output_bytes = 0\n",
       "invalid value: integer `0`, expected a max_frame_output_bytes of at least 1"},
      {"negative frame output", "[translator]\n" + required + "max_frame_output_bytes = -64\n",
       "invalid value: integer `-64`, expected u64"},
      {"frame output as a string", "[translator]\n" + required + "max_frame_output_bytes = '64'\n",
       "invalid type: string \"64\", expected u64"},
      {"frame output as a float", "[translator]\n" + required + "max_frame_output_bytes = 6.4e7\n",
       "invalid type: floating point `64000000`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    if (config) {
      EXPECT_EQ(limits(config->translator), c.expected);
    } else {
      const std::string& message = config.error().message();
      EXPECT_EQ(message.substr(message.rfind('\n') + 1), c.expected);
    }
  }
}

TEST(ParseConfig, ListsUnknownKeysWithTheClosestKnownOne) {
  const std::string required(REQUIRED);
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> unknown;  // "path -> suggestion"
  } cases[] = {
      {"none", "[translator]\n" + required, {}},
      {"one letter short",
       "[translator]\n" + required + "cursor_flush_sec = 1\n",
       {"translator.cursor_flush_sec -> cursor_flush_secs"}},
      {"a limit one letter short",
       "[translator]\n" + required + "max_frame_output_byte = 1\n",
       {"translator.max_frame_output_byte -> max_frame_output_bytes"}},
      {"swapped letters",
       "[logging]\nlevle = 'x'\n[translator]\n" + required,
       {"logging.levle -> level"}},
      {"the start of a key",
       "[translator]\nupstream = 'x'\ncursor_path = 'c'\n"
       "ipc_socket_path = 's'\nupstream_url = 'u'\n",
       {"translator.upstream -> upstream_url"}},
      {"nothing close, at every level",
       "colour = 1\n[logging]\nfile = 'x'\n[translator]\n" + required +
           "[translator.metrics]\nbnid = 'h:1'\nport = 2\n",
       {"colour -> ", "logging.file -> ", "translator.metrics.bnid -> bind",
        "translator.metrics.port -> "}},
      {"a table nobody reads",
       "[translater]\nx = 1\n[translator]\n" + required,
       {"translater -> translator"}},
      {"array forms name no keys", "translator = ['u', 'c', 1, 2, 3, [], 's', 4, ['h:1']]\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    ASSERT_TRUE(config) << config.error().message();
    std::vector<std::string> unknown;
    for (const UnknownKey& key : config->unknown_keys) {
      unknown.push_back(key.path + " -> " + key.suggestion);
    }
    EXPECT_EQ(unknown, c.unknown);
  }
}

TEST(ParseConfig, ReportsSyntaxErrorsInTheReaderLayout) {
  const auto config = parse_config("[translator]\nupstream_url = 'u\n");
  ASSERT_FALSE(config);
  EXPECT_TRUE(
      config.error().message().starts_with("TOML parse error at line 2, column 18\n  |\n2 | "
                                           "upstream_url = 'u\n  |                  ^\n"))
      << config.error().message();
}

class LoadConfig : public ::testing::Test {
 protected:
  std::filesystem::path dir_ = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "config-test-XXXXXX").native();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  ~LoadConfig() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const char* name, std::string_view content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

TEST_F(LoadConfig, WrapsReadAndParseErrorsWithThePath) {
  const auto missing = dir_ / "missing.toml";
  const auto latin1 = write("latin1.toml", "[translator]\nupstream_url = 'caf\xE9'\n");
  const auto broken = write("broken.toml", "[translator]\n");
  const auto bad_name = write("bad\xFFname.toml", "[translator]\n");
  const struct {
    const char* name;
    std::filesystem::path path;
    std::string report;
  } cases[] = {
      {"missing", missing,
       "Error: load config from " + missing.native() +
           "\n\nCaused by:\n    No such file or directory"},
      {"directory", dir_,
       "Error: load config from " + dir_.native() + "\n\nCaused by:\n    Is a directory"},
      {"invalid UTF-8", latin1,
       "Error: load config from " + latin1.native() +
           "\n\nCaused by:\n    stream did not contain valid UTF-8"},
      {"parse error", broken,
       "Error: load config from " + broken.native() +
           "\n\nCaused by:\n    TOML parse error at line 1, column 1\n      |\n    1 | "
           "[translator]\n      | ^\n    missing field `upstream_url`"},
      {"path shown with replacement characters", bad_name,
       "Error: load config from " + (dir_ / "bad\uFFFDname.toml").native() +
           "\n\nCaused by:\n    TOML parse error at line 1, column 1\n      |\n    1 | "
           "[translator]\n      | ^\n    missing field `upstream_url`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = load_config(c.path);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().report(), c.report);
  }
}

TEST_F(LoadConfig, ReadsAValidFile) {
  const auto config = load_config(write("ok.toml", "[translator]\n" + std::string(REQUIRED)));
  ASSERT_TRUE(config) << config.error().report();
  EXPECT_EQ(summary(*config), DEFAULTS);
}

}  // namespace
}  // namespace quillmere
