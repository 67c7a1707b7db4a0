#include "relay/cursor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::check_cursor_path;
using quillmere::CursorTracker;
using quillmere::CursorWriter;
using quillmere::hold_cursor_lock;
using quillmere::read_cursor;
using quillmere::write_cursor;
using namespace std::chrono_literals;

// While it lives, every write to a regular file fails with "File too large", for root as well:
// a disk that takes no more bytes.
class NoRoomForFiles {
 public:
  NoRoomForFiles() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);  // the failed write is answered by EFBIG instead
    const rlimit none{0, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoRoomForFiles() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  NoRoomForFiles(const NoRoomForFiles&) = delete;
  NoRoomForFiles& operator=(const NoRoomForFiles&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

// A fresh directory per test, removed afterwards.
class CursorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quillmere-cursor-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(std::string_view name, std::string_view content) const {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The names in the directory, sorted.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename());
    return out;
  }

  fs::path dir_;
};

// The file's bytes, or "<missing>".
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What read_cursor returned, written out: the number, "none", or the error text.
std::string describe(
    const std::expected<std::optional<std::int64_t>, quillmere::CursorReadError>& r) {
  if (!r) return "error: " + r.error().reason;
  return *r ? std::to_string(**r) : "none";
}

TEST_F(CursorFiles, ReadsTheNumberBetweenWhiteSpace) {
  const struct {
    const char* name;
    std::string content;
    std::string result;
  } cases[] = {
      {"plain", "123\n", "123"},
      {"ascii spaces around", "  \t123 \r\n", "123"},
      {"vertical tab and form feed", "\v\f7\f\v", "7"},
      {"unicode spaces around",
       "\xC2\x85\xC2\xA0\xE1\x9A\x80"
       "7\xE2\x80\xA8\xE2\x80\xA9\xE3\x80\x80",
       "7"},
      {"en quad to hair space, narrow and medium spaces",
       "\xE2\x80\x80\xE2\x80\x8A"
       "8\xE2\x80\xAF\xE2\x81\x9F",
       "8"},
      {"plus sign", "+9", "9"},
      {"zero", "0", "0"},
      {"minus zero", "-0", "0"},
      {"leading zeros", "007", "7"},
      {"largest", "9223372036854775807", "9223372036854775807"},
      {"empty", "", "none"},
      {"only white space", " \n\t\r\n", "none"},
      {"only unicode white space", "\xE2\x80\x83\xC2\xA0", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(read_cursor(file("cursor", c.content))), c.result);
  }
}

TEST_F(CursorFiles, RefusesContentThatIsNotOneNumber) {
  const struct {
    const char* name;
    std::string content;
    std::string result;
  } cases[] = {
      // A relay's seq is never negative; asked for one, a relay may start anywhere.
      {"negative", "-5\n", "error: negative number; a relay's seq is never below 0"},
      {"smallest", "-9223372036854775808",
       "error: negative number; a relay's seq is never below 0"},
      {"letter after digits", "12a", "error: invalid digit found in string"},
      {"minus alone", "-", "error: invalid digit found in string"},
      {"plus alone", "+\n", "error: invalid digit found in string"},
      {"two signs", "+-5", "error: invalid digit found in string"},
      {"two numbers", "1 2", "error: invalid digit found in string"},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "5",
       "error: invalid digit found in string"},
      {"zero width space is not white space", "5\xE2\x80\x8B",
       "error: invalid digit found in string"},
      {"non-ascii digit", "\xD9\xA1", "error: invalid digit found in string"},
      {"one above the largest", "9223372036854775808",
       "error: number too large to fit in target type"},
      {"one below the smallest", "-9223372036854775809",
       "error: number too small to fit in target type"},
      {"overflow before a stray character", "99999999999999999999a",
       "error: number too large to fit in target type"},
      {"stray character before an overflow", "9a9999999999999999999",
       "error: invalid digit found in string"},
      {"invalid byte", "12\xFF", "error: stream did not contain valid UTF-8"},
      {"overlong encoding", "\xC0\xB1", "error: stream did not contain valid UTF-8"},
      {"surrogate", "\xED\xA0\x80", "error: stream did not contain valid UTF-8"},
      {"truncated sequence", "1\xE2\x80", "error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_cursor(file("cursor", c.content));
    EXPECT_EQ(describe(read), c.result);
    // The warning shows what the file holds.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().content, c.content);
  }
}

TEST_F(CursorFiles, ReadsAMissingFileAsNoCursorAndReportsOtherFailures) {
  EXPECT_EQ(describe(read_cursor(dir_ / "missing")), "none");
  EXPECT_EQ(describe(read_cursor(dir_)), "error: Is a directory");
  file("plain", "1");
  EXPECT_EQ(describe(read_cursor(dir_ / "plain" / "cursor")), "error: Not a directory");
  // Read as it is, a FIFO would hold the reader until someone writes to it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(describe(read_cursor(dir_ / "fifo")), "error: not a regular file");
  // A cursor is a few bytes; a file of any size is not read whole for one.
  const std::string padded = "5" + std::string(quillmere::kMaxCursorFileBytes - 1, ' ');
  EXPECT_EQ(describe(read_cursor(file("largest", padded))), "5");
  EXPECT_EQ(describe(read_cursor(file("large", padded + " "))), "error: larger than 4096 bytes");
  EXPECT_FALSE(read_cursor(dir_ / "large").error().content.has_value());
}

TEST_F(CursorFiles, WritesTheNumberAndALineFeedThatReadsBack) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t seq;
    std::string content;
  } cases[] = {{42, "42\n"},
               {0, "0\n"},
               {-5, "-5\n"},
               {max, "9223372036854775807\n"},
               {min, "-9223372036854775808\n"}};
  const fs::path path = dir_ / "cursor";
  CursorWriter writer(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    ASSERT_TRUE(write_cursor(path, c.seq).has_value());
    EXPECT_EQ(content_of(path), c.content);
    EXPECT_EQ(describe(read_cursor(path)),
              c.seq >= 0 ? std::to_string(c.seq)
                         : "error: negative number; a relay's seq is never below 0");
    EXPECT_EQ(names(), (std::set<std::string>{"cursor"}));  // no temporary file left
  }
}

TEST_F(CursorFiles, WriteCreatesMissingDirectoriesAndUsesCursorTmpBesideTheFile) {
  const fs::path nested = dir_ / "a" / "b" / "state.txt";
  ASSERT_TRUE(write_cursor(nested, 7).has_value());
  EXPECT_EQ(content_of(nested), "7\n");

  // A file itself named cursor.tmp is written in place.
  const fs::path tmp_named = dir_ / "cursor.tmp";
  ASSERT_TRUE(write_cursor(tmp_named, 8).has_value());
  EXPECT_EQ(content_of(tmp_named), "8\n");

  // A bare file name lives in the working directory, and so does its temporary file.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_ / "a");
  const auto bare = write_cursor("bare", 9);
  fs::current_path(cwd);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(content_of(dir_ / "a" / "bare"), "9\n");
  std::set<std::string> in_a;
  for (const auto& entry : fs::directory_iterator(dir_ / "a")) in_a.insert(entry.path().filename());
  EXPECT_EQ(in_a, (std::set<std::string>{"b", "bare"}));
}

TEST_F(CursorFiles, AFailedWriteLeavesTheOldFileUntouchedAndNoTemporaryBehind) {
  const fs::path path = file("cursor", "1\n");
  {
    const NoRoomForFiles full;  // the temporary file is created but takes no bytes
    const auto written = write_cursor(path, 2);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "File too large");
  }
  EXPECT_EQ(content_of(path), "1\n");
  EXPECT_EQ(names(), (std::set<std::string>{"cursor"}));

  file("blocker", "");
  const auto nested = write_cursor(dir_ / "blocker" / "cursor", 3);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(), "Not a directory");

  fs::create_directory(dir_ / "as-dir");
  const auto onto_dir = write_cursor(dir_ / "as-dir", 4);  // fails at the rename
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_EQ(onto_dir.error().message(), "Is a directory");
  EXPECT_EQ(names(), (std::set<std::string>{"as-dir", "blocker", "cursor"}));
}

// Someone who may write to the cursor directory plants entries under the names a write would use:
// the old fixed name and this process's own. None is opened: the victim and the entries stay as
// they were, and the cursor is written all the same.
TEST_F(CursorFiles, EntriesPlantedUnderTemporaryNamesAreNeverWrittenThrough) {
  const std::string own = "cursor.tmp." + std::to_string(::getpid());
  const auto symlink_to = [this](const char* target) {
    return [this, target](const fs::path& at) { fs::create_symlink(dir_ / target, at); };
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"symbolic link to a file", symlink_to("victim")},
      {"symbolic link to nothing yet", symlink_to("created-through-link")},
      {"hard link", [this](const fs::path& at) { fs::create_hard_link(dir_ / "victim", at); }},
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file("victim", "precious\n");
    c.plant(dir_ / "cursor.tmp");
    c.plant(dir_ / own);
    const auto planted = fs::symlink_status(dir_ / own).type();

    ASSERT_TRUE(write_cursor(dir_ / "cursor", 7).has_value());
    ASSERT_TRUE(write_cursor(dir_ / "cursor", 8).has_value());
    EXPECT_EQ(content_of(dir_ / "cursor"), "8\n");
    EXPECT_EQ(content_of(dir_ / "victim"), "precious\n");
    EXPECT_FALSE(fs::exists(dir_ / "created-through-link"));
    EXPECT_EQ(fs::symlink_status(dir_ / own).type(), planted);
    EXPECT_EQ(names(), (std::set<std::string>{"cursor", "cursor.tmp", own, "victim"}));
  }
}

TEST_F(CursorFiles, TheCursorFileIsPrivateToItsOwner) {
  const mode_t umask_before = ::umask(0);  // nothing masked: the mode asked for is the mode got
  const auto written = write_cursor(dir_ / "cursor", 1);
  ::umask(umask_before);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(fs::status(dir_ / "cursor").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CursorFiles, TheWriterRemovesOnlyItsOwnLeftoverTemporaries) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool removed;
  } cases[] = {
      {"cursor.tmp.4242", [this](const fs::path& p) { file(p.filename().native(), "9\n"); }, true},
      {"cursor.tmp.k3j9x0a1b2c4", [this](const fs::path& p) { file(p.filename().native(), ""); },
       true},
      {"cursor.tmp", [this](const fs::path& p) { file(p.filename().native(), "9\n"); }, false},
      {"cursor.tmp.Upper", [this](const fs::path& p) { file(p.filename().native(), ""); }, false},
      {"cursor.tmp.7.bak", [this](const fs::path& p) { file(p.filename().native(), ""); }, false},
      {"other.tmp.4242", [this](const fs::path& p) { file(p.filename().native(), ""); }, false},
      {"cursor.tmp.8", [this](const fs::path& p) { fs::create_symlink(dir_ / "victim", p); },
       false},
      {"cursor.tmp.9", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"cursor.tmp.10",
       [this](const fs::path& p) {
         file(p.filename().native(), "");
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
         }
       },
       ::geteuid() != 0},  // another user's file is theirs to remove
  };
  file("victim", "precious\n");
  for (const auto& c : cases) c.make(dir_ / c.name);

  CursorWriter writer(dir_ / "cursor");
  writer.submit(1, CursorWriter::Kind::Periodic);
  ASSERT_TRUE(writer.wait_idle(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(content_of(dir_ / "cursor"), "1\n");
  EXPECT_EQ(content_of(dir_ / "victim"), "precious\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir_ / c.name)), c.removed);
  }
}

TEST_F(CursorFiles, ASymbolicLinkAsTheCursorPathIsRefused) {
  file("real", "5\n");
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "real", dir_ / "to-file");
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  fs::create_symlink(dir_ / "dir", dir_ / "to-dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    bool refused;
  } cases[] = {
      {"real", false},   {"missing", false}, {"fifo", false},  {"dir", false},
      {"to-file", true}, {"dangling", true}, {"to-dir", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    const auto checked = check_cursor_path(path);
    EXPECT_EQ(checked ? "" : checked.error().message(),
              c.refused ? "cursor path " + path.native() + " is a symbolic link" : "");
  }
  // A link among the parent directories is an ordinary directory to use.
  EXPECT_TRUE(check_cursor_path(dir_ / "to-dir" / "cursor").has_value());
}

// One holder per cursor file, in a directory made when missing; the lock is on the file beside
// the cursor, so the renames of cursor writes leave it in force.
TEST_F(CursorFiles, OneInstanceHoldsACursorFile) {
  const fs::path path = dir_ / "state" / "sub" / "cursor";
  const std::string in_use = "cursor file " + path.native() + " is in use by another instance";
  auto first = hold_cursor_lock(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_GE(first->get(), 0);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "state" / "sub" / "cursor.lock"));

  ASSERT_TRUE(write_cursor(path, 7).has_value());
  ASSERT_TRUE(write_cursor(path, 8).has_value());
  const auto second = hold_cursor_lock(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), in_use);
  // Another cursor file in the same directory is another instance's business.
  EXPECT_TRUE(hold_cursor_lock(dir_ / "state" / "sub" / "other").has_value());

  ::close(first->release());
  const auto after = hold_cursor_lock(path);
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(after->get(), 0);
  EXPECT_EQ(content_of(path), "8\n");
}

// Where no lock file can be made, the cursor cannot be written either: the start goes on and
// the writes report the fault.
TEST_F(CursorFiles, NoLockWhereNoCursorCanBeWritten) {
  file("plain", "x");
  const fs::path cases[] = {dir_ / "plain" / "cursor", dir_ / "plain" / "sub" / "cursor"};
  for (const fs::path& path : cases) {
    SCOPED_TRACE(path.native());
    const auto held = hold_cursor_lock(path);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->get(), -1);
  }
}

// A disk that does not answer: the first write stalls until the test lets it end, with an I/O
// error. Meanwhile the caller goes on, newer values replace waiting ones, and the failure is
// counted. The writes after it go to the real file.
TEST_F(CursorFiles, WriterTakesTheNewestValueOffTheCallersThread) {
  const fs::path path = dir_ / "cursor";
  std::promise<std::int64_t> reached;
  std::promise<void> answer;
  const std::shared_future<void> answered = answer.get_future().share();
  std::atomic<int> calls{0};
  const auto errors_before = quillmere::metrics::cursor_write_errors().value();
  CursorWriter writer(path, [&](const fs::path& p, std::int64_t seq) -> quillmere::Result<void> {
    if (calls++ > 0) return write_cursor(p, seq);
    reached.set_value(seq);
    answered.wait();
    return std::unexpected(quillmere::Error("Input/output error"));
  });
  writer.submit(1, CursorWriter::Kind::Periodic);
  auto stalled = reached.get_future();
  ASSERT_EQ(stalled.wait_for(10s), std::future_status::ready) << "the writer never began";
  EXPECT_EQ(stalled.get(), 1);
  writer.submit(2, CursorWriter::Kind::Periodic);
  writer.submit(3, CursorWriter::Kind::Final);
  EXPECT_FALSE(writer.idle());
  EXPECT_EQ(writer.unsettled(), 3);
  EXPECT_FALSE(writer.wait_idle(std::chrono::steady_clock::now() + 50ms));

  answer.set_value();
  ASSERT_TRUE(writer.wait_idle(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(content_of(path), "3\n");  // 2 was replaced before its turn and never written
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(writer.unsettled(), std::nullopt);
  EXPECT_FALSE(writer.last_failed());
  EXPECT_EQ(writer.failing_since(), std::nullopt);
  EXPECT_EQ(quillmere::metrics::cursor_write_errors().value() - errors_before, 1u);

  // A number that could not be written stays the one to resume from, not the older file; the
  // failures that follow the first do not move the time they began.
  std::optional<CursorWriter::Clock::time_point> failing;
  {
    const NoRoomForFiles full;
    const auto before = CursorWriter::Clock::now();
    writer.submit(4, CursorWriter::Kind::Periodic);
    ASSERT_TRUE(writer.wait_idle(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(writer.last_failed());
    EXPECT_EQ(writer.unsettled(), 4);
    failing = writer.failing_since();
    ASSERT_TRUE(failing.has_value());
    EXPECT_GE(*failing, before);
    writer.submit(4, CursorWriter::Kind::Periodic);
    ASSERT_TRUE(writer.wait_idle(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(writer.failing_since(), failing);
  }
  EXPECT_EQ(content_of(path), "3\n");
  EXPECT_EQ(quillmere::metrics::cursor_write_errors().value() - errors_before, 3u);
  writer.submit(5, CursorWriter::Kind::Periodic);
  ASSERT_TRUE(writer.wait_idle(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(writer.unsettled(), std::nullopt);
  EXPECT_EQ(writer.failing_since(), std::nullopt);
  EXPECT_EQ(content_of(path), "5\n");
}

// A monotonic clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  CursorTracker::Clock clock() {
    return [this] { return now; };
  }
};

TEST_F(CursorFiles, TrackerWritesAtMostOncePerIntervalAndOnlyNewNumbers) {
  // One message per second on a 5-second interval; each step notes its seq (if any), then the
  // flush check runs. The file is read after every step.
  const struct {
    std::optional<std::int64_t> seq;
    std::string file;
  } steps[] = {
      {1, "<missing>"},
      {2, "<missing>"},
      {3, "<missing>"},
      {4, "<missing>"},
      {5, "5\n"},  // 5 s after the tracker was created
      {6, "5\n"},
      {7, "5\n"},
      {8, "5\n"},
      {9, "5\n"},
      {std::nullopt, "9\n"},  // a message without seq still lets the check write
      {std::nullopt, "9\n"},
      {std::nullopt, "9\n"},
      {std::nullopt, "9\n"},
      {std::nullopt, "9\n"},
      {std::nullopt, "9\n"},  // nothing new: no write, but the interval restarts here
      {3, "9\n"},
      {std::nullopt, "9\n"},
      {std::nullopt, "9\n"},
      {std::nullopt, "9\n"},
      {std::nullopt, "3\n"},  // a smaller number is written like any other
  };
  FakeClock clock;
  const fs::path path = dir_ / "cursor";
  CursorWriter writer(path);
  CursorTracker tracker(writer, 5, clock.clock());
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i + 1);
    clock.now += 1s;
    if (steps[i].seq) tracker.note_seq(*steps[i].seq);
    tracker.maybe_flush();
    writer.wait_idle();
    EXPECT_EQ(content_of(path), steps[i].file);
  }
}

TEST_F(CursorFiles, TrackerWithZeroIntervalWritesEveryChange) {
  FakeClock clock;
  const fs::path path = dir_ / "cursor";
  CursorWriter writer(path);
  CursorTracker tracker(writer, 0, clock.clock());
  tracker.maybe_flush();
  writer.wait_idle();
  EXPECT_EQ(content_of(path), "<missing>");
  tracker.note_seq(1);
  tracker.maybe_flush();
  writer.wait_idle();
  EXPECT_EQ(content_of(path), "1\n");
  fs::remove(path);
  tracker.maybe_flush();
  writer.wait_idle();  // the same number is not written again
  EXPECT_EQ(content_of(path), "<missing>");
  tracker.note_seq(2);
  tracker.maybe_flush();
  writer.wait_idle();
  EXPECT_EQ(content_of(path), "2\n");
}

TEST_F(CursorFiles, TrackerFinalFlushWritesWhatThePeriodicFlushHasNot) {
  FakeClock clock;
  const fs::path path = dir_ / "cursor";
  CursorWriter writer(path);
  {
    CursorTracker silent(writer, 5, clock.clock());
    silent.final_flush();
    writer.wait_idle();
    EXPECT_EQ(content_of(path), "<missing>");
  }
  CursorTracker tracker(writer, 5, clock.clock());
  tracker.note_seq(10);
  tracker.maybe_flush();
  writer.wait_idle();  // too early
  tracker.final_flush();
  writer.wait_idle();
  EXPECT_EQ(content_of(path), "10\n");

  // A fresh tracker does not know the file: its first flush writes even the same number.
  CursorTracker next(writer, 5, clock.clock());
  fs::remove(path);
  next.note_seq(10);
  clock.now += 5s;
  next.maybe_flush();
  writer.wait_idle();
  EXPECT_EQ(content_of(path), "10\n");
  fs::remove(path);
  next.final_flush();
  writer.wait_idle();  // already written by this tracker
  EXPECT_EQ(content_of(path), "<missing>");
}

TEST_F(CursorFiles, TrackerClockEdges) {
  FakeClock clock;
  const fs::path path = dir_ / "cursor";
  CursorWriter writer(path);
  CursorTracker backwards(writer, 1, clock.clock());
  backwards.note_seq(1);
  clock.now -= 10s;  // reads as no time passed
  backwards.maybe_flush();
  writer.wait_idle();
  EXPECT_EQ(content_of(path), "<missing>");

  CursorTracker never(writer, std::numeric_limits<std::uint64_t>::max(), clock.clock());
  never.note_seq(2);
  clock.now += std::chrono::hours(24 * 365 * 100);
  never.maybe_flush();
  writer.wait_idle();
  EXPECT_EQ(content_of(path), "<missing>");
}

// Installs a JSON logger at debug level and returns what `body` logged.
template <class F>
std::string logged_by(F&& body) {
  quillmere::init_logging(quillmere::Logging{.level = "debug", .format = "json"});
  ::testing::internal::CaptureStdout();
  body();
  return ::testing::internal::GetCapturedStdout();
}

TEST_F(CursorFiles, NeverTakesANegativeSeqAsTheCursor) {
  FakeClock clock;
  const fs::path path = dir_ / "cursor";
  CursorWriter writer(path);
  CursorTracker tracker(writer, 0, clock.clock());
  const std::string logged = logged_by([&] {
    EXPECT_TRUE(tracker.note_seq(7));
    // Backwards past 0: neither the cursor nor the number written.
    EXPECT_FALSE(tracker.note_seq(-3));
    EXPECT_FALSE(tracker.note_seq(std::numeric_limits<std::int64_t>::min()));
    tracker.maybe_flush();
    writer.wait_idle();
  });
  EXPECT_EQ(tracker.last_seq(), 7);
  EXPECT_EQ(content_of(path), "7\n");
  // Once per connection, with the first number refused.
  EXPECT_NE(logged.find(R"("level":"WARN","fields":{"message":"negative seq not taken as the )"
                        R"(cursor","seq":-3},"target":"quillmere_translator::upstream")"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("-9223372036854775808"), std::string::npos) << logged;

  // Backwards to 0 or more is a relay that started over, and is followed.
  EXPECT_TRUE(tracker.note_seq(0));
  tracker.final_flush();
  writer.wait_idle();
  EXPECT_EQ(content_of(path), "0\n");
}

TEST_F(CursorFiles, TrackerLogsFlushesAndRetriesFailedOnes) {
  FakeClock clock;
  file("blocker", "");
  const fs::path path = dir_ / "blocker" / "cursor";
  CursorWriter writer(path);
  CursorTracker tracker(writer, 1, clock.clock());
  tracker.note_seq(5);
  clock.now += 1s;
  const std::string failed = logged_by([&] {
    tracker.maybe_flush();
    writer.wait_idle();
  });
  EXPECT_NE(failed.find(R"("message":"cursor flush failed","err":"Not a directory","path":")" +
                        path.native() + R"("},"target":"quillmere_translator::upstream")"),
            std::string::npos)
      << failed;
  EXPECT_NE(failed.find(R"("level":"ERROR")"), std::string::npos) << failed;

  fs::remove(dir_ / "blocker");
  clock.now += 1s;
  const std::string flushed = logged_by([&] {
    tracker.maybe_flush();
    writer.wait_idle();
  });
  EXPECT_EQ(content_of(path), "5\n");  // the same number, retried
  EXPECT_NE(flushed.find(R"("level":"DEBUG","fields":{"message":"cursor flushed","seq":5},)"
                         R"("target":"quillmere_translator::upstream")"),
            std::string::npos)
      << flushed;

  tracker.note_seq(6);
  fs::remove_all(dir_ / "blocker");
  file("blocker", "");
  const std::string final_failed = logged_by([&] {
    tracker.final_flush();
    writer.wait_idle();
  });
  EXPECT_NE(final_failed.find(
                R"("message":"final cursor flush failed","err":"Not a directory","path":")" +
                path.native() + R"("})"),
            std::string::npos)
      << final_failed;

  fs::remove(dir_ / "blocker");
  const std::string final_ok = logged_by([&] {
    tracker.final_flush();
    writer.wait_idle();
  });
  EXPECT_EQ(final_ok, "");
  EXPECT_EQ(content_of(path), "6\n");
}

}  // namespace
