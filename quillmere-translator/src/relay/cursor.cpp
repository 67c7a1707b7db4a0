#include "relay/cursor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "relay/output_gate.hpp"
#include "base/fd.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"
#include "quillmere/utf8.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kTarget = "quillmere_translator::upstream";
// A temporary file is named "<cursor file name, at most TMP_STEM_BYTES of it>.tmp.<suffix>".
constexpr std::string_view kTmpInfix = ".tmp.";
constexpr std::size_t kTmpStemBytes = 200;  // leaves room for the suffix within NAME_MAX
constexpr std::size_t kTmpRandomChars = 12;
constexpr std::size_t kTmpSuffixMax = 32;
constexpr int kTmpAttempts = 16;
constexpr std::string_view kTmpAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

Error os_error(int err) { return Error(std::system_category().message(err)); }

// The characters with the Unicode White_Space property, UTF-8 encoded.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Trims white space at both ends of valid UTF-8 text. A whole encoded character matched at
// either end always starts and ends on a character boundary of valid text.
std::string_view trim_white_space(std::string_view s) {
  const auto strip = [&](auto matches, auto remove) {
    for (bool again = true; again;) {
      again = false;
      for (const std::string_view w : kWhiteSpace) {
        if (matches(w)) {
          remove(w.size());
          again = true;
          break;
        }
      }
    }
  };
  strip([&](std::string_view w) { return s.starts_with(w); },
        [&](std::size_t n) { s.remove_prefix(n); });
  strip([&](std::string_view w) { return s.ends_with(w); },
        [&](std::size_t n) { s.remove_suffix(n); });
  return s;
}

// A signed 64-bit decimal: an optional sign, then ASCII digits only, read left to right so that
// the first fault met (a stray character or an overflow) decides the error.
Result<std::int64_t> parse_i64(std::string_view text) {
  const Error invalid("invalid digit found in string");
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(invalid);
  }
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(invalid);
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value)
                  : __builtin_add_overflow(value, digit, &value))) {
      return std::unexpected(Error(negative ? "number too small to fit in target type"
                                            : "number too large to fit in target type"));
    }
  }
  return value;
}

std::string temporary_prefix(std::string_view cursor_name) {
  std::string prefix(cursor_name.substr(0, kTmpStemBytes));
  prefix += kTmpInfix;
  return prefix;
}

// Whether `entry` is named as write_cursor names the temporary files of `cursor_name`.
bool is_temporary_name(std::string_view entry, std::string_view cursor_name) {
  const std::string prefix = temporary_prefix(cursor_name);
  if (!entry.starts_with(prefix)) return false;
  const std::string_view suffix = entry.substr(prefix.size());
  return !suffix.empty() && suffix.size() <= kTmpSuffixMax &&
         suffix.find_first_not_of(kTmpAlphabet) == std::string_view::npos;
}

std::string random_suffix() {
  std::array<unsigned char, kTmpRandomChars> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    // Without the kernel's randomness the clock still makes a name unlikely to be taken.
    auto bits =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (unsigned char& b : bytes) {
      bits = bits * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<unsigned char>(bits >> 56);
    }
  }
  std::string suffix;
  for (const unsigned char b : bytes) suffix += kTmpAlphabet[b % kTmpAlphabet.size()];
  return suffix;
}

// A new temporary file in `dir` for the cursor file `cursor_name`, and its name; or the errno.
// The process's own name comes first, then random ones; O_EXCL and O_NOFOLLOW see to it that an
// entry already there is never opened, whatever it is.
std::expected<std::pair<int, std::string>, int> create_temporary(int dir,
                                                                 std::string_view cursor_name) {
  std::string name = temporary_prefix(cursor_name) + std::to_string(::getpid());
  for (int attempt = 0; attempt < kTmpAttempts; ++attempt) {
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(name)};
    if (errno != EEXIST) return std::unexpected(errno);
    name = temporary_prefix(cursor_name) + random_suffix();
  }
  return std::unexpected(EEXIST);
}

// Removes a temporary file on every way out of a write but the rename that consumed it.
class TemporaryName {
 public:
  TemporaryName(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    if (!renamed_) ::unlinkat(dir_, name_.c_str(), 0);
  }
  const char* c_str() const { return name_.c_str(); }
  void renamed() { renamed_ = true; }

 private:
  int dir_;
  std::string name_;
  bool renamed_ = false;
};

// Removes what writes cut short by a crash left beside the cursor file. Only regular files of
// this user named as ours go: whatever else matches the pattern is someone else's business.
void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string cursor_name = path.filename().native();
  const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::path& entry = it->path();
    if (!is_temporary_name(entry.filename().native(), cursor_name)) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove(entry, ignored);
  }
}

// Seconds as a duration the clock can add without overflowing; longer means never.
std::chrono::nanoseconds flush_interval(std::uint64_t secs) {
  constexpr auto max_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  if (secs > max_secs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace

std::expected<std::optional<std::int64_t>, CursorReadError> read_cursor(
    const std::filesystem::path& path) {
  const auto refused = [](std::string reason, std::optional<std::string> content = {}) {
    return std::unexpected(CursorReadError{std::move(reason), std::move(content)});
  };
  // A FIFO or a device would block the reader or never end.
  auto content = read_file(path, ReadBounds{.max_bytes = kMaxCursorFileBytes});
  if (!content) {
    if (content.error() == ENOENT) return std::nullopt;
    if (content.error() == EINVAL) return refused("not a regular file");
    if (content.error() == EFBIG) {
      return refused(fmt::format("larger than {} bytes", kMaxCursorFileBytes));
    }
    return refused(std::system_category().message(content.error()));
  }
  if (!is_valid_utf8(*content)) {
    return refused("stream did not contain valid UTF-8", std::move(*content));
  }
  const std::string_view text = trim_white_space(*content);
  if (text.empty()) return std::nullopt;
  auto seq = parse_i64(text);
  if (!seq) return refused(seq.error().message(), std::move(*content));
  if (*seq < 0) {
    return refused("negative number; a relay's seq is never below 0", std::move(*content));
  }
  return *seq;
}

Result<void> write_cursor(const std::filesystem::path& path, std::int64_t seq) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(Error(ec.message()));
  }
  // Names resolved against one open directory: a directory swapped in the meantime cannot send
  // the temporary file and the rename to different places.
  const Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(os_error(errno));
  const std::string name = path.filename().native();
  auto created = create_temporary(dir.get(), name);
  if (!created) return std::unexpected(os_error(created.error()));
  TemporaryName tmp(dir.get(), std::move(created->second));
  Fd fd(created->first);

  std::array<char, 24> text;
  char* end = std::to_chars(text.data(), text.data() + text.size() - 1, seq).ptr;
  *end++ = '\n';
  if (auto written = write_all(fd.get(), std::string_view(text.data(), end)); !written) {
    return std::unexpected(written.error() == 0 ? Error("failed to write whole buffer")
                                                : os_error(written.error()));
  }
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  // Linux releases the descriptor even when close reports EINTR, so it is not retried.
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    return std::unexpected(os_error(errno));
  }
  tmp.renamed();
  return {};
}

Result<void> check_cursor_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(Error("cursor path " + path.native() + " is a symbolic link"));
  }
  return {};
}

Result<Fd> hold_cursor_lock(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.find('\0') != std::string::npos) return Fd(-1);
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Fd(-1);
  }
  // The lock sits on a file beside the cursor, not on the cursor itself: every write renames a
  // new file over the cursor, and a lock on the file it replaced would guard nothing.
  const std::string lock_path = text + ".lock";
  Fd fd(::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return Fd(-1);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(
          Error(fmt::format("cursor file {} is in use by another instance", text)));
    }
    return Fd(-1);
  }
  return fd;
}

CursorWriter::CursorWriter(std::filesystem::path cursor_path, WriteFunction write)
    : path_(std::move(cursor_path)), write_(std::move(write)) {
  metrics::cursor_write_errors();  // exposed at 0 from the start
  remove_stale_temporaries(path_);
  thread_ = std::thread([this] { run(); });
}

CursorWriter::~CursorWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CursorWriter::submit(std::int64_t seq, Kind kind) {
  {
    std::lock_guard lock(mutex_);
    waiting_.emplace(seq, kind);
  }
  changed_.notify_all();
}

bool CursorWriter::last_failed() const {
  std::lock_guard lock(mutex_);
  return failed_.has_value();
}

std::optional<CursorWriter::Clock::time_point> CursorWriter::failing_since() const {
  std::lock_guard lock(mutex_);
  return failing_since_;
}

std::optional<std::int64_t> CursorWriter::unsettled() const {
  std::lock_guard lock(mutex_);
  if (waiting_) return waiting_->first;
  if (writing_) return writing_;
  return failed_;
}

bool CursorWriter::idle() const {
  std::lock_guard lock(mutex_);
  return !waiting_ && !writing_;
}

bool CursorWriter::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto idle = [this] { return !waiting_ && !writing_; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    changed_.wait(lock, idle);
    return true;
  }
  return changed_.wait_until(lock, deadline, idle);
}

void CursorWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return waiting_ || stopping_; });
    if (!waiting_) return;  // stopping with nothing left to write
    const auto [seq, kind] = *waiting_;
    waiting_.reset();
    writing_ = seq;
    lock.unlock();

    const auto written = write_(path_, seq);
    if (written) {
      if (kind == Kind::Periodic) {
        QM_LOG(log::Level::Debug, kTarget, "cursor flushed", log::i64("seq", seq));
      }
    } else {
      metrics::cursor_write_errors().increment();
      QM_LOG(log::Level::Error, kTarget,
             kind == Kind::Periodic ? "cursor flush failed" : "final cursor flush failed",
             log::display("err", written.error().message()), log::display("path", path_.native()));
    }

    const Clock::time_point ended = Clock::now();
    lock.lock();
    writing_.reset();
    failed_ = written ? std::nullopt : std::optional(seq);
    if (written) {
      failing_since_.reset();
    } else if (!failing_since_) {
      failing_since_ = ended;
    }
    changed_.notify_all();
  }
}

bool CursorTracker::note_seq(std::int64_t seq) {
  if (seq < 0) {
    if (!negative_logged_) {
      negative_logged_ = true;
      QM_LOG(log::Level::Warn, kTarget, "negative seq not taken as the cursor",
             log::i64("seq", seq));
    }
    return false;
  }
  last_seq_ = seq;
  return true;
}

CursorTracker::CursorTracker(CursorWriter& writer, std::uint64_t cursor_flush_secs, Clock clock)
    : writer_(writer),
      interval_(flush_interval(cursor_flush_secs)),
      clock_(std::move(clock)),
      last_flush_at_(clock_()) {}

std::optional<std::int64_t> CursorTracker::last_seq() const {
  if (durable_ == nullptr) return last_seq_;
  // The durable outputs hold frames of any seq; a negative one is still no cursor.
  const auto durable = durable_->durable_seq();
  return durable && *durable >= 0 ? durable : std::nullopt;
}

void CursorTracker::maybe_flush() {
  const auto now = clock_();
  const auto elapsed = now > last_flush_at_ ? now - last_flush_at_ : std::chrono::nanoseconds(0);
  if (elapsed < interval_) return;
  const auto seq = last_seq();
  if (!seq || (last_flushed_ == seq && !writer_.last_failed())) {
    last_flush_at_ = now;
    return;
  }
  writer_.submit(*seq, CursorWriter::Kind::Periodic);
  last_flushed_ = seq;
  last_flush_at_ = now;
}

void CursorTracker::final_flush() {
  const auto seq = last_seq();
  if (!seq || (last_flushed_ == seq && !writer_.last_failed())) return;
  writer_.submit(*seq, CursorWriter::Kind::Final);
  last_flushed_ = seq;
}

}  // namespace quillmere
