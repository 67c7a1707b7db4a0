#include "nats_output.hpp"

#include <fmt/format.h>
#include <nats/nats.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "log.hpp"
#include "metrics.hpp"
#include "quillmere/json_fields.hpp"

namespace quillmere {
namespace {

constexpr std::string_view TARGET = "quillmere_translator::nats";
constexpr auto kNotReadyWarningInterval = std::chrono::seconds(10);
constexpr std::int64_t kLibraryShutdownMs = 10'000;
constexpr std::int64_t kApiTimeoutMs = 5'000;
constexpr auto kAnswerBatchPause = std::chrono::microseconds(500);
constexpr auto kAnswerRetryPause = std::chrono::milliseconds(100);
// The server's code for a stream its API does not know.
constexpr std::int64_t kStreamNotFound = 10059;

std::string status_text(natsStatus s) {
  std::string text = natsStatus_GetText(s);
  natsStatus last = NATS_OK;
  if (const char* detail = nats_GetLastError(&last); detail != nullptr && *detail != '\0') {
    text += fmt::format(": {}", detail);
  }
  return text;
}

// The value of the environment variable `name`, which holds a secret for `key`.
Result<std::string> secret(const std::optional<std::string>& name, std::string_view key) {
  if (!name) return std::string();
  // Read once at start-up; nothing in the service sets the environment.
  const char* value = std::getenv(name->c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) {
    return std::unexpected(Error(
        fmt::format("environment variable {} named by translator.nats.{} is not set", *name, key)));
  }
  return std::string(value);
}

std::int64_t nanoseconds(std::chrono::seconds s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(s).count();
}

}  // namespace

Result<void> check_nats_secrets(const Nats& settings) {
  for (const auto& [name, key] : {std::pair{&settings.user_env, "user_env"},
                                  std::pair{&settings.password_env, "password_env"},
                                  std::pair{&settings.token_env, "token_env"}}) {
    if (auto read = secret(*name, key); !read) return std::unexpected(std::move(read.error()));
  }
  return {};
}

std::array<char, 40> nats_message_id(std::int64_t seq, std::uint32_t index) {
  std::array<char, 40> id{};  // 20 digits and a sign, ':', 10 digits, NUL
  char* end = std::to_chars(id.data(), id.data() + id.size() - 1, seq).ptr;
  *end++ = ':';
  std::to_chars(end, id.data() + id.size() - 1, index);
  return id;
}

std::optional<std::pair<std::int64_t, std::uint32_t>> parse_nats_message_id(std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::int64_t seq = 0;
  std::uint32_t index = 0;
  const char* end = id.data() + colon;
  if (auto [p, ec] = std::from_chars(id.data(), end, seq); ec != std::errc{} || p != end) {
    return std::nullopt;
  }
  end = id.data() + id.size();
  if (auto [p, ec] = std::from_chars(id.data() + colon + 1, end, index);
      ec != std::errc{} || p != end) {
    return std::nullopt;
  }
  return std::pair{seq, index};
}

// An answer of the server's stream API: the reply's JSON, or the API's error.
struct ApiError {
  std::int64_t code = 0;  // the API's own error code, 0 when the request got no answer
  std::string text;
};

// "<description> (<code>)" of an answer's "error" member, nothing when it has none.
std::optional<ApiError> api_error(std::string_view answer) {
  const auto error = json_member(answer, "error");
  if (!error) return std::nullopt;
  ApiError e{json_integer(json_member(*error, "err_code")).value_or(0),
             json_string(json_member(*error, "description")).value_or("unknown error")};
  if (const auto code = json_integer(json_member(*error, "code"))) {
    e.text += fmt::format(" ({})", *code);
  }
  return e;
}

struct NatsOutput::Impl {
  Impl(const Nats& s, AckTracker& t) : settings(s), tracker(t) {}

  ~Impl() {
    {
      std::lock_guard lock(wake_mutex);
      stopping = true;
    }
    wake.notify_all();
    if (watcher.joinable()) watcher.join();
    answers_done = true;
    if (acks != nullptr) natsSubscription_Unsubscribe(acks);  // ends the reader's wait at once
    if (answer_reader.joinable()) answer_reader.join();
    if (acks != nullptr) natsSubscription_Destroy(acks);
    if (connection != nullptr) natsConnection_Destroy(connection);
    if (options != nullptr) natsOptions_Destroy(options);
    // The library calls back from its own threads (connection events, acknowledgements) even
    // after the objects above are gone; this members' memory must outlive the last such call.
    if (const natsStatus s = nats_CloseAndWait(kLibraryShutdownMs); s != NATS_OK) {
      QM_LOG(log::Level::Warn, TARGET, "NATS client threads did not end",
             log::display("err", natsStatus_GetText(s)));
    }
  }

  Result<void> configure() {
    auto user = secret(settings.user_env, "user_env");
    auto password = secret(settings.password_env, "password_env");
    auto token = secret(settings.token_env, "token_env");
    for (const auto* read : {&user, &password, &token}) {
      if (!*read) return std::unexpected(read->error());
    }
    natsStatus s = natsOptions_Create(&options);
    std::vector<const char*> urls;
    urls.reserve(settings.servers.size());
    for (const std::string& url : settings.servers) urls.push_back(url.c_str());
    if (s == NATS_OK)
      s = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, 500);
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(options, true, on_connected, this);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options, on_connected, this);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options, on_disconnected, this);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(options, on_disconnected, this);
    if (s == NATS_OK && settings.credentials_file) {
      s = natsOptions_SetUserCredentialsFromFiles(options, settings.credentials_file->c_str(),
                                                  nullptr);
    }
    if (s == NATS_OK && settings.user_env) {
      s = natsOptions_SetUserInfo(options, user->c_str(), password->c_str());
    }
    if (s == NATS_OK && settings.token_env) s = natsOptions_SetToken(options, token->c_str());
    if (s == NATS_OK && settings.tls_ca_file) {
      s = natsOptions_LoadCATrustedCertificates(options, settings.tls_ca_file->c_str());
    }
    if (s != NATS_OK)
      return std::unexpected(Error(fmt::format("NATS options: {}", status_text(s))));

    // With retries on, a server that is not there yet is not an error: the client keeps trying.
    s = natsConnection_Connect(&connection, options);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
      return std::unexpected(Error(fmt::format("NATS connect: {}", status_text(s))));
    }
    // Every message is published with a reply subject under one inbox of ours, where the stream
    // answers with its acknowledgement. The subscription outlives reconnections, which the
    // client renews on its own.
    natsInbox* inbox = nullptr;
    s = natsInbox_Create(&inbox);
    if (s == NATS_OK) {
      reply_prefix = inbox;
      natsInbox_Destroy(inbox);
      s = natsConnection_SubscribeSync(&acks, connection, (reply_prefix + ".>").c_str());
    }
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(acks, -1, -1);
    if (s != NATS_OK) {
      return std::unexpected(Error(fmt::format("NATS acknowledgements: {}", status_text(s))));
    }
    if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) connected = true;
    watcher = std::thread([this] { watch(); });
    answer_reader = std::thread([this] { read_answers(); });
    return {};
  }

  static void on_connected(natsConnection*, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    self->connected = true;
    QM_LOG(log::Level::Info, TARGET, "NATS connected");
    self->wake.notify_all();
  }

  static void on_disconnected(natsConnection*, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    if (self->connected.exchange(false)) QM_LOG(log::Level::Warn, TARGET, "NATS disconnected");
  }

  // Answers are taken in batches: under load one wake-up of this thread takes many of them, where
  // a callback would wake it for each. They wait a little longer for it, which only delays the
  // cursor and the pending count.
  void read_answers() {
    while (!answers_done) {
      natsMsg* msg = nullptr;
      natsStatus s = natsSubscription_NextMsg(&msg, acks, 200);
      if (s == NATS_TIMEOUT) continue;
      for (; s == NATS_OK || s == NATS_NO_RESPONDERS; s = natsSubscription_NextMsg(&msg, acks, 0)) {
        if (s == NATS_OK) {
          take_answer(msg);
        } else {
          // No stream takes the subject; the client keeps the message back, so which one is not
          // known, and the failure gives up on every message in flight.
          refused(natsStatus_GetText(NATS_NO_RESPONDERS));
        }
      }
      if (s == NATS_INVALID_SUBSCRIPTION) break;
      std::this_thread::sleep_for(s == NATS_TIMEOUT ? kAnswerBatchPause : kAnswerRetryPause);
    }
  }

  // The stream's answer to one message: `{"stream":..,"seq":..}` (with `"duplicate":true` for one
  // it already held) or an `"error"`. The reply subject names the round and the message:
  // "<prefix>.<round>.<seq>:<index>".
  void take_answer(natsMsg* msg) {
    const std::string_view subject = natsMsg_GetSubject(msg);
    const std::string_view tail = subject.substr(std::min(subject.size(), reply_prefix.size() + 1));
    const auto dot = tail.find('.');
    std::uint32_t round = 0;
    const bool numbered =
        dot != std::string_view::npos &&
        std::from_chars(tail.data(), tail.data() + dot, round).ptr == tail.data() + dot;
    const auto id = numbered ? parse_nats_message_id(tail.substr(dot + 1)) : std::nullopt;
    const Answer counted = id ? count_answer(round) : Answer::Ignored;
    if (counted == Answer::Ignored) {
      // An answer to a message given up on by `forget_in_flight`, or not ours.
      natsMsg_Destroy(msg);
      return;
    }
    const std::string_view answer(natsMsg_GetData(msg),
                                  static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    std::string problem;
    if (const auto error = api_error(answer)) {
      problem = error->text;
    } else if (!json_integer(json_member(answer, "seq"))) {
      problem = fmt::format("unexpected acknowledgement: {}", answer.substr(0, 200));
    }
    natsMsg_Destroy(msg);
    if (problem.empty()) {
      metrics::nats_published().increment();
      tracker.acknowledge(id->first, id->second);
    } else {
      refused(problem);
    }
    if (counted == Answer::Last) {
      std::lock_guard lock(wake_mutex);
      answered.notify_all();
    }
  }

  void refused(std::string_view problem) {
    metrics::nats_publish_errors().increment();
    if (!failed.exchange(true)) {
      QM_LOG(log::Level::Warn, TARGET, "NATS publish failed", log::display("err", problem));
    }
    std::lock_guard lock(wake_mutex);
    answered.notify_all();
  }

  enum class Answer : std::uint8_t { Ignored, Counted, Last };

  // Counts out one message of `round` in flight, unless that round was given up on.
  Answer count_answer(std::uint32_t round) {
    std::uint64_t state = flight.load();
    do {
      if ((state >> 32) != round || (state & kInFlightMask) == 0) return Answer::Ignored;
    } while (!flight.compare_exchange_weak(state, state - 1));
    return (state & kInFlightMask) == 1 ? Answer::Last : Answer::Counted;
  }

  // Finds or creates the stream once connected, and says every 10 s why the output is not ready.
  void watch() {
    auto last_warning = std::chrono::steady_clock::now();
    std::unique_lock lock(wake_mutex);
    while (!stopping) {
      if (connected && !verified) {
        lock.unlock();
        const auto result = verify_stream();
        lock.lock();
        if (result) {
          verified = true;
          continue;
        }
        if (std::chrono::steady_clock::now() - last_warning >= kNotReadyWarningInterval) {
          last_warning = std::chrono::steady_clock::now();
          QM_LOG(log::Level::Warn, TARGET, "NATS stream not ready, relay paused",
                 log::display("stream", settings.stream),
                 log::display("err", result.error().message()));
        }
      } else if (!connected &&
                 std::chrono::steady_clock::now() - last_warning >= kNotReadyWarningInterval) {
        last_warning = std::chrono::steady_clock::now();
        QM_LOG(log::Level::Warn, TARGET, "NATS not connected, relay paused",
               log::display("servers", fmt::format("{}", fmt::join(settings.servers, ","))));
      }
      wake.wait_for(lock, std::chrono::seconds(1));
    }
  }

  // One request to the server's stream API: its JSON answer, or what went wrong.
  std::expected<std::string, ApiError> api(const std::string& subject, std::string_view body) {
    natsMsg* reply = nullptr;
    const natsStatus s = natsConnection_Request(&reply, connection, subject.c_str(), body.data(),
                                                static_cast<int>(body.size()), kApiTimeoutMs);
    if (s != NATS_OK) return std::unexpected(ApiError{0, status_text(s)});
    std::string answer(natsMsg_GetData(reply),
                       static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    if (auto error = api_error(answer)) return std::unexpected(std::move(*error));
    return answer;
  }

  Result<void> verify_stream() {
    auto info = api("$JS.API.STREAM.INFO." + settings.stream, "");
    if (info) {
      const auto config = json_member(*info, "config").value_or("{}");
      const auto field = [&](std::string_view key) {
        return json_integer(json_member(config, key)).value_or(0);
      };
      QM_LOG(log::Level::Info, TARGET, "NATS stream in use",
             log::display("stream", settings.stream), log::i64("replicas", field("num_replicas")),
             log::i64("max_age_secs", field("max_age") / 1'000'000'000),
             log::i64("max_bytes", field("max_bytes")),
             log::i64("duplicate_window_secs", field("duplicate_window") / 1'000'000'000));
      return {};
    }
    if (info.error().code != kStreamNotFound) return std::unexpected(Error(info.error().text));
    if (!settings.create_stream) {
      return std::unexpected(Error(fmt::format("stream {} does not exist", settings.stream)));
    }
    const std::string subjects = settings.subject_prefix + ".>";
    // The stream name and prefix are checked when the configuration loads: neither needs quoting.
    const std::string config =
        fmt::format(R"({{"name":"{}","subjects":["{}"],"retention":"limits","storage":"file",)"
                    R"("max_age":{},"max_bytes":{},"num_replicas":{},"duplicate_window":{},)"
                    R"("discard":"old"}})",
                    settings.stream, subjects, nanoseconds(settings.max_age),
                    settings.max_bytes ? static_cast<std::int64_t>(*settings.max_bytes) : -1,
                    settings.replicas, nanoseconds(settings.duplicate_window));
    if (auto created = api("$JS.API.STREAM.CREATE." + settings.stream, config); !created) {
      return std::unexpected(Error(fmt::format("create stream: {}", created.error().text)));
    }
    QM_LOG(log::Level::Info, TARGET, "NATS stream created", log::display("stream", settings.stream),
           log::display("subjects", subjects), log::i64("replicas", settings.replicas));
    return {};
  }

  const Nats settings;
  AckTracker& tracker;
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  natsSubscription* acks = nullptr;
  std::string reply_prefix;  // set before the subscription, then only read
  // The round in the high half, the messages of the round published and not yet answered in
  // the low half, changed together: answers to a round given up on by `forget_in_flight` are
  // ignored when they come, and never count out a message of a later round.
  static constexpr std::uint64_t kInFlightMask = 0xFFFF'FFFF;
  std::atomic<std::uint64_t> flight{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> verified{false};
  std::atomic<bool> failed{false};
  std::mutex wake_mutex;
  std::condition_variable wake;
  std::condition_variable answered;  // the last message in flight was answered
  bool stopping = false;             // guarded by wake_mutex
  std::thread watcher;
  std::atomic<bool> answers_done{false};
  std::thread answer_reader;
};

Result<std::unique_ptr<NatsOutput>> NatsOutput::start(const Nats& settings, AckTracker& tracker) {
  // Exposed from the start, at 0, by a service that publishes to a stream.
  metrics::nats_published();
  metrics::nats_publish_errors();
  metrics::nats_invalid_subjects();
  metrics::nats_connected();
  metrics::nats_pending_acks();
  auto impl = std::make_unique<Impl>(settings, tracker);
  if (auto configured = impl->configure(); !configured) {
    return std::unexpected(std::move(configured.error()));
  }
  return std::unique_ptr<NatsOutput>(new NatsOutput(std::move(impl)));
}

NatsOutput::NatsOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NatsOutput::~NatsOutput() = default;

bool NatsOutput::ready() const { return impl_->connected && impl_->verified; }
bool NatsOutput::connected() const { return impl_->connected; }
bool NatsOutput::failed() const { return impl_->failed; }
std::size_t NatsOutput::pending() const { return impl_->tracker.unacknowledged(); }

bool NatsOutput::publish(const std::string& subject, std::string_view payload, std::int64_t seq,
                         std::uint32_t index) {
  const auto id = nats_message_id(seq, index);
  // Counted before it goes out: its answer may come before this thread runs again.
  const auto round = static_cast<std::uint32_t>(impl_->flight.fetch_add(1) >> 32);
  std::array<char, 128> reply{};
  fmt::format_to_n(reply.data(), reply.size() - 1, "{}.{}.{}", impl_->reply_prefix, round,
                   id.data());
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject.c_str(), reply.data(), payload.data(),
                                static_cast<int>(payload.size()));
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.data());
  std::array<char, 24> seq_text{};
  std::to_chars(seq_text.data(), seq_text.data() + seq_text.size() - 1, seq);
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Quillmere-Seq", seq_text.data());
  if (s == NATS_OK) s = natsConnection_PublishMsg(impl_->connection, msg);
  natsMsg_Destroy(msg);
  if (s != NATS_OK) {
    metrics::nats_publish_errors().increment();
    if (!impl_->failed.exchange(true)) {
      QM_LOG(log::Level::Warn, TARGET, "NATS publish failed", log::display("err", status_text(s)));
    }
    // Never to be answered; the failure makes the caller give up on the round.
    impl_->count_answer(round);
    return false;
  }
  return true;
}

void NatsOutput::update_gauges() const {
  metrics::nats_connected().set(connected() ? 1 : 0);
  metrics::nats_pending_acks().set(static_cast<std::int64_t>(pending()));
}

void NatsOutput::forget_in_flight() {
  std::uint64_t state = impl_->flight.load();
  while (!impl_->flight.compare_exchange_weak(state, ((state >> 32) + 1) << 32)) {
  }
  impl_->tracker.forget_in_flight();
  impl_->failed = false;
}

bool NatsOutput::wait_acknowledged(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->wake_mutex);
  return impl_->answered.wait_for(
      lock, timeout, [this] { return (impl_->flight.load() & Impl::kInFlightMask) == 0; });
}

}  // namespace quillmere
