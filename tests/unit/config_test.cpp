/*
 * Exercises the way from TOML text to a `Config` and the background reload built on it. Tables of
 * snippets go through `parse_config`, and the result is compared as one formatted line of values
 * or, on failure, as error text, so wording and position are part of the contract. `LoadConfig`
 * adds temporary files for `load_config`, and `NatsConfig` builds on it because the NATS table can
 * name files that must exist. The reloader tests replace file reading by a load they hold and
 * release by hand, which makes overlapping requests repeatable.
 */
#include "config/config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/reloader.hpp"

namespace quillmere {
namespace {

// Every value of a Config on one line, so that a table can state the expected result literally.
std::string summary(const Config& c) {
  // Covers the logging values and the nine keys that the list form of `translator` has too, with
  // the metrics table shown by its address. Limits, filter bounds, socket access and NATS are left
  // out and have tests of their own, so a change to their defaults does not show here.
  const Translator& t = c.translator;
  return fmt::format(
      "level={} format={} url={} cursor={} flush={} min={} max={} wanted=[{}] ipc={} buffer={} "
      "bind={}",
      c.logging.level, c.logging.format, t.upstream_url, t.cursor_path.native(),
      t.cursor_flush_secs, t.reconnect_min_delay_ms, t.reconnect_max_delay_ms,
      fmt::join(t.wanted_collections, ","), t.ipc_socket_path.native(), t.broadcast_buffer,
      t.metrics.bind);
}

constexpr std::string_view kRequired =
    "upstream_url = 'u'\ncursor_path = 'c'\nipc_socket_path = 's'\n";
// What `summary` gives when the file sets nothing but `kRequired`. A row that expects this string
// shows that its extra text changed none of the summarised values.
constexpr std::string_view kDefaults =
    "level=info format=pretty url=u cursor=c flush=5 min=500 max=30000 wanted=[] ipc=s "
    "buffer=10000 bind=127.0.0.1:9001";

TEST(ParseConfig, AcceptsTheSchemaWithDefaults) {
  const std::string required(kRequired);
  // The list form assigns by position: `['u', 'c', 1, 2, 3, ['x'], 's', 4, { bind = 'h:1' }]`
  // gives flush=1, min=2, max=3, wanted=[x], ipc=s, buffer=4 and bind=h:1. Values left off after
  // the seventh take their defaults. Parsing also accepts what is well formed but questionable,
  // such as a minimum delay of 9 above a maximum of 1; judging that is left to the warnings.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"only the required keys", "[translator]\n" + required, std::string(kDefaults)},
      {"empty metrics table", "[translator]\n" + required + "[translator.metrics]\n",
       std::string(kDefaults)},
      {"byte-order mark", "\xEF\xBB\xBF[translator]\n" + required, std::string(kDefaults)},
      {"unknown keys at every level",
       "top = 1\n[logging]\nfile = 'x'\n[translator]\n" + required +
           "upstream = 'ignored'\n[translator.metrics]\nport = 2\n[other]\nx = []\n",
       std::string(kDefaults)},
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
       std::string(kDefaults)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    // The assertion leaves the test function on failure, so an absent value is not dereferenced on
    // the next line, and the rows after it do not run. The message operand is evaluated only on
    // failure, so `error()` is not called on a successful result.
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
      {"misspelt required key",
       "[logging]\n\n[translator]\nupstream = 'u'\ncursor_path = 'c'\nipc_socket_path = 's'\n",
       "TOML parse error at line 3, column 1\n  |\n3 | [translator]\n  | ^\n"
       "missing field `upstream_url`"},
      {"missing cursor path", "[translator]\nupstream_url = 'u'\nipc_socket_path = 's'\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [translator]\n  | ^\n"
       "missing field `cursor_path`"},
      {"missing socket path", "[translator]\nupstream_url = 'u'\ncursor_path = 'c'\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [translator]\n  | ^\n"
       "missing field `ipc_socket_path`"},
      {"negative integer",
       "[translator]\nupstream_url = 'u'\ncursor_path = 'c'\nipc_socket_path = 's'\n"
       "cursor_flush_secs = -5\n",
       "TOML parse error at line 5, column 21\n  |\n5 | cursor_flush_secs = -5\n"
       "  |                     ^\ntranslator.cursor_flush_secs: -5 is not a whole number of "
       "seconds"},
      {"string for a number",
       "[translator]\nupstream_url = 'u'\ncursor_path = 'c'\nipc_socket_path = 's'\n"
       "reconnect_max_delay_ms = \"9\"\n",
       "TOML parse error at line 5, column 26\n  |\n5 | reconnect_max_delay_ms = \"9\"\n"
       "  |                          ^\ntranslator.reconnect_max_delay_ms: \"9\" is not a whole "
       "number of milliseconds"},
      {"number for a string",
       "[translator]\nupstream_url = 7\ncursor_path = 'c'\nipc_socket_path = 's'\n",
       "TOML parse error at line 2, column 16\n  |\n2 | upstream_url = 7\n"
       "  |                ^\ntranslator.upstream_url: 7 is not a string"},
      {"non-string collection", "translator = ['u', 'c', 5, 500, 30000, ['a', 1], 's']\n",
       "TOML parse error at line 1, column 46\n  |\n"
       "1 | translator = ['u', 'c', 5, 500, 30000, ['a', 1], 's']\n"
       "  |                                              ^\n"
       "translator.wanted_collections: 1 in the list is not a string"},
      {"zero broadcast buffer",
       "[translator]\nupstream_url = 'u'\ncursor_path = 'c'\nipc_socket_path = 's'\n"
       "broadcast_buffer = 0\n",
       "TOML parse error at line 5, column 20\n  |\n5 | broadcast_buffer = 0\n"
       "  |                    ^\ntranslator.broadcast_buffer: 0 is not a whole number of events "
       "between 1 and 9223372036854775807"},
      {"translator of the wrong type", "translator = 'u'\n",
       "TOML parse error at line 1, column 14\n  |\n1 | translator = 'u'\n"
       "  |              ^\ntranslator: \"u\" is not a table, or a list of its first 9 keys' "
       "values in order"},
      {"empty translator array", "translator = []\n",
       "TOML parse error at line 1, column 14\n  |\n1 | translator = []\n"
       "  |              ^\ntranslator: a list of 0 values has no upstream_url, the value at "
       "position 1 of the list form\n\n"
       "TOML parse error at line 1, column 14\n  |\n1 | translator = []\n"
       "  |              ^\ntranslator: a list of 0 values has no cursor_path, the value at "
       "position 2 of the list form\n\n"
       "TOML parse error at line 1, column 14\n  |\n1 | translator = []\n"
       "  |              ^\ntranslator: a list of 0 values has no ipc_socket_path, the value at "
       "position 7 of the list form"},
      {"array without cursor path", "translator = ['u']\n",
       "TOML parse error at line 1, column 14\n  |\n1 | translator = ['u']\n"
       "  |              ^\ntranslator: a list of 1 values has no cursor_path, the value at "
       "position 2 of the list form\n\n"
       "TOML parse error at line 1, column 14\n  |\n1 | translator = ['u']\n"
       "  |              ^\ntranslator: a list of 1 values has no ipc_socket_path, the value at "
       "position 7 of the list form"},
      {"array without socket path", "translator = ['u', 'c', 5]\n",
       "TOML parse error at line 1, column 14\n  |\n1 | translator = ['u', 'c', 5]\n"
       "  |              ^\ntranslator: a list of 3 values has no ipc_socket_path, the value at "
       "position 7 of the list form"},
      {"array too long", "translator = ['u', 'c', 5, 500, 30000, [], 's', 1, {}, 0]\n",
       "TOML parse error at line 1, column 14\n  |\n"
       "1 | translator = ['u', 'c', 5, 500, 30000, [], 's', 1, {}, 0]\n"
       "  |              ^\ntranslator: a list of 10 values is longer than the list form, which "
       "holds the values of the table's first 9 keys in order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    ASSERT_FALSE(config);
    // Compares the full message, so the spacing before the caret and the order of several blocks
    // are checked along with the reason.
    EXPECT_EQ(config.error().message(), c.error);
  }
}

TEST(ParseConfig, RefusesEveryWrongValueInTheOrderTheyStand) {
  const std::string text =
      "[translator.metrics]\nbind = 1\n[logging]\nformat = 5\n[translator]\n"
      "upstream_url = 'u'\ncursor_path = 'c'\nipc_socket_path = 's'\nidle_timeout_secs = 'x'\n"
      "broadcast_buffer = 7\n";
  // The second argument receives the readable part of the configuration even though the call
  // itself fails. It starts empty, so a value in it afterwards was put there by this call.
  std::optional<Config> partial;
  const auto config = parse_config(text, &partial);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "TOML parse error at line 2, column 8\n  |\n2 | bind = 1\n  |        ^\n"
            "translator.metrics.bind: 1 is not a string\n\n"
            "TOML parse error at line 4, column 10\n  |\n4 | format = 5\n  |          ^\n"
            "logging.format: 5 is not a string\n\n"
            "TOML parse error at line 9, column 21\n  |\n9 | idle_timeout_secs = 'x'\n"
            "  |                     ^\n"
            "translator.idle_timeout_secs: \"x\" is not a whole number of seconds of at least 1");
  // What the file says where it is right, the defaults where it is wrong.
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->translator.upstream_url, "u");
  EXPECT_EQ(partial->translator.broadcast_buffer, 7u);
  EXPECT_EQ(partial->translator.idle_timeout_secs, 60u);
  EXPECT_EQ(partial->translator.metrics.bind, "127.0.0.1:9001");
  EXPECT_EQ(partial->logging.format, "pretty");

  // Without a usable required key there is nothing to look at.
  std::optional<Config> none;
  // `upstream_url` is present but is an integer, and that counts like an absent key: there is no
  // default to fall back on, so no partial configuration is produced and `none` stays empty.
  EXPECT_FALSE(parse_config("[translator]\nupstream_url = 1\ncursor_path = 'c'\n"
                            "ipc_socket_path = 's'\n",
                            &none));
  EXPECT_FALSE(none);
}

TEST(ParseConfig, ReadsTheSubscriberBounds) {
  const std::string required(kRequired);
  // Both bounds start at 1, so zero is refused and the reason states the range. The string `'30'`
  // is refused although its digits would make a valid number, because TOML types are not
  // converted. The default of 268435456 bytes is 256 MiB.
  const struct {
    const char* name;
    std::string text;
    std::string expected;  // the bounds, or the error's last line
  } cases[] = {
      {"defaults", "[translator]\n" + required, "bytes=268435456 stall=30"},
      {"set", "[translator]\n" + required + "broadcast_max_bytes = 1\nsubscriber_stall_secs = 2\n",
       "bytes=1 stall=2"},
      {"zero bytes", "[translator]\n" + required + "broadcast_max_bytes = 0\n",
       "translator.broadcast_max_bytes: 0 is not a whole number of bytes of at least 1"},
      {"zero stall", "[translator]\n" + required + "subscriber_stall_secs = 0\n",
       "translator.subscriber_stall_secs: 0 is not a whole number of seconds of at least 1"},
      {"not an integer", "[translator]\n" + required + "subscriber_stall_secs = '30'\n",
       "translator.subscriber_stall_secs: \"30\" is not a whole number of seconds of at "
       "least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    // A row does not say whether it should succeed; the shape of `expected` does. An accepted text
    // yields `bytes=... stall=...`, which differs from each error line in the table, so a row that
    // takes the wrong branch fails its comparison.
    if (config) {
      EXPECT_EQ(fmt::format("bytes={} stall={}", config->translator.broadcast_max_bytes,
                            config->translator.subscriber_stall_secs),
                c.expected);
    } else {
      // The reason is what follows the last line break, without the place and the quoted line. If
      // a message had no line break, `rfind` would give `npos`, adding 1 would wrap to 0, and the
      // whole message would be compared.
      const std::string& message = config.error().message();
      EXPECT_EQ(message.substr(message.rfind('\n') + 1), c.expected);
    }
  }
}

TEST(ParseConfig, ReadsTheFilterBounds) {
  const std::string required(kRequired);
  // Zero is not treated alike by these keys. `filter_max_collections` accepts it, while both byte
  // limits and the frame rate need at least 1. A count still cannot be negative, and the reason
  // given for -1 names no lower bound, unlike the `of at least 1` of the others.
  const struct {
    const char* name;
    std::string text;
    std::string expected;  // the bounds, or the error's last line
  } cases[] = {
      {"defaults", "[translator]\n" + required,
       "frame=8388608 collections=1000 dids=1000000 total=268435456 rate=10"},
      {"set",
       "[translator]\n" + required +
           "filter_max_frame_bytes = 5\nfilter_max_collections = 0\nfilter_max_dids = 7\n"
           "filter_max_total_bytes = 9\nfilter_frames_per_sec = 1\n",
       "frame=5 collections=0 dids=7 total=9 rate=1"},
      {"zero frame bytes", "[translator]\n" + required + "filter_max_frame_bytes = 0\n",
       "translator.filter_max_frame_bytes: 0 is not a whole number of bytes of at least 1"},
      {"zero total bytes", "[translator]\n" + required + "filter_max_total_bytes = 0\n",
       "translator.filter_max_total_bytes: 0 is not a whole number of bytes of at least 1"},
      {"no rate", "[translator]\n" + required + "filter_frames_per_sec = 0\n",
       "translator.filter_frames_per_sec: 0 is not a whole number of frames of at least 1"},
      {"negative count", "[translator]\n" + required + "filter_max_dids = -1\n",
       "translator.filter_max_dids: -1 is not a whole number of entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    if (config) {
      const Translator& t = config->translator;
      // The `set` row uses five distinct numbers, 5, 0, 7, 9 and 1, so that two keys swapped in
      // the reader would show in this line.
      EXPECT_EQ(fmt::format("frame={} collections={} dids={} total={} rate={}",
                            t.filter_max_frame_bytes, t.filter_max_collections, t.filter_max_dids,
                            t.filter_max_total_bytes, t.filter_frames_per_sec),
                c.expected);
    } else {
      const std::string& message = config.error().message();
      EXPECT_EQ(message.substr(message.rfind('\n') + 1), c.expected);
    }
  }
}

TEST(ParseConfig, ReadsTheSocketAccess) {
  const std::string required(kRequired);
  // The mode is text read as octal, with or without a leading zero: `750` prints as 0750. The
  // largest is 0777, which is 511, so `01000`, 512, is one too many, and `0680` fails on the digit
  // 8. The integer 432 equals octal 0660 but is refused, since the mode has to be a string. Group
  // names are looked up while parsing, so the `root` row needs a system where that group has id 0,
  // and the unknown name must not exist there.
  const struct {
    const char* name;
    std::string text;
    std::string expected;  // mode and group, or the error's last line
  } cases[] = {
      {"defaults", "", "mode=0660 group=none"},
      {"set", "ipc_socket_mode = '0600'\nipc_socket_group = 'root'\n", "mode=0600 group=root:0"},
      {"without the leading zero", "ipc_socket_mode = '750'\n", "mode=0750 group=none"},
      {"everything", "ipc_socket_mode = '0777'\n", "mode=0777 group=none"},
      {"nothing", "ipc_socket_mode = '0'\n", "mode=0000 group=none"},
      {"not octal", "ipc_socket_mode = '0680'\n",
       "invalid value for translator.ipc_socket_mode: string \"0680\" is not an octal mode "
       "between 0 and 0777"},
      {"too large", "ipc_socket_mode = '01000'\n",
       "invalid value for translator.ipc_socket_mode: string \"01000\" is not an octal mode "
       "between 0 and 0777"},
      {"empty", "ipc_socket_mode = ''\n",
       "invalid value for translator.ipc_socket_mode: string \"\" is not an octal mode between "
       "0 and 0777"},
      {"signed", "ipc_socket_mode = '+660'\n",
       "invalid value for translator.ipc_socket_mode: string \"+660\" is not an octal mode "
       "between 0 and 0777"},
      {"an integer", "ipc_socket_mode = 432\n",
       "translator.ipc_socket_mode: 432 is not an octal mode as a string, as in \"0660\""},
      {"unknown group", "ipc_socket_group = 'no-such-group-here'\n",
       "invalid value for translator.ipc_socket_group: string \"no-such-group-here\" is not a "
       "known group"},
      {"empty group", "ipc_socket_group = ''\n",
       "invalid value for translator.ipc_socket_group: string \"\" is not a known group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config("[translator]\n" + required + c.text);
    if (config) {
      // Having no group is a valid result and prints as `none`. Otherwise the name is kept
      // together with the id it resolved to, so both can be checked.
      const auto& group = config->translator.ipc_socket_group;
      EXPECT_EQ(fmt::format("mode={:04o} group={}", config->translator.ipc_socket_mode,
                            group ? fmt::format("{}:{}", group->name, group->gid) : "none"),
                c.expected);
    } else {
      const std::string& message = config.error().message();
      EXPECT_EQ(message.substr(message.rfind('\n') + 1), c.expected);
    }
  }
}

TEST(ParseConfig, ReadsTheLimitsByKeyOnly) {
  const std::string required(kRequired);
  // Formats the five limits in one place, for the rows that are accepted.
  const auto limits = [](const Translator& t) {
    return fmt::format("connect={} idle={} max={} drain={} frame_output={}", t.connect_timeout_secs,
                       t.idle_timeout_secs, t.max_message_bytes, t.drain_timeout_ms,
                       t.max_frame_output_bytes);
  };
  // The list form ends at nine values, so a full list leaves these five at their defaults.
  // `drain_timeout_ms` accepts 0, the others need at least 1. 8589934592 is 2 to the power 33,
  // which would become 0 in 32 bits, so that row shows the value is kept in a wider type. `6.4e7`
  // is a whole number but a TOML float, and is refused and shown as 64000000.0.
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
       "translator.connect_timeout_secs: 0 is not a whole number of seconds of at least 1"},
      {"zero idle timeout", "[translator]\n" + required + "idle_timeout_secs = 0\n",
       "translator.idle_timeout_secs: 0 is not a whole number of seconds of at least 1"},
      {"zero message size", "[translator]\n" + required + "max_message_bytes = 0\n",
       "translator.max_message_bytes: 0 is not a whole number of bytes of at least 1"},
      {"negative drain", "[translator]\n" + required + "drain_timeout_ms = -1\n",
       "translator.drain_timeout_ms: -1 is not a whole number of milliseconds"},
      {"zero frame output", "[translator]\n" + required + "max_frame_output_bytes = 0\n",
       "translator.max_frame_output_bytes: 0 is not a whole number of bytes of at least 1"},
      {"negative frame output", "[translator]\n" + required + "max_frame_output_bytes = -64\n",
       "translator.max_frame_output_bytes: -64 is not a whole number of bytes of at least 1"},
      {"frame output as a string", "[translator]\n" + required + "max_frame_output_bytes = '64'\n",
       "translator.max_frame_output_bytes: \"64\" is not a whole number of bytes of at least "
       "1"},
      {"frame output as a float", "[translator]\n" + required + "max_frame_output_bytes = 6.4e7\n",
       "translator.max_frame_output_bytes: 64000000.0 is not a whole number of bytes of at "
       "least 1"},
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
  const std::string required(kRequired);
  // Unknown keys are collected, not refused, and get the closest known key of their own table or
  // nothing. A slip or swap of letters is close enough (`levle` to `level`), and so is the start
  // of a key (`upstream` to `upstream_url`), but `colour` is near nothing. An unknown table is
  // listed once without its contents: `translater` appears, its `x` does not. The NATS row expects
  // `max_pendng`, `port`, `replica`, which is name order, although `replica` comes first in the
  // text.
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
      {"nats keys",
       "[translator]\n" + required +
           "[translator.nats]\nservers = ['nats://h:1']\nreplica = 2\nmax_pendng = 1\nport = 1\n",
       {"translator.nats.max_pendng -> max_pending", "translator.nats.port -> ",
        "translator.nats.replica -> replicas"}},
      {"the nats table misspelt",
       "[translator]\n" + required + "[translator.nat]\nservers = ['nats://h:1']\n",
       {"translator.nat -> nats"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    ASSERT_TRUE(config) << config.error().message();
    std::vector<std::string> unknown;
    // Flattens each entry to text so that the rows can be literal; a key without a suggestion
    // leaves nothing after the arrow.
    for (const UnknownKey& key : config->unknown_keys) {
      unknown.push_back(key.path + " -> " + key.suggestion);
    }
    EXPECT_EQ(unknown, c.unknown);
  }
}

TEST(ParseConfig, ReportsSyntaxErrorsInTheReaderLayout) {
  // The closing quote is absent, so the error comes from the TOML reader and not from the schema,
  // yet it is put into the same layout. `upstream_url = 'u` has 17 characters, and the place is
  // column 18, just past the end of the line.
  const auto config = parse_config("[translator]\nupstream_url = 'u\n");
  ASSERT_FALSE(config);
  // Compares the start only, so the reader's own wording after the caret line can change without
  // breaking the test.
  EXPECT_TRUE(
      config.error().message().starts_with("TOML parse error at line 2, column 18\n  |\n2 | "
                                           "upstream_url = 'u\n  |                  ^\n"))
      << config.error().message();
}

// GoogleTest builds a new fixture object for each test, so every test has a directory of its own,
// which is removed afterwards even when an assertion leaves the body early.
class LoadConfig : public ::testing::Test {
 protected:
  // `mkdtemp` overwrites the six X characters in the buffer it is given, which is why the pattern
  // lives in a modifiable string and goes in through `data()`. As a member of the base, the
  // directory is ready before the members of a derived fixture that write files into it.
  std::filesystem::path dir_ = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "config-test-XXXXXX").native();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  ~LoadConfig() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const char* name, std::string_view content) {
    auto path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Binary mode writes the bytes as given, which the cases with invalid
    // UTF-8 and exact sizes rely on.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

TEST_F(LoadConfig, WrapsReadAndParseErrorsWithThePath) {
  const auto missing = dir_ / "missing.toml";
  // The byte 0xE9 is an accented e in Latin-1, but in UTF-8 it opens a sequence of three bytes,
  // and the quote after it cannot continue one. The expected error is about the stream as a whole
  // and has no line or column.
  const auto latin1 = write("latin1.toml", "[translator]\nupstream_url = 'caf\xE9'\n");
  const std::string no_upstream = "[translator]\ncursor_path = 'c'\nipc_socket_path = 's'\n";
  const auto broken = write("broken.toml", no_upstream);
  // The name holds the byte 0xFF, which valid UTF-8 never contains. The file must be opened by its
  // raw name, as the parse error proves that it was read, while the report shows U+FFFD in place
  // of the byte.
  const auto bad_name = write("bad\xFFname.toml", no_upstream);
  const auto fifo = dir_ / "fifo.toml";
  // No writer ever opens this FIFO, so an ordinary blocking open for reading would hang the test.
  // The refusal has to rest on the file type.
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One long comment of `#` signs, a single byte over the limit, so the size and not the syntax is
  // what gets it refused.
  const auto too_large = write("large.toml", std::string(kMaxConfigBytes + 1, '#'));
  // `report()` gives the whole chain: the action with its path, then the cause, whose lines are
  // each indented by four spaces. The parse errors show this for several lines, since their `  |`
  // lines come out with six spaces. The path is repeated as given, apart from bytes that are not
  // UTF-8.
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
      // Opened for reading, a FIFO waits for a writer; a device may never end.
      {"FIFO", fifo,
       "Error: load config from " + fifo.native() + "\n\nCaused by:\n    not a regular file"},
      {"device", "/dev/zero",
       "Error: load config from /dev/zero\n\nCaused by:\n    not a regular file"},
      {"one byte too large", too_large,
       "Error: load config from " + too_large.native() +
           "\n\nCaused by:\n    larger than 1048576 bytes, the most a configuration file may "
           "hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = load_config(c.path);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().report(), c.report);
  }
}

// Every value of the NATS table on one line; "-" for what is absent.
std::string nats_summary(const Config& c) {
  // The table is optional as a whole, so its presence is tested before the next line dereferences
  // it. The text `no nats` differs from any summary of a table.
  if (!c.translator.nats) return "no nats";
  const Nats& n = *c.translator.nats;
  // A generic lambda, because the optional fields it prints are not all of one type: a number for
  // `max_bytes`, names for the environment variables.
  const auto text = [](const auto& value) -> std::string {
    if (!value) return "-";
    return fmt::format("{}", *value);
  };
  // Prints the file name alone, because the temporary directory is different on each run and could
  // not stand in a literal.
  const auto path = [](const std::optional<std::filesystem::path>& value) -> std::string {
    return value ? value->filename().native() : "-";
  };
  return fmt::format(
      "servers=[{}] stream={} prefix={} create={} max_age={} max_bytes={} replicas={} window={} "
      "pending={} creds={} user={} password={} token={} ca={}",
      fmt::join(n.servers, ","), n.stream, n.subject_prefix, n.create_stream, n.max_age.count(),
      text(n.max_bytes), n.replicas, n.duplicate_window.count(), n.max_pending,
      path(n.credentials_file), text(n.user_env), text(n.password_env), text(n.token_env),
      path(n.tls_ca_file));
}

TEST(ParseConfig, HasNoNatsOutputWithoutItsTable) {
  const auto config = parse_config("[translator]\n" + std::string(kRequired));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(nats_summary(*config), "no nats");
}

class NatsConfig : public LoadConfig {
 protected:
  // `parse_config` looks at the files named by `credentials_file` and `tls_ca_file`, so real ones
  // must exist for rows that expect success. They hold no more than a first line, which is enough
  // because the contents are not judged at this stage. Both initialisers call `write`, which needs
  // `dir_`; base members are initialised first.
  std::filesystem::path creds_ = write("user.creds", "-----BEGIN NATS USER JWT-----\n");
  std::filesystem::path ca_ = write("ca.pem", "-----BEGIN CERTIFICATE-----\n");

  // The text of a config file with `nats` as the body of its [translator.nats] table.
  static std::string text(std::string_view nats) {
    return fmt::format("[translator]\n{}[translator.nats]\n{}\n", kRequired, nats);
  }

  // The summary of the NATS table, or the last line of the error.
  static std::string outcome(std::string_view nats) {
    // Success and failure share one return type, so a table can expect either. Where a text causes
    // several errors, the last reason alone is returned, so a mistake that is reported earlier
    // would go unnoticed.
    const auto config = parse_config(text(nats));
    if (config) return nats_summary(*config);
    const std::string& message = config.error().message();
    return message.substr(message.rfind('\n') + 1);
  }

  static std::string with_server(std::string_view rest) {
    return fmt::format("servers = ['nats://127.0.0.1:4222']\n{}", rest);
  }
};

// Leaves out the servers, so a row puts its own in front. The age of 259200 seconds is three days,
// or `72h`, and the duplicate window is two minutes.
constexpr std::string_view kNatsDefaults =
    "stream=QUILLMERE prefix=quillmere create=true max_age=259200 max_bytes=- replicas=1 "
    "window=120 pending=10000 creds=- user=- password=- token=- ca=-";

TEST_F(NatsConfig, AcceptsTheTableWithDefaults) {
  const std::string defaults(kNatsDefaults);
  const std::string stream_255(255, 'S');
  // 127 bytes, a dot and 127 bytes make 255, the longest prefix: the limit counts the dots as well
  // as the tokens.
  const std::string prefix_255 = std::string(127, 'p') + "." + std::string(127, 'q');
  // Success at the edges. The duplicate window may equal the age, as `2m` and `120s` are both 120
  // seconds. It may be longer when the age is `0s`, which stands for no limit, so 30 days, 2592000
  // seconds, pass there. IPv6 addresses are in brackets to keep their colons apart from the one
  // before the port. The ways to log in have separate rows, since they exclude one another, but a
  // CA file can go with a credentials file.
  const struct {
    const char* name;
    std::string nats;
    std::string expected;
  } cases[] = {
      {"only the servers", "servers = ['nats://127.0.0.1:4222']",
       "servers=[nats://127.0.0.1:4222] " + defaults},
      {"every kind of host",
       "servers = ['nats://localhost:4222', 'tls://nats-1.example.com:1', "
       "'nats://[::1]:65535', 'tls://[2001:db8::7]:4443', 'nats://192.0.2.10:4222']",
       "servers=[nats://localhost:4222,tls://nats-1.example.com:1,nats://[::1]:65535,"
       "tls://[2001:db8::7]:4443,nats://192.0.2.10:4222] " +
           defaults},
      {"every key",
       fmt::format("servers = ['tls://h:1']\nstream = 'EVENTS_1'\nsubject_prefix = 'prod.eu'\n"
                   "create_stream = false\nmax_age = '7d'\nmax_bytes = 1073741824\nreplicas = 5\n"
                   "duplicate_window = '90s'\nmax_pending = 1\ncredentials_file = '{}'\n"
                   "tls_ca_file = '{}'",
                   creds_.native(), ca_.native()),
       "servers=[tls://h:1] stream=EVENTS_1 prefix=prod.eu create=false max_age=604800 "
       "max_bytes=1073741824 replicas=5 window=90 pending=1 creds=user.creds user=- password=- "
       "token=- ca=ca.pem"},
      {"user and password variables",
       with_server("user_env = 'NATS_USER'\npassword_env = '_nats_password2'"),
       "servers=[nats://127.0.0.1:4222] stream=QUILLMERE prefix=quillmere create=true "
       "max_age=259200 max_bytes=- replicas=1 window=120 pending=10000 creds=- user=NATS_USER "
       "password=_nats_password2 token=- ca=-"},
      {"token variable", with_server("token_env = 'NATS_TOKEN'"),
       "servers=[nats://127.0.0.1:4222] stream=QUILLMERE prefix=quillmere create=true "
       "max_age=259200 max_bytes=- replicas=1 window=120 pending=10000 creds=- user=- "
       "password=- token=NATS_TOKEN ca=-"},
      {"no age limit and a long window", with_server("max_age = '0s'\nduplicate_window = '30d'"),
       "servers=[nats://127.0.0.1:4222] stream=QUILLMERE prefix=quillmere create=true "
       "max_age=0 max_bytes=- replicas=1 window=2592000 pending=10000 creds=- user=- password=- "
       "token=- ca=-"},
      {"window equal to the age", with_server("max_age = '2m'\nduplicate_window = '120s'"),
       "servers=[nats://127.0.0.1:4222] stream=QUILLMERE prefix=quillmere create=true "
       "max_age=120 max_bytes=- replicas=1 window=120 pending=10000 creds=- user=- password=- "
       "token=- ca=-"},
      {"longest duration", with_server("max_age = '9223372036s'"),
       "servers=[nats://127.0.0.1:4222] stream=QUILLMERE prefix=quillmere create=true "
       "max_age=9223372036 max_bytes=- replicas=1 window=120 pending=10000 creds=- user=- "
       "password=- token=- ca=-"},
      {"longest stream name and prefix",
       with_server(fmt::format("stream = '{}'\nsubject_prefix = '{}'", stream_255, prefix_255)),
       fmt::format("servers=[nats://127.0.0.1:4222] stream={} prefix={} create=true "
                   "max_age=259200 max_bytes=- replicas=1 window=120 pending=10000 creds=- "
                   "user=- password=- token=- ca=-",
                   stream_255, prefix_255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.nats), c.expected);
  }
}

TEST_F(NatsConfig, ReadsEachDurationUnit) {
  // The units multiply by 1, 60, 3600 and 86400. A leading zero does not mean octal: `0042m` is 42
  // times 60, or 2520. `106751d` is 106751 times 86400, or 9223286400 seconds, just under the
  // limit of 9223372036; one more day would give 9223372800, which is refused.
  const struct {
    std::string value;
    long long seconds;
  } cases[] = {{"90s", 90},    {"1s", 1},       {"2m", 120},   {"72h", 259200},
               {"7d", 604800}, {"0042m", 2520}, {"1d", 86400}, {"106751d", 9223286400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Sets both keys to the same value because the window may not exceed the age. With `1s` for
    // the age alone, the default window of 120 seconds would be longer and the text would be
    // refused. `{0}` stands twice in the format string, so one argument fills both.
    const auto config = parse_config(
        text(with_server(fmt::format("max_age = '{0}'\nduplicate_window = '{0}'", c.value))));
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->translator.nats->max_age.count(), c.seconds);
    EXPECT_EQ(config->translator.nats->duplicate_window.count(), c.seconds);
  }
}

TEST_F(NatsConfig, RefusesValuesThatCannotWorkNamingTheKey) {
  // These endings are shared by many rows. They state the accepted form, so a message tells the
  // user what to write and not merely that the value is wrong.
  const std::string form = "; expected nats://host:port or tls://host:port";
  const std::string duration_form =
      " is not a duration; expected a whole number followed by s, m, h or d, as in \"72h\"";
  const std::string stream_form =
      " is not a stream name: 1 to 255 bytes without whitespace, control bytes, '.', '*', '>', "
      "'/' or '\\'";
  const std::string prefix_form =
      " is not a subject prefix: 1 to 255 bytes of dot-separated tokens, each non-empty and "
      "without whitespace, control bytes, '*' or '>'";
  // For errors that may quote the URL. Rows with a user or password in the URL do not use it,
  // because their message has to leave the URL out.
  const auto server = [&](std::string_view url, std::string_view problem) {
    return fmt::format("invalid value for translator.nats.servers: string \"{}\" {}{}", url,
                       problem, form);
  };
  // The message names the refused key and the `_env` key that takes its place: `token` leads to
  // `translator.nats.token_env`. The helper has no parameter for the value, as the message must
  // not contain it.
  const auto refused_secret = [](std::string_view key) {
    return fmt::format(
        "translator.nats.{0} is refused: credentials are not taken from the configuration file "
        "in the clear; put the value in an environment variable and set translator.nats.{0}_env "
        "to its name",
        key);
  };
  const struct {
    const char* name;
    std::string nats;
    std::string error;
  } cases[] = {
      // Servers.
      {"no servers", "stream = 'S'", "missing field `servers`"},
      {"empty list", "servers = []",
       "invalid value for translator.nats.servers: sequence is empty" + form},
      {"a string, not a list", "servers = 'nats://h:1'",
       "translator.nats.servers: \"nats://h:1\" is not a list of strings"},
      {"not a string", "servers = [4222]",
       "translator.nats.servers: 4222 in the list is not a string"},
      {"other scheme", "servers = ['http://h:1']",
       server("http://h:1", "has a scheme other than nats or tls")},
      {"no scheme", "servers = ['h:4222']",
       server("h:4222", "has a scheme other than nats or tls")},
      {"upper-case scheme", "servers = ['NATS://h:1']",
       server("NATS://h:1", "has a scheme other than nats or tls")},
      {"malformed, second of two", "servers = ['nats://h:1', 'nats//h:1']",
       server("nats//h:1", "has a scheme other than nats or tls")},
      {"no port", "servers = ['nats://h']", server("nats://h", "has no port")},
      {"empty port", "servers = ['nats://h:']", server("nats://h:", "has no port")},
      {"port zero", "servers = ['nats://h:0']", server("nats://h:0", "has a port outside 1-65535")},
      {"port 65536", "servers = ['nats://h:65536']",
       server("nats://h:65536", "has a port outside 1-65535")},
      {"port of 20 digits", "servers = ['nats://h:99999999999999999999']",
       server("nats://h:99999999999999999999", "has a port outside 1-65535")},
      {"signed port", "servers = ['nats://h:+1']", server("nats://h:+1", "has no port")},
      {"empty host", "servers = ['nats://:4222']", server("nats://:4222", "has an invalid host")},
      {"hyphen first", "servers = ['nats://-h:1']", server("nats://-h:1", "has an invalid host")},
      {"empty label", "servers = ['nats://a..b:1']",
       server("nats://a..b:1", "has an invalid host")},
      {"underscore", "servers = ['nats://a_b:1']", server("nats://a_b:1", "has an invalid host")},
      {"IPv4 out of range", "servers = ['nats://999.1.1.1:1']",
       server("nats://999.1.1.1:1", "has an invalid host")},
      {"IPv4 of three parts", "servers = ['nats://10.0.1:1']",
       server("nats://10.0.1:1", "has an invalid host")},
      {"IPv6 without brackets", "servers = ['nats://::1:4222']",
       server("nats://::1:4222", "has an invalid host")},
      {"invalid IPv6", "servers = ['nats://[::g]:1']",
       server("nats://[::g]:1", "has an invalid IPv6 address")},
      {"unclosed IPv6", "servers = ['nats://[::1:4222']",
       server("nats://[::1:4222", "has an unclosed IPv6 address")},
      {"IPv6 without port", "servers = ['nats://[::1]']", server("nats://[::1]", "has no port")},
      {"text after the IPv6 address", "servers = ['nats://[::1]x:1']",
       server("nats://[::1]x:1", "has no port")},
      {"IPv6 with a zone", "servers = ['nats://[fe80::1%eth0]:1']",
       server("nats://[fe80::1%eth0]:1", "has an invalid IPv6 address")},
      {"IPv4 in brackets", "servers = ['nats://[127.0.0.1]:1']",
       server("nats://[127.0.0.1]:1", "has an invalid IPv6 address")},
      {"IPv4 with a leading zero", "servers = ['nats://10.0.01.1:1']",
       server("nats://10.0.01.1:1", "has an invalid host")},
      {"credentials in the URL", "servers = ['nats://u:secret@h:1']",
       "invalid value for translator.nats.servers: a URL with a user or password in it; name the "
       "environment variables that hold them with user_env and password_env"},
      {"credentials in a URL of another scheme", "servers = ['http://:secret@h:1']",
       "invalid value for translator.nats.servers: a URL with a user or password in it; name the "
       "environment variables that hold them with user_env and password_env"},
      {"path", "servers = ['nats://h:1/']", server("nats://h:1/", "has a path, query or fragment")},
      {"query", "servers = ['nats://h:1?x']",
       server("nats://h:1?x", "has a path, query or fragment")},
      {"'@' only after the query", "servers = ['nats://h:1?x@y']",
       server("nats://h:1?x@y", "has a path, query or fragment")},
      // Stream and subjects.
      {"empty stream", with_server("stream = ''"),
       "invalid value for translator.nats.stream: string \"\"" + stream_form},
      {"stream with a dot", with_server("stream = 'A.B'"),
       "invalid value for translator.nats.stream: string \"A.B\"" + stream_form},
      {"stream with a space", with_server("stream = 'A B'"),
       "invalid value for translator.nats.stream: string \"A B\"" + stream_form},
      {"stream with a star", with_server("stream = 'A*'"),
       "invalid value for translator.nats.stream: string \"A*\"" + stream_form},
      {"stream with a greater-than", with_server("stream = 'A>'"),
       "invalid value for translator.nats.stream: string \"A>\"" + stream_form},
      {"stream with a slash", with_server("stream = 'A/B'"),
       "invalid value for translator.nats.stream: string \"A/B\"" + stream_form},
      {"stream with a backslash", with_server("stream = 'A\\B'"),
       "invalid value for translator.nats.stream: string \"A\\\\B\"" + stream_form},
      {"stream with a control byte", with_server("stream = \"A\\u0001B\""),
       "invalid value for translator.nats.stream: string \"A\x01"
       "B\"" +
           stream_form},
      {"stream of 256 bytes", with_server(fmt::format("stream = '{}'", std::string(256, 'S'))),
       fmt::format("invalid value for translator.nats.stream: string \"{}\"",
                   std::string(256, 'S')) +
           stream_form},
      {"empty prefix", with_server("subject_prefix = ''"),
       "invalid value for translator.nats.subject_prefix: string \"\"" + prefix_form},
      {"empty token", with_server("subject_prefix = 'a..b'"),
       "invalid value for translator.nats.subject_prefix: string \"a..b\"" + prefix_form},
      {"trailing dot", with_server("subject_prefix = 'a.'"),
       "invalid value for translator.nats.subject_prefix: string \"a.\"" + prefix_form},
      {"wildcard", with_server("subject_prefix = 'a.*'"),
       "invalid value for translator.nats.subject_prefix: string \"a.*\"" + prefix_form},
      {"full wildcard", with_server("subject_prefix = 'a.>'"),
       "invalid value for translator.nats.subject_prefix: string \"a.>\"" + prefix_form},
      {"tab in the prefix", with_server("subject_prefix = \"a\\tb\""),
       "invalid value for translator.nats.subject_prefix: string \"a\tb\"" + prefix_form},
      {"prefix of 256 bytes",
       with_server(fmt::format("subject_prefix = 'a.{}'", std::string(254, 'b'))),
       fmt::format("invalid value for translator.nats.subject_prefix: string \"a.{}\"",
                   std::string(254, 'b')) +
           prefix_form},
      // Durations.
      {"no unit", with_server("max_age = '72'"),
       "invalid value for translator.nats.max_age: string \"72\"" + duration_form},
      {"unknown unit", with_server("max_age = '5w'"),
       "invalid value for translator.nats.max_age: string \"5w\"" + duration_form},
      {"milliseconds", with_server("duplicate_window = '500ms'"),
       "invalid value for translator.nats.duplicate_window: string \"500ms\"" + duration_form},
      {"empty", with_server("max_age = ''"),
       "invalid value for translator.nats.max_age: string \"\"" + duration_form},
      {"unit alone", with_server("max_age = 'h'"),
       "invalid value for translator.nats.max_age: string \"h\"" + duration_form},
      {"negative", with_server("max_age = '-5s'"),
       "invalid value for translator.nats.max_age: string \"-5s\"" + duration_form},
      {"plus sign", with_server("max_age = '+5s'"),
       "invalid value for translator.nats.max_age: string \"+5s\"" + duration_form},
      {"fraction", with_server("max_age = '1.5h'"),
       "invalid value for translator.nats.max_age: string \"1.5h\"" + duration_form},
      {"space", with_server("max_age = '5 h'"),
       "invalid value for translator.nats.max_age: string \"5 h\"" + duration_form},
      {"upper-case unit", with_server("max_age = '5H'"),
       "invalid value for translator.nats.max_age: string \"5H\"" + duration_form},
      {"an integer", with_server("max_age = 90"),
       "translator.nats.max_age: 90 is not a duration, as in \"72h\""},
      {"one second too long", with_server("max_age = '9223372037s'"),
       "invalid value for translator.nats.max_age: string \"9223372037s\" is longer than "
       "9223372036 seconds"},
      {"days too long", with_server("max_age = '106752d'"),
       "invalid value for translator.nats.max_age: string \"106752d\" is longer than 9223372036 "
       "seconds"},
      {"beyond 64 bits", with_server("max_age = '99999999999999999999999s'"),
       "invalid value for translator.nats.max_age: string \"99999999999999999999999s\" is longer "
       "than 9223372036 seconds"},
      {"zero window", with_server("duplicate_window = '0m'"),
       "invalid value for translator.nats.duplicate_window: string \"0m\" is zero; expected at "
       "least 1 second"},
      {"window longer than the age", with_server("max_age = '3d'\nduplicate_window = '4d'"),
       "invalid value for translator.nats.duplicate_window: longer than translator.nats.max_age, "
       "which the server refuses"},
      {"age shorter than the default window", with_server("max_age = '1m'"),
       "invalid value for translator.nats.duplicate_window: longer than translator.nats.max_age, "
       "which the server refuses"},
      // Numbers.
      {"create_stream not a boolean", with_server("create_stream = 'yes'"),
       "translator.nats.create_stream: \"yes\" is not true or false"},
      {"zero max_bytes", with_server("max_bytes = 0"),
       "translator.nats.max_bytes: 0 is not a whole number of bytes of at least 1"},
      {"unlimited written as -1", with_server("max_bytes = -1"),
       "translator.nats.max_bytes: -1 is not a whole number of bytes of at least 1"},
      {"zero replicas", with_server("replicas = 0"),
       "translator.nats.replicas: 0 is not a whole number of copies between 1 and 5"},
      {"six replicas", with_server("replicas = 6"),
       "translator.nats.replicas: 6 is not a whole number of copies between 1 and 5"},
      {"zero max_pending", with_server("max_pending = 0"),
       "translator.nats.max_pending: 0 is not a whole number of messages of at least 1"},
      // Credentials.
      {"password in the clear", with_server("password = 's3cret'"), refused_secret("password")},
      {"token in the clear", with_server("token = 's3cret'"), refused_secret("token")},
      {"user in the clear", with_server("user = 'me'\npassword_env = 'P'"), refused_secret("user")},
      {"missing credentials file", with_server("credentials_file = '/nonexistent/user.creds'"),
       "invalid value for translator.nats.credentials_file: string \"/nonexistent/user.creds\" "
       "cannot be read: No such file or directory"},
      {"credentials file a directory",
       with_server(fmt::format("credentials_file = '{}'", dir_.native())),
       fmt::format("invalid value for translator.nats.credentials_file: string \"{}\" is not a "
                   "regular file",
                   dir_.native())},
      {"missing CA file", with_server("tls_ca_file = '/nonexistent/ca.pem'"),
       "invalid value for translator.nats.tls_ca_file: string \"/nonexistent/ca.pem\" cannot be "
       "read: No such file or directory"},
      {"user without password", with_server("user_env = 'U'"),
       "translator.nats.user_env is set without translator.nats.password_env; set both or "
       "neither"},
      {"password without user", with_server("password_env = 'P'"),
       "translator.nats.password_env is set without translator.nats.user_env; set both or "
       "neither"},
      {"file and token",
       with_server(fmt::format("credentials_file = '{}'\ntoken_env = 'T'", creds_.native())),
       "translator.nats: credentials_file, user_env with password_env, and token_env are "
       "alternatives; set at most one"},
      {"user and token", with_server("user_env = 'U'\npassword_env = 'P'\ntoken_env = 'T'"),
       "translator.nats: credentials_file, user_env with password_env, and token_env are "
       "alternatives; set at most one"},
      {"variable name with a hyphen", with_server("token_env = 'NATS-TOKEN'"),
       "invalid value for translator.nats.token_env: expected the name of an environment "
       "variable (letters, digits and '_', not starting with a digit), not its value"},
      {"variable name with a digit first", with_server("user_env = '1U'\npassword_env = 'P'"),
       "invalid value for translator.nats.user_env: expected the name of an environment "
       "variable (letters, digits and '_', not starting with a digit), not its value"},
      {"empty variable name", with_server("token_env = ''"),
       "invalid value for translator.nats.token_env: expected the name of an environment "
       "variable (letters, digits and '_', not starting with a digit), not its value"},
      {"variable name not a string", with_server("user_env = 'U'\npassword_env = 1234"),
       "invalid value for translator.nats.password_env: expected the name of an environment "
       "variable (letters, digits and '_', not starting with a digit), not its value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // If a text were accepted after all, `outcome` would return a summary, and the failed
    // comparison would show it.
    EXPECT_EQ(outcome(c.nats), c.error);
  }
}

TEST_F(NatsConfig, ReportsThePlaceOfTheOffendingValue) {
  const struct {
    const char* name;
    std::string text;
    std::string first_line;
  } cases[] = {
      {"second server", text("servers = ['nats://h:1',\n  'nats://h']"),
       "TOML parse error at line 7, column 3"},
      {"duration", text(with_server("stream = 'S'\nmax_age = '5w'")),
       "TOML parse error at line 8, column 11"},
      {"secret", text(with_server("password = 'x'")), "TOML parse error at line 7, column 12"},
      {"missing servers", text("stream = 'S'"), "TOML parse error at line 5, column 1"},
      {"not a table", fmt::format("[translator]\n{}nats = 1\n", kRequired),
       "TOML parse error at line 5, column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    ASSERT_FALSE(config);
    // Takes the first line alone, the place; the reasons are compared in the table of refused
    // values.
    EXPECT_EQ(config.error().message().substr(0, config.error().message().find('\n')),
              c.first_line);
  }
}

TEST_F(NatsConfig, QuotesNoSecretInItsErrors) {
  // The quoted line is cut right before the offending value, since quoting all of it would print
  // the secret. In the URL row the first server is still shown, and the text stops where the
  // second begins. The last row has a value that is no possible variable name, so it may well be
  // the password itself and is treated like one.
  const struct {
    const char* name;
    std::string nats;
    std::string quoted_line;
  } cases[] = {
      {"password", with_server("password = 'hunter2'"), "7 | password = "},
      {"token", with_server("token = \"hunter2\" # the token"), "7 | token = "},
      {"URL", "servers = ['nats://h:1', 'nats://me:hunter2@h:1']", "6 | servers = ['nats://h:1', "},
      {"secret where its variable's name belongs",
       with_server("user_env = 'U'\npassword_env = 'hunter2 !'"), "8 | password_env = "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(text(c.nats));
    ASSERT_FALSE(config);
    // Searches the whole message, because the quoted line and the reason could each repeat the
    // value.
    EXPECT_EQ(config.error().message().find("hunter2"), std::string::npos)
        << config.error().message();
    // The line breaks on both sides demand one exact line: `7 | token = ` must end there, so the
    // comment that follows the value in the text is cut off with it. This also shows that the
    // quote is shortened and not dropped.
    EXPECT_NE(config.error().message().find("\n" + c.quoted_line + "\n"), std::string::npos)
        << config.error().message();
  }
}

TEST_F(LoadConfig, ReadsAValidFile) {
  const auto config = load_config(write("ok.toml", "[translator]\n" + std::string(kRequired)));
  ASSERT_TRUE(config) << config.error().report();
  EXPECT_EQ(summary(*config), kDefaults);

  // The largest file taken: the schema, then a comment up to the last byte.
  std::string largest = "[translator]\n" + std::string(kRequired) + "#";
  // Brings the text to exactly 1048576 bytes. The limit is inclusive, and a file one byte larger
  // is refused in the test of errors. The comment runs to the end of the file without a final line
  // break.
  largest.resize(kMaxConfigBytes, 'x');
  const auto padded = load_config(write("largest.toml", largest));
  ASSERT_TRUE(padded) << padded.error().report();
  EXPECT_EQ(summary(*padded), kDefaults);
}

// `part` `n` times, joined by `separator`.
std::string repeated(std::string_view part, std::size_t n, std::string_view separator = "") {
  // The separator goes before each part but the first, so n parts have n - 1 separators: three
  // times `k` with a dot gives `k.k.k`. With n = 0 the result is empty.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += part;
  }
  return out;
}

// A key of `n` components: "k.k.k".
std::string dotted(std::size_t n) { return repeated("k", n, "."); }

// Texts whose deepest value lies at `depth`: dotted keys, headers, arrays and inline tables, alone
// and together.
std::vector<std::pair<std::string, std::string>> nested_texts(std::size_t depth) {
  const std::string schema = "[translator]\n" + std::string(kRequired);
  // The subtractions pay for levels already used: `[[...]]` adds one for its list, `[x.y]` two,
  // and `x` one before its arrays or inline tables. In the last text a depth of 64 is 20 + 20 + 23
  // arrays + 1 for `{ z = 1 }`. The counts are unsigned, so a depth below 41 would wrap around;
  // callers pass the limit or one more. The order of the texts must match `places` in the test of
  // refusals.
  return {
      {"dotted key", dotted(depth) + " = 1\n" + schema},
      {"table header", schema + "[" + dotted(depth) + "]\n"},
      {"array of tables", schema + "[[" + dotted(depth - 1) + "]]\n"},
      {"key under a header", schema + "[x.y]\n" + dotted(depth - 2) + " = 1\n"},
      {"arrays",
       "x = " + repeated("[", depth - 1) + "1" + repeated("]", depth - 1) + "\n" + schema},
      {"inline tables",
       "x = " + repeated("{ k = ", depth - 1) + "1" + repeated(" }", depth - 1) + "\n" + schema},
      // 20 + 20 + arrays + an inline table with one key.
      {"everything together", schema + "[" + dotted(20) + "]\n" + dotted(20) + " = " +
                                  repeated("[", depth - 41) + "{ z = 1 }" +
                                  repeated("]", depth - 41) + "\n"},
  };
}

TEST(ParseConfig, TakesNestingUpTo64Levels) {
  // The limit itself is still allowed. The keys in these texts belong to no schema, which does not
  // matter here, because unknown keys are listed and not refused.
  for (const auto& [name, text] : nested_texts(kMaxConfigNesting)) {
    SCOPED_TRACE(name);
    const auto config = parse_config(text);
    EXPECT_TRUE(config) << config.error().message();
  }
}

TEST(ParseConfig, RefusesNestingDeeperThan64LevelsNamingItsPlace) {
  // One place per text, in the order of `nested_texts`. Keys and headers are blamed at their
  // start. In the array text `x = ` takes four columns and 64 brackets follow, so the value that
  // is too deep is at column 69. With inline tables, 63 openings of six characters end at column
  // 382, the next brace is at 383 and its key at 385. In the last text, a key of 39 characters, `
  // = ` and 24 brackets end at column 66, which puts `z` at 69.
  const std::string places[] = {
      "line 1, column 1",  "line 5, column 1",   "line 5, column 1",  "line 6, column 1",
      "line 1, column 69", "line 1, column 385", "line 6, column 69",
  };
  const auto texts = nested_texts(kMaxConfigNesting + 1);
  // Guards the indexing of `places`: a text added to `nested_texts` without a place of its own
  // stops the test here.
  ASSERT_EQ(texts.size(), std::size(places));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].first);
    const auto config = parse_config(texts[i].second);
    ASSERT_FALSE(config);
    const std::string& message = config.error().message();
    EXPECT_EQ(message.substr(0, message.find('\n')), "TOML parse error at " + places[i]);
    EXPECT_EQ(message.substr(message.rfind('\n') + 1),
              "nested deeper than 64 levels (dotted keys, table headers, arrays and inline tables "
              "together)");
  }

  // Deep enough to exhaust the TOML reader's stack, which it must never see.
  const auto deepest =
      parse_config("[translator]\n" + std::string(kRequired) + "[" + dotted(50000) + "]\nx = 1\n");
  // The header's key has 99999 characters, far below the size limit, so it is the nesting that
  // gets it refused. The depth has to be found in the plain text, before the reader starts.
  ASSERT_FALSE(deepest);
  EXPECT_TRUE(deepest.error().message().starts_with("TOML parse error at line 5, column 1\n"));

  // The loop above looks at the first and last lines of a message; this compares one in full. The
  // nesting error has the same layout as the others, and the long line, with 129 characters of
  // key, is quoted uncut.
  const auto layout = parse_config(dotted(65) + " = 1\n");
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().message(),
            "TOML parse error at line 1, column 1\n  |\n1 | " + dotted(65) +
                " = 1\n  | ^\nnested deeper than 64 levels (dotted keys, table headers, arrays and "
                "inline tables together)");
}

TEST(ParseConfig, CountsNoDotOrBracketInStringsOrComments) {
  const std::string schema = "[translator]\n" + std::string(kRequired);
  // If counted, 100 dots or 200 opening brackets would be far over the limit of 64, so a single
  // string or comment read wrongly is enough to fail its row.
  const std::string dots = repeated(".", 100);
  const std::string brackets = repeated("[{", 100);
  // The rows test where strings and comments end. In a basic string an escaped quote does not
  // close it, but a quote after an escaped backslash does. In a literal string the backslash means
  // nothing, so the quote after it is the end. Multi-line strings may have up to two quotes right
  // before the closing three, hence the runs of five. The closing brackets in `# ]]]` must not
  // lower the count either. Keys after the strings expose a scan that runs past the end.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"quoted keys", "\"" + dots + "\" = 1\n'" + dots + "x' = 2\nx.\"a.b\".'c.d' = 3\n"},
      {"basic string with escaped quotes and backslashes",
       R"(s = "\")" + brackets + R"(\\")" + "\nt = 1\n"},
      {"literal string ending in a backslash", "s = '" + brackets + "\\'\nt = 1\n"},
      {"multi-line basic string", R"(s = """)"
                                  "\n" +
                                      brackets + "\n" + R"(\""")" + dots + "\n" + R"(""""")" +
                                      "\nt = [1]\n"},
      {"multi-line literal string", "s = '''\n" + brackets + "\n''" + dots + "'''''\nt = 1\n"},
      {"comments", "# " + brackets + dots + "\nx = [ # " + brackets + "\n  1, # ]]]\n]\n"},
      {"header with quoted parts and a comment",
       "[\"" + dots + "\".'[[' ] # " + brackets + "\nt = 1\n"},
      {"strings in arrays and inline tables", "x = [\"" + brackets + "\", '" + brackets +
                                                  "', { \"" + dots + "\" = '" + brackets +
                                                  "' }]\n"},
      {"dates and floats", "d = 1979-05-27 07:32:00.999999Z\nf = [3.14, 1e5, -0.5]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // After the schema, in a table of its own, followed by a key 63 levels under a table: 64 in
    // all, so the case must add nothing to the count.
    const auto config =
        parse_config(schema + "[extra]\n" + c.text + "[last]\n" + dotted(63) + " = 1\n");
    EXPECT_TRUE(config) << config.error().message();
  }
}

TEST(ParseConfig, RefusesCharactersTheReaderMishandlesWhereItLooksAtThem) {
  const std::string schema = "[translator]\n" + std::string(kRequired);
  const struct {
    const char* name;
    std::string text;
    std::string error;  // the place and the last line of the error, or "ok"
  } cases[] = {
      // Where the reader asks whether a character is white space.
      {"in a bare key", "Pas\uFEFCsword = 1\n",
       "line 5, column 4: U+FEFC cannot stand here: the TOML reader mishandles it"},
      {"as a bare key", "\u00E9 = 1\n",
       "line 5, column 1: U+00E9 cannot stand here: the TOML reader mishandles it"},
      {"after a value", "a = 1 \uFEFD\n",
       "line 5, column 7: U+FEFD cannot stand here: the TOML reader mishandles it"},
      {"escaped in a multi-line string", "s = \"\"\"x\\\u3001\"\"\"\n",
       "line 5, column 10: U+3001 cannot stand here: the TOML reader mishandles it"},
      {"first after a line-ending backslash", "s = \"\"\"a\\\n   \u00E9\"\"\"\n",
       "line 6, column 4: U+00E9 cannot stand here: the TOML reader mishandles it"},
      {"after white space the reader knows and the screen must skip too",
       "s = \"\"\"a\\\n   \uFEFF\n   \uFEFD \"\"\"\n",
       "line 7, column 4: U+FEFD cannot stand here: the TOML reader mishandles it"},
      // Where it does not, they are as welcome as any other character.
      {"in comments and strings",
       "# caf\u00E9 \uFEFC\ns = \"caf\u00E9 \uFEFC\"\nt = '''\u00E9\n\u2C5E'''\n"
       "u = \"\"\"\u00E9\\u00e9\n\u00E9\\\n   x\u00E9\"\"\"\n\"cl\u00E9\" = 1\nv = '\uFEFF'\n",
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(schema + c.text);
    // `ok` cannot be mistaken for an expected error, as those begin with a place. A result that
    // parsed has no error to inspect, so the row ends here.
    if (c.error == "ok") {
      EXPECT_TRUE(config) << config.error().message();
      continue;
    }
    ASSERT_FALSE(config);
    const std::string& message = config.error().message();
    // Joins the first and the last line of the message, place and reason, and leaves out the
    // quoted line between them.
    EXPECT_EQ(
        message.substr(0, message.find('\n')) + ": " + message.substr(message.rfind('\n') + 1),
        "TOML parse error at " + c.error);
  }
}

TEST(ParseConfig, RefusesATextLargerThanTheFileBound) {
  // `parse_config` applies the limit itself, so text that does not come through `load_config` is
  // bounded too. The fault lies in the text as a whole, so the message has no line, column or
  // quoted part.
  const auto config = parse_config(std::string(kMaxConfigBytes + 1, '#'));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "larger than 1048576 bytes, the most a configuration file may hold");
}

TEST(ParseConfig, RefusesPathsWithANulByte) {
  // The NATS rows also need the required keys and a server, so that the path is the one fault in
  // the text.
  const std::string nats = std::string(kRequired) + "[translator.nats]\nservers = ['nats://h:1']\n";
  const struct {
    const char* key;
    std::string text;
  } cases[] = {
      {"translator.cursor_path",
       R"(upstream_url = 'u'
cursor_path = "cursor\u0000.old"
ipc_socket_path = 's'
)"},
      {"translator.ipc_socket_path",
       R"(upstream_url = 'u'
cursor_path = 'c'
ipc_socket_path = "s\u0000"
)"},
      {"translator.nats.credentials_file", nats + R"(credentials_file = "/etc/\u0000x")"},
      {"translator.nats.tls_ca_file", nats + R"(tls_ca_file = "/etc/\u0000x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto config = parse_config("[translator]\n" + c.text);
    ASSERT_FALSE(config);
    const std::string& message = config.error().message();
    EXPECT_EQ(message.substr(message.rfind('\n') + 1),
              fmt::format("invalid value for {}: the path holds a NUL byte (\\u0000), which no "
                          "file name can",
                          c.key));
    // The message describes the byte but must not contain it, since code that takes the text as a
    // C string would cut it off there.
    EXPECT_EQ(message.find('\0'), std::string::npos);
  }
}

// A load that waits until the test lets it go, and counts how often it ran.
class HeldLoad {
 public:
  // Takes a number on entry and waits until that many releases have been given, so loads are let
  // go in the order they started. A release given early is not lost: the count stays, and the load
  // it belongs to passes without waiting.
  Result<Config> operator()() {
    std::unique_lock lock(mutex_);
    const int mine = ++started_;
    // Wakes `wait_started`. One condition variable serves both directions, loads waiting for a
    // release and the test waiting for a start, so all waiters are woken and each checks its own
    // condition.
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= mine; });
    return parse_config("[translator]\n" + std::string(kRequired));
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Counts up by one, so each call lets one load go. Called twice in a row, it also covers a
    // load that has not started yet.
    ++released_;
    changed_.notify_all();
  }
  // Starts are counted, so a call made after the n-th load has begun returns at once. There is no
  // time limit: if the load never starts, the test hangs here.
  void wait_started(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
};

// What a reloader applied: "ok", or the error's text.
class Applied {
 public:
  // The lock is needed because results can arrive on a thread other than the test's. Keeping text
  // instead of the `Config` lets a test compare all results as one list.
  void operator()(const Result<Config>& config) {
    std::lock_guard lock(mutex_);
    seen_.push_back(config ? "ok" : config.error().message());
    changed_.notify_all();
  }
  // Returns a copy of everything seen, not just the first n. A surplus result that has already
  // arrived thus makes the caller's comparison fail.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return seen_.size() >= n; });
    return seen_;
  }
  // Looks without waiting, for the case where nothing more should arrive.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

TEST(ConfigReloader, FoldsRequestsDuringAReloadIntoOneMore) {
  // This object and `applied` are declared before the reloader, so they are destroyed after it,
  // and the references in its callbacks stay valid for as long as it exists.
  HeldLoad load;
  Applied applied;
  // The third argument is how long a load may run before a new request reports it as stuck. An
  // hour is far longer than the test takes, so no such report gets mixed in with the two results.
  ConfigReloader reloader([&] { return load(); }, [&](const Result<Config>& c) { applied(c); },
                          std::chrono::hours(1));
  reloader.request();
  // Waits until the first load has really begun. Requests made before that could be answered by
  // it, and then no second load would be due.
  load.wait_started(1);
  // Asking never waits for the load in progress.
  for (int i = 0; i < 5; ++i) reloader.request();
  // Five requests are pending now. Ending the first load lets the one that answers all of them
  // begin; it must be a new load, since a file may change after it was read.
  load.release();
  load.wait_started(2);
  load.release();
  EXPECT_EQ(applied.wait_for(2), (std::vector<std::string>{"ok", "ok"}));
  // Two and not six: one load for the first request and one for the five that came during it.
  EXPECT_EQ(load.started(), 2);
}

TEST(ConfigReloader, SaysAtOnceWhenALoadIsStuckAndIsDestroyedWithoutWaitingForIt) {
  // The callbacks hold copies of these shared pointers because the load goes on after the reloader
  // is destroyed. With references to locals, a load still running when the test returns would use
  // objects that are gone.
  const auto load = std::make_shared<HeldLoad>();
  const auto applied = std::make_shared<Applied>();
  {
    ConfigReloader reloader([load] { return (*load)(); },
                            [applied](const Result<Config>& c) { (*applied)(c); },
                            std::chrono::milliseconds(50));
    reloader.request();
    load->wait_started(1);
    // 100 ms is twice the limit of 50 ms given above, so the load counts as stuck by the time of
    // the next request. That request brings the complaint through the same callback as a result,
    // without the load having to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reloader.request();
    // The load is still held, so the one entry can only be the complaint and not a finished
    // reload.
    const auto seen = applied->wait_for(1);
    ASSERT_EQ(seen.size(), 1u);
    // Compares the start only, because the elapsed time comes next and varies from run to run.
    EXPECT_TRUE(seen[0].starts_with("the previous reload has been reading the file for "))
        << seen[0];
  }
  // The reloader is gone with its load still held; letting the load end applies nothing, and
  // the request that waited for it is dropped.
  load->release();
  // The first release frees the held load. This one is for a load that must not start: if the
  // dropped request ran after all, it would get through and show in the counts below.
  load->release();
  // Nothing signals that an event did not happen, so the test gives a late result 200 ms to arrive
  // before it counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(applied->seen().size(), 1u);
  // The second request was accepted while the load was stuck, yet it must not have led to another
  // load once the reloader was gone.
  EXPECT_EQ(load->started(), 1);
}

}  // namespace
}  // namespace quillmere
