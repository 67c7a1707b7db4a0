/*
 * Follows a log line from the filter that admits it, through formatting and rate limiting, to the
 * bytes that reach standard output. The filter, format and rate tests work on local objects, but
 * the later ones install a process-wide logger and swap file descriptor 1, so their place in the
 * file matters. The writer-thread tests stall the output with a small pipe that nobody reads, then
 * weigh the lines that came out against the count of dropped ones. That drop count lasts for the
 * whole process, so tests compare differences.
 */
#include "ops/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "config/config.hpp"

namespace quillmere::log {
namespace {

constexpr std::string_view kMain = "quillmere_translator";
// This target and the next begin with kMain, so a directive for kMain covers them too unless a
// longer one matches.
constexpr std::string_view kUpstream = "quillmere_translator::upstream";
constexpr std::string_view kIpc = "quillmere_translator::ipc_server";

// With `quillmere_translator=error` and `quillmere_translator::upstream=trace`, kUpstream matches
// both and the longer decides, in whichever order they are written; kIpc matches just the shorter,
// so Info is refused. Order counts between directives for the same target, as `error,info` shows.
// Where nothing matches, the line is refused.
TEST(Filter, LongestMatchingTargetDecides) {
  const struct {
    const char* directives;
    Level level;
    std::string_view target;
    bool passes;
  } cases[] = {
      {"info", Level::Info, kMain, true},
      {"info", Level::Debug, kMain, false},
      {"info", Level::Error, "anything", true},
      {"WARN", Level::Warn, kMain, true},
      {"warn", Level::Info, kMain, false},
      {"off", Level::Error, kMain, false},
      {"trace", Level::Trace, kUpstream, true},
      {"", Level::Error, kMain, false},
      {"info,quillmere_translator::upstream=debug", Level::Debug, kUpstream, true},
      {"info,quillmere_translator::upstream=debug", Level::Debug, kIpc, false},
      {"info,quillmere_translator::upstream=debug", Level::Debug, kMain, false},
      {"info,quillmere_translator::upstream=debug", Level::Info, kIpc, true},
      {"quillmere_translator=error,quillmere_translator::upstream=trace", Level::Info, kIpc, false},
      {"quillmere_translator=error,quillmere_translator::upstream=trace", Level::Trace, kUpstream,
       true},
      {"quillmere_translator::upstream=trace,quillmere_translator=error", Level::Trace, kUpstream,
       true},
      {"quillmere_translator=debug", Level::Debug, "other", false},  // no level-only directive
      {"quillmere_translator=debug", Level::Debug, "quillmere_translatorx", true},  // plain prefix
      {"debug,quillmere_translator=off", Level::Error, kUpstream, false},
      {"quillmere_translator", Level::Trace, kIpc, true},  // a bare target allows every level
      {"error,info", Level::Info, kMain, true},            // the later one wins
      {" info , quillmere_translator::ipc_server = warn ", Level::Info, kIpc, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    // Several rows share their directives, so the target is needed to tell them apart in a
    // failure.
    SCOPED_TRACE(c.target);
    const auto filter = Filter::parse(c.directives);
    // Has to end the test on failure, since the next line reads the parsed filter.
    ASSERT_TRUE(filter) << filter.error();
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes);
  }
}

TEST(Filter, StrictParsingRejectsTheFirstBadDirective) {
  const struct {
    const char* directives;
    // Empty when the directives are expected to parse.
    std::string error;
  } cases[] = {
      {"info,loud", ""},  // a bare target is valid; listed so a change of that rule shows up here
      {"info,x=loud",
       "invalid level `loud`, expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
       "\"trace\""},
      {"=info", "invalid filter directive"},
      {"x[span]=info", "invalid filter directive"},
      {"x{f=1}", "invalid filter directive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    const auto filter = Filter::parse(c.directives);
    // A parsed filter has no error to read, so success is shown as an empty string.
    EXPECT_EQ(filter ? "" : filter.error(), c.error);
  }
}

// Bad items are listed with their reasons in the order met, and the good ones stay in force. The
// empty item between the two commas is skipped without being listed.
TEST(Filter, LenientParsingSkipsBadItems) {
  std::vector<std::pair<std::string, std::string>> ignored;
  const Filter filter =
      Filter::parse_lenient("warn,,x=loud,quillmere_translator=debug,[y]", &ignored);
  EXPECT_TRUE(filter.enabled(Level::Debug, kMain));
  // Shows that `warn` survived: it governs targets without a directive of their own.
  EXPECT_FALSE(filter.enabled(Level::Info, "other"));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"x=loud",
       "invalid level `loud`, expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
       "\"trace\""},
      {"[y]", "invalid filter directive"},
  };
  EXPECT_EQ(ignored, expected);
}

// In text, a str field is quoted and escaped while a display field is written as it is; in JSON
// both become escaped strings. The message goes first among the JSON fields.
TEST(FormatLine, WritesTextAndJsonLines) {
  constexpr std::int64_t kTime = 1735787045678901;  // 2025-01-02T03:04:05.678901Z
  const struct {
    const char* name;
    // An empty style means plain text without colour.
    Style style;
    Level level;
    std::string line;
  } cases[] = {
      {"text",
       {},
       Level::Info,
       "2025-01-02T03:04:05.678901Z  INFO quillmere_translator: task exited with error "
       "task=\"me\\\"t\\nr\\\\ics\" err=bind failed: in use n=-3 u=7 ok=true\n"},
      {"text, wider level",
       {},
       Level::Error,
       "2025-01-02T03:04:05.678901Z ERROR quillmere_translator: task exited with error "
       "task=\"me\\\"t\\nr\\\\ics\" err=bind failed: in use n=-3 u=7 ok=true\n"},
      {"coloured text",
       {.colour = true},
       Level::Warn,
       "\x1b[2m2025-01-02T03:04:05.678901Z\x1b[0m \x1b[33m WARN\x1b[0m "
       "\x1b[2mquillmere_translator:\x1b[0m task exited with error "
       "\x1b[3mtask\x1b[0m\x1b[2m=\x1b[0m\"me\\\"t\\nr\\\\ics\" "
       "\x1b[3merr\x1b[0m\x1b[2m=\x1b[0mbind failed: in use "
       "\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m-3 \x1b[3mu\x1b[0m\x1b[2m=\x1b[0m7 "
       "\x1b[3mok\x1b[0m\x1b[2m=\x1b[0mtrue\n"},
      {"json ignores colour",
       {.json = true, .colour = true},
       Level::Debug,
       R"({"timestamp":"2025-01-02T03:04:05.678901Z","level":"DEBUG","fields":{"message":)"
       R"("task exited with error","task":"me\"t\nr\\ics","err":"bind failed: in use",)"
       R"("n":-3,"u":7,"ok":true},"target":"quillmere_translator"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    // The same event goes into each row, so the lines differ by style and level alone.
    format_line(line, c.style, kTime, c.level, kMain, "task exited with error",
                {str("task", "me\"t\nr\\ics"), display("err", "bind failed: in use"), i64("n", -3),
                 u64("u", 7), boolean("ok", true)});
    EXPECT_EQ(line, c.line);
  }
}

// Levels are padded on the left to five characters and microseconds to six digits with zeros. 29
// February 2000 exists because a century year divisible by 400 is a leap year.
TEST(FormatLine, PadsLevelsAndTimestamps) {
  const struct {
    Level level;
    std::int64_t time_us;
    std::string line;
  } cases[] = {
      {Level::Trace, 0, "1970-01-01T00:00:00.000000Z TRACE t: m\n"},
      {Level::Debug, 1, "1970-01-01T00:00:00.000001Z DEBUG t: m\n"},
      {Level::Info, 951782400999999, "2000-02-29T00:00:00.999999Z  INFO t: m\n"},
      {Level::Warn, 4102444799000000, "2099-12-31T23:59:59.000000Z  WARN t: m\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    format_line(line, {}, c.time_us, c.level, "t", "m", {});
    EXPECT_EQ(line, c.line);
  }
}

TEST(RateLimit, LetsABurstThroughThenOneAnIntervalAndCountsTheRest) {
  using std::chrono::milliseconds;
  // Made-up times, passed in explicitly, keep the outcome independent of how fast the test runs.
  const auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  // (milliseconds after the start, what admit() answers: the count of lines held back before
  // this one, or -1 for held back itself), for a burst of 3 and an interval of 1 s.
  const struct {
    const char* name;
    int at_ms;
    int answer;
  } steps[] = {
      {"first", 0, 0},
      {"second, at once", 0, 0},
      {"third, at once", 1, 0},
      {"fourth: over the burst", 2, -1},
      {"fifth", 500, -1},
      {"an interval after the first three", 1000, 2},
      {"right after", 1001, -1},
      {"one more interval", 2000, 1},
      {"a long quiet spell refills the burst", 10000, 0},
      {"two", 10000, 0},
      {"three", 10000, 0},
      {"four", 10000, -1},
  };
  // At 1000 ms one more line is earned, and it answers 2 for those held back at 2 and 500 ms. The
  // count then starts afresh, so the line at 2000 ms reports just the one from 1001. By 10000 ms
  // eight intervals have passed, yet three lines get through: unused allowance stops growing at
  // the burst.
  RateLimit limit(3, std::chrono::seconds(1));
  // The steps share one limiter, so moving or removing a step changes the answers after it.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto admitted = limit.admit(start + milliseconds(step.at_ms));
    // An admitted line with nothing held back answers 0, which has to stay distinct from a
    // refusal.
    EXPECT_EQ(admitted ? static_cast<int>(*admitted) : -1, step.answer);
  }
}

TEST(RateLimit, AFloodFromManyThreadsLetsTheBurstThroughAndCountsEveryLine) {
  // An interval of an hour means no further line is earned while the threads run, so the number
  // passed is exactly the burst.
  RateLimit limit(RateLimit::kBurst, std::chrono::hours(1));
  std::atomic<std::uint64_t> passed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        if (limit.admit(std::chrono::steady_clock::now())) ++passed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(passed.load(), RateLimit::kBurst);
  // The next line that goes out reports every line held back.
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(2);
  // Two hours exceed the interval, so this line is admitted. The threads made 4 * 10000 = 40000
  // calls, and all but the burst were held back.
  EXPECT_EQ(limit.admit(later), 40000 - RateLimit::kBurst);
}

// Holds only while nothing has installed the logger. gtest runs tests in the order they are
// defined unless told to shuffle, so this one has to stay ahead of those that do.
TEST(Logger, NothingPassesBeforeInstallation) { EXPECT_FALSE(enabled(Level::Error, kMain)); }

// Installs the process-wide logger, so it and the tests below stay the last of this file.
TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  // The process id keeps test runs at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("log-test-" + std::to_string(::getpid()) + ".jsonl");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // Keeps the real standard output reachable so that it can be put back after the threads are
  // done.
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  ::setenv("QUILLMERE_LOG", "quillmere_translator=info", 1);
  // The configured level is `off`, yet the Info lines are expected below: the environment variable
  // set above takes precedence.
  init_logging(Logging{.level = "off", .format = "json"});

  constexpr int kThreads = 4, kEvents = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // One letter per thread, so a line mixed from two threads would show more than one letter.
      const std::string payload(300, static_cast<char>('a' + t));
      for (int i = 0; i < kEvents; ++i) {
        QM_LOG(Level::Info, kMain, "event", str("payload", payload), i64("i", i));
        // Refused by the `info` filter; if it got through, the line count at the end would be too
        // high.
        QM_LOG(Level::Debug, kMain, "filtered out", str("payload", payload));
      }
    });
  }
  // All writers have to be done before descriptor 1 is switched back, or late lines would miss the
  // file.
  for (auto& thread : threads) thread.join();
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(file);

  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const std::size_t at = line.find(R"("payload":")");
    ASSERT_NE(at, std::string::npos) << line;
    // The searched text `"payload":"` is 11 characters long, so the value starts that far after
    // the match.
    const std::string payload = line.substr(at + 11, 300);
    ASSERT_EQ(payload, std::string(300, payload[0])) << line;
    // Catches lines that were cut off or had another one run into their end.
    ASSERT_TRUE(line.ends_with(R"(},"target":"quillmere_translator"})")) << line;
  }
  EXPECT_EQ(lines, kThreads * kEvents);
  std::filesystem::remove(path);
}

using namespace std::chrono_literals;

// Standard output is a pipe of one page for as long as this lives; nobody reads it until
// `start_reading`, and `finish` returns all that was written to it.
class PipedStdout {
 public:
  PipedStdout() {
    int fds[2];
    // An EXPECT because gtest's ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = fds[0];
    write_end_ = fds[1];
    ::fcntl(write_end_, F_SETPIPE_SZ, 4096);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(write_end_, STDOUT_FILENO);
  }
  PipedStdout(const PipedStdout&) = delete;
  PipedStdout& operator=(const PipedStdout&) = delete;
  // A test that leaves early through an ASSERT still gets standard output back, and the reader is
  // joined; destroying a running std::thread would end the process.
  ~PipedStdout() { finish(); }

  void start_reading() {
    reader_ = std::thread([this] {
      char chunk[65536];
      // Reading ends when read() returns 0, which happens once no descriptor for the write end is
      // left open.
      for (ssize_t n; (n = ::read(read_end_, chunk, sizeof chunk)) > 0;) {
        text_.append(chunk, static_cast<std::size_t>(n));
      }
    });
  }

  // Puts standard output back and reads to the end of the pipe.
  std::string finish() {
    // A negative saved_ marks that finish() has already run, so the destructor can call it again
    // after a test has.
    if (saved_ < 0) return text_;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(write_end_);
    saved_ = -1;
    // Without an earlier start_reading(), whatever sits in the pipe is collected now.
    if (!reader_.joinable()) start_reading();
    // Both copies of the write end, descriptor 1 and write_end_, had to go before this, or the
    // reader would wait for more and the join would hang. Once joined, text_ can be read without a
    // lock.
    reader_.join();
    ::close(read_end_);
    return text_;
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The number after `"name":` in a JSON line, or -1.
std::int64_t number_field(const std::string& line, std::string_view name) {
  // The quotes and colon are part of the search, so `i` does not match the end of a longer name.
  const std::string key = "\"" + std::string(name) + "\":";
  const std::size_t at = line.find(key);
  // stoll stops at the first character that is no digit: `"i":42}` gives 42.
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size()));
}

// Called by the writer tests themselves, so they also work when run without the earlier ones.
void install_json_logger() {
  ::setenv("QUILLMERE_LOG", "quillmere_translator=info", 1);
  init_logging(Logging{.level = "off", .format = "json"});
}

TEST(WriterThread, EveryLineIsWrittenOrCountedAsDroppedWhileTheOutputStalls) {
  install_json_logger();
  PipedStdout out;
  QM_LOG(Level::Info, kMain, "before the writer");
  // Earlier tests may have left the counter above zero, so the checks use the growth from here.
  const std::uint64_t dropped_before = dropped_lines();
  const std::string payload(1000, 'p');
  // The payload alone takes 1000 bytes, so the rest of each line only adds to the excess.
  constexpr int kLines = 2 * kQueueBytes / 1000;  // twice what the queue holds
  {
    WriterThread writer(10s);
    // Nobody reads: the pipe fills, then the queue, and every call still comes back.
    for (int i = 0; i < kLines; ++i) {
      QM_LOG(Level::Info, kMain, "event", str("payload", payload), i64("i", i));
    }
    EXPECT_GT(dropped_lines() - dropped_before, 0u);
    // Reading has to begin before stop(), which needs the output to move in order to empty the
    // queue in time.
    out.start_reading();
    EXPECT_TRUE(writer.stop(std::chrono::steady_clock::now() + 30s));
  }
  QM_LOG(Level::Info, kMain, "after the writer");
  const std::vector<std::string> lines = lines_of(out.finish());

  // The two framing lines and at least one more; front() and back() also need a list that is not
  // empty.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines.front().find(R"("message":"before the writer")"), std::string::npos);
  EXPECT_NE(lines.back().find(R"("message":"after the writer")"), std::string::npos);
  std::int64_t written = 0, reported = 0, last = -1;
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.ends_with(R"(},"target":"quillmere_translator"})")) << line;
    if (line.find(R"("message":"event")") != std::string::npos) {
      const std::int64_t i = number_field(line, "i");
      // Dropped lines leave gaps, so the numbers need to rise but not be consecutive. Starting
      // from -1 admits 0 and fails a line that lacks the field.
      EXPECT_GT(i, last) << "out of order";
      last = i;
      ++written;
    } else if (line.find(R"("level":"WARN","fields":{"message":"log lines dropped","dropped":)") !=
               std::string::npos) {
      // Drops may be reported in several lines, so their counts are added up.
      reported += number_field(line, "dropped");
    }
  }
  // Nothing may vanish silently: each event was either written or included in a reported drop.
  EXPECT_EQ(written + reported, kLines);
  EXPECT_EQ(static_cast<std::uint64_t>(reported), dropped_lines() - dropped_before);
}

TEST(WriterThread, AStopGivesUpOnAStuckOutputAndLaterLinesDoNotWait) {
  install_json_logger();
  PipedStdout out;
  const std::string payload(1000, 'p');
  // Over 100000 bytes against a pipe of one page, yet few enough for the queue, since the end of
  // the test expects all of them.
  constexpr int kLines = 100;  // far more than the pipe holds
  {
    WriterThread writer(10s);
    for (int i = 0; i < kLines; ++i) {
      QM_LOG(Level::Info, kMain, "event", str("payload", payload), i64("i", i));
    }
    // False means the deadline passed with lines still unwritten, which is certain while nobody
    // reads.
    EXPECT_FALSE(writer.stop(std::chrono::steady_clock::now() + 200ms));
    const std::uint64_t dropped_before = dropped_lines();
    QM_LOG(Level::Info, kMain, "after giving up");  // written directly, it would block for ever
    EXPECT_EQ(dropped_lines() - dropped_before, 1u);
    // Begun before the writer goes out of scope, so that the output can move again.
    out.start_reading();
  }
  // The writer left behind finishes once the output moves; a new one waits for it to.
  {
    WriterThread next(10s);
    QM_LOG(Level::Info, kMain, "next writer");
    EXPECT_TRUE(next.stop(std::chrono::steady_clock::now() + 30s));
  }
  const std::vector<std::string> lines = lines_of(out.finish());
  // The hundred events and the line from the next writer. The one logged after giving up was
  // dropped, and no report of it appears here.
  ASSERT_EQ(lines.size(), kLines + 1u);
  for (int i = 0; i < kLines; ++i) {
    // Consecutive numbers show that giving up lost none of the lines already queued.
    EXPECT_EQ(number_field(lines[static_cast<std::size_t>(i)], "i"), i);
  }
  EXPECT_NE(lines.back().find(R"("message":"next writer")"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::log
