// The floor for the service's NATS stream output: the same messages (payload, subject, the two
// headers) published with the client library's own asynchronous stream publishing and nothing
// else, no relay, no decoding, no bookkeeping of what is in flight. What the service reaches
// against what this reaches, on the same server, is what the service's own work costs.
//
// Prints one JSON object on stdout: acknowledged, duplicates, errors, seconds, cpu_seconds.

#include <nats/nats.h>
#include <poll.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "outputs/nats/nats_publisher.hpp"
#include "outputs/nats/nats_stream.hpp"
#include "outputs/nats/nats_subject.hpp"
#include "quillmere/event.hpp"
#include "quillmere/json_fields.hpp"

namespace {

using quillmere::Event;
using quillmere::EventKind;

struct Options {
  std::string url = "nats://127.0.0.1:4222";
  std::string file;
  std::string stream = "QUILLMERE";
  std::string prefix = "quillmere";
  std::uint64_t events = 300'000;
  std::int64_t first_seq = 1;
  bool protocol = false;
};

struct Message {
  std::string subject;
  std::string json;
};

struct Counts {
  std::atomic<std::uint64_t> acknowledged{0};
  std::atomic<std::uint64_t> duplicates{0};
  std::atomic<std::uint64_t> errors{0};
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);  // every thread, the library's included
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Where the string value of the first member `key` in `line` ends (after its closing quote).
std::optional<std::size_t> string_member_end(std::string_view line, std::string_view key,
                                             std::size_t* open = nullptr) {
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const std::size_t at = line.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + pattern.size() - 1;
  if (open != nullptr) *open = start;
  for (std::size_t i = start + 1; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The string value of the first member `key` in `line`. The service writes "kind" and the
// commit's "collection" before the record, whose nesting can be deeper than json_member reads.
std::optional<std::string> first_string_member(std::string_view line, std::string_view key) {
  std::size_t open = 0;
  const auto end = string_member_end(line, key, &open);
  if (!end) return std::nullopt;
  return quillmere::json_string(line.substr(open, *end - open));
}

// The line as the service sends it: the service stamps each event with "time_us" after "did",
// which the recorded events leave out (it is the time of receipt); without it every message
// would be some 27 bytes shorter than the service's.
std::string with_time_us(const std::string& line) {
  if (line.find("\"time_us\":") != std::string::npos) return line;
  const auto did_end = string_member_end(line, "did");
  if (!did_end) return line;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string out = line.substr(0, *did_end);
  out += ",\"time_us\":" + std::to_string(now);
  out += line.substr(*did_end);
  return out;
}

// Every line of the file with the subject the service gives it, by the service's own rules.
std::vector<Message> load(const Options& options) {
  std::ifstream in(options.file);
  if (!in) throw std::runtime_error("cannot read " + options.file);
  std::vector<Message> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto kind = first_string_member(line, "kind");
    Event event;
    std::optional<std::string> collection;
    if (kind == "commit") {
      event.kind = EventKind::Commit;
      collection = first_string_member(line, "collection");
      event.commit.emplace();
      if (collection) event.commit->collection = *collection;
    } else if (kind == "identity") {
      event.kind = EventKind::Identity;
    } else if (kind == "account") {
      event.kind = EventKind::Account;
    } else {
      throw std::runtime_error("no event kind in: " + line.substr(0, 80));
    }
    Message m;
    quillmere::nats_subject(m.subject, options.prefix, event);
    m.json = with_time_us(line);
    out.push_back(std::move(m));
  }
  if (out.empty()) throw std::runtime_error(options.file + " holds no event");
  return out;
}

void on_answer(jsCtx*, natsMsg* msg, jsPubAck* stored, jsPubAckErr*, void* closure) {
  auto* counts = static_cast<Counts*>(closure);
  if (stored == nullptr) {
    counts->errors.fetch_add(1, std::memory_order_relaxed);
  } else if (stored->Duplicate) {
    counts->duplicates.fetch_add(1, std::memory_order_relaxed);
  } else {
    counts->acknowledged.fetch_add(1, std::memory_order_relaxed);
  }
  natsMsg_Destroy(msg);
}

void check(natsStatus s, const char* what) {
  if (s != NATS_OK) {
    throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(s) + " " +
                             nats_GetLastError(nullptr));
  }
}

// Creates the stream the way the service does when it is missing; a stream already there is used
// as it is.
void ensure_stream(jsCtx* js, const Options& options) {
  jsStreamInfo* info = nullptr;
  jsErrCode code{};
  if (js_GetStreamInfo(&info, js, options.stream.c_str(), nullptr, &code) == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return;
  }
  const std::string subjects_text = options.prefix + ".>";
  const char* subjects[] = {subjects_text.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = options.stream.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Retention = js_LimitsPolicy;
  config.Storage = js_FileStorage;
  config.MaxAge = std::int64_t{72} * 3600 * 1'000'000'000;
  config.Replicas = 1;
  config.Duplicates = std::int64_t{120} * 1'000'000'000;
  config.Discard = js_DiscardOld;
  check(js_AddStream(&info, js, &config, nullptr, &code), "create stream");
  jsStreamInfo_Destroy(info);
}

// --protocol: the same messages through the service's own publishing connection (the NATS text
// protocol on a socket of its own), at most 10000 unanswered, as the client library is allowed.
void publish_with_protocol(const std::vector<Message>& messages, const Options& options,
                           Counts& counts) {
  constexpr std::uint64_t kMaxPending = 10'000;
  constexpr std::size_t kFlushAt = std::size_t{64} << 10;
  auto made = quillmere::NatsPublisher::connect(
      {.url = options.url, .name = "quillmere-protocol-publisher"}, [] { return false; });
  if (!made) throw std::runtime_error(made.error().message());
  quillmere::NatsPublisher& publisher = **made;
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  const auto take = [&](const quillmere::PublishAnswer& a) {
    ++answered;
    if (a.kind == quillmere::PublishAnswer::Kind::Stored) {
      counts.acknowledged.fetch_add(1, std::memory_order_relaxed);
    } else {
      counts.errors.fetch_add(1, std::memory_order_relaxed);
    }
  };
  while (answered < options.events) {
    while (sent < options.events && sent - answered < kMaxPending &&
           publisher.pending() < kFlushAt) {
      const Message& m = messages[sent % messages.size()];
      publisher.add(m.subject, options.first_seq + static_cast<std::int64_t>(sent), 0, m.json);
      ++sent;
    }
    if (auto written = publisher.flush(); !written) {
      throw std::runtime_error(written.error().message());
    }
    // Waits for answers only when nothing more may go out.
    const bool full = sent - answered >= kMaxPending || sent == options.events;
    pollfd p{.fd = publisher.fd(), .events = POLLIN, .revents = 0};
    ::poll(&p, 1, full ? 10'000 : 0);
    if (auto read = publisher.read(take); !read) throw std::runtime_error(read.error().message());
  }
}

int run(const Options& options) {
  const std::vector<Message> messages = load(options);
  Counts counts;
  natsOptions* nats_options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  check(natsOptions_Create(&nats_options), "options");
  check(natsOptions_SetURL(nats_options, options.url.c_str()), "url");
  check(natsOptions_SetName(nats_options, "quillmere-bare-publisher"), "name");
  check(natsConnection_Connect(&connection, nats_options), "connect");
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.PublishAsync.MaxPending = 10'000;  // the service's default max_pending
  js_options.PublishAsync.AckHandler = on_answer;
  js_options.PublishAsync.AckHandlerClosure = &counts;
  check(quillmere::open_stream_context(&js, connection, &js_options), "stream context");
  ensure_stream(js, options);

  // As the service publishes: an answer is awaited this long.
  jsPubOptions publish_options;
  jsPubOptions_Init(&publish_options);
  publish_options.MaxWait = 5'000;

  std::uint64_t stalls = 0;
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  if (options.protocol) publish_with_protocol(messages, options, counts);
  for (std::uint64_t n = options.protocol ? options.events : 0; n < options.events; ++n) {
    const Message& m = messages[n % messages.size()];
    // One event per seq, index 0: the service numbers a frame's events 0, 1, ...
    const std::int64_t seq = options.first_seq + static_cast<std::int64_t>(n);
    std::array<char, 24> seq_text{};
    std::to_chars(seq_text.data(), seq_text.data() + seq_text.size() - 1, seq);
    std::array<char, 28> id{};
    char* end = std::to_chars(id.data(), id.data() + id.size() - 3, seq).ptr;
    *end++ = ':';
    *end = '0';
    natsMsg* msg = nullptr;
    check(natsMsg_Create(&msg, m.subject.c_str(), nullptr, m.json.data(),
                         static_cast<int>(m.json.size())),
          "message");
    check(natsMsgHeader_Set(msg, "Nats-Msg-Id", id.data()), "header");
    check(natsMsgHeader_Set(msg, "Quillmere-Seq", seq_text.data()), "header");
    natsStatus s;
    // With MaxPending unanswered the call waits a while, then gives the message back.
    while ((s = js_PublishMsgAsync(js, &msg, &publish_options)) == NATS_TIMEOUT) ++stalls;
    natsMsg_Destroy(msg);  // nothing to do when the library took it
    check(s, "publish");
  }
  jsPubOptions complete;
  jsPubOptions_Init(&complete);
  complete.MaxWait = 60'000;
  const natsStatus done = js_PublishAsyncComplete(js, &complete);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;

  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  natsOptions_Destroy(nats_options);
  nats_Close();
  std::printf(
      "{\"acknowledged\":%llu,\"duplicates\":%llu,\"errors\":%llu,\"stalls\":%llu,"
      "\"seconds\":%.6f,\"cpu_seconds\":%.6f,\"complete\":\"%s\"}\n",
      static_cast<unsigned long long>(counts.acknowledged.load()),
      static_cast<unsigned long long>(counts.duplicates.load()),
      static_cast<unsigned long long>(counts.errors.load()),
      static_cast<unsigned long long>(stalls), seconds, cpu, natsStatus_GetText(done));
  std::fprintf(stderr, "%llu acknowledged in %.2f s: %.0f/s, %.2f CPU s (%.2f us each)\n",
               static_cast<unsigned long long>(counts.acknowledged.load()), seconds,
               static_cast<double>(counts.acknowledged.load()) / seconds, cpu,
               cpu / static_cast<double>(options.events) * 1e6);
  return done == NATS_OK && counts.acknowledged.load() == options.events ? 0 : 1;
}

}  // namespace

namespace {

int parse_and_run(int argc, char** argv) {
  CLI::App app{"Publishes JSONL events to a NATS stream as the service does, with nothing around."};
  Options options;
  app.add_option("--url", options.url, "NATS server")->capture_default_str();
  app.add_option("--file", options.file, "events, one JSON object a line (repeated as needed)")
      ->required();
  app.add_option("--events", options.events, "messages to publish")->capture_default_str();
  app.add_option("--stream", options.stream, "stream, created if missing")->capture_default_str();
  app.add_option("--prefix", options.prefix, "subject prefix")->capture_default_str();
  app.add_option("--first-seq", options.first_seq,
                 "seq of the first message; distinct ids keep the stream from dropping repeats")
      ->capture_default_str();
  app.add_flag("--protocol", options.protocol,
               "write the NATS protocol on a socket of its own instead of the client library");
  CLI11_PARSE(app, argc, argv);
  return run(options);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return parse_and_run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare_publisher: %s\n", e.what());
    return 2;
  }
}
