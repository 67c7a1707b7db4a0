#include "outputs/nats/nats_output.hpp"

#include <fmt/format.h>
#include <nats/nats.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fd.hpp"
#include "base/text_hash.hpp"
#include "base/thread_annotations.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"
#include "outputs/nats/in_flight.hpp"
#include "outputs/nats/nats_publisher.hpp"
#include "outputs/nats/nats_stream.hpp"
#include "outputs/nats/nats_subject.hpp"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quillmere_translator::nats";
constexpr auto kNotReadyWarningInterval = std::chrono::seconds(10);
constexpr std::int64_t kLibraryShutdownMs = 10'000;
// A message unanswered this long is published again, on a new publishing connection; a stream
// that leaves messages waiting this long is "not acknowledging".
constexpr std::int64_t kAckTimeoutMs = 5'000;
// A publishing connection that failed is made again after this long at the earliest.
constexpr auto kPublisherRetry = std::chrono::seconds(1);
// A write to the server that blocks this long ends the connection, which is then made again.
constexpr std::int64_t kWriteDeadlineMs = 5'000;
// A server that answers no ping for this long is taken for gone.
constexpr std::int64_t kPingIntervalMs = 5'000;
constexpr int kMaxPingsOut = 3;
// Bytes of JSON held for the stream at most, whatever `max_pending` allows: events near the
// server's max_payload would otherwise hold gigabytes.
constexpr std::size_t kMaxPendingBytes = std::size_t{64} << 20;
// What the two headers add to a message at most, for the max_payload check.
constexpr std::int64_t kHeaderBytes = 128;
// Messages published again under the lock at a time, so the relay reader never waits long for it.
constexpr std::size_t kRepublishBatch = 256;
// Frames queued, or answers come, that wake the output's thread at most; fewer wait for the
// reader's next pause, or for the thread's next look.
constexpr std::size_t kWakeBatch = 256;
constexpr auto kDurableReportInterval = std::chrono::milliseconds(100);
// Subjects kept for sharing at most: far more than the collections in use.
constexpr std::size_t kMaxSubjects = 4096;
constexpr auto kMinRetryPause = std::chrono::milliseconds(100);
constexpr auto kMaxRetryPause = std::chrono::seconds(1);
// How often the output's thread looks at its connection and its stream without being woken.
constexpr auto kWatchInterval = std::chrono::milliseconds(250);
// How often the stream's answers are read at most while there is room: they wait in the socket.
constexpr auto kAnswerInterval = std::chrono::milliseconds(2);
constexpr auto kMinTurn = std::chrono::milliseconds(1);
// The server's code for a stream its API does not know.
constexpr jsErrCode kStreamNotFound = JSStreamNotFoundErr;
// How long the connection made to learn why the servers refuse the service may take.
constexpr std::int64_t kProbeTimeoutMs = 2'000;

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

std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

// The options of a connection to `settings`' servers: credentials from their files or the
// environment, TLS demanded by a tls:// URL or a CA file.
Result<natsOptions*> connection_options(const Nats& settings) {
  auto user = secret(settings.user_env, "user_env");
  auto password = secret(settings.password_env, "password_env");
  auto token = secret(settings.token_env, "token_env");
  for (const auto* read : {&user, &password, &token}) {
    if (!*read) return std::unexpected(read->error());
  }
  natsOptions* options = nullptr;
  natsStatus s = natsOptions_Create(&options);
  std::vector<const char*> urls;
  urls.reserve(settings.servers.size());
  for (const std::string& url : settings.servers) urls.push_back(url.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK && (nats_requires_tls(settings.servers) || settings.tls_ca_file)) {
    s = natsOptions_SetSecure(options, true);
  }
  if (s == NATS_OK && settings.tls_ca_file) {
    s = natsOptions_LoadCATrustedCertificates(options, settings.tls_ca_file->c_str());
  }
  if (s == NATS_OK && settings.credentials_file) {
    s = natsOptions_SetUserCredentialsFromFiles(options, settings.credentials_file->c_str(),
                                                nullptr);
  }
  if (s == NATS_OK && settings.user_env) {
    s = natsOptions_SetUserInfo(options, user->c_str(), password->c_str());
  }
  if (s == NATS_OK && settings.token_env) s = natsOptions_SetToken(options, token->c_str());
  if (s == NATS_OK) s = natsOptions_SetName(options, "quillmere-translator");
  if (s != NATS_OK) {
    natsOptions_Destroy(options);
    return std::unexpected(Error(fmt::format("NATS options: {}", nats_status_text(s))));
  }
  return options;
}

// One connection attempt to `settings`' servers within `timeout`, without retries: for a look
// at the server, not for publishing.
using Connection = std::unique_ptr<natsConnection, decltype(&natsConnection_Destroy)>;
Result<Connection> connect_once(const Nats& settings, std::chrono::milliseconds timeout) {
  auto made = connection_options(settings);
  if (!made) return std::unexpected(std::move(made).error());
  const std::unique_ptr<natsOptions, decltype(&natsOptions_Destroy)> options(*made,
                                                                             natsOptions_Destroy);
  natsConnection* connection = nullptr;
  natsStatus s = natsOptions_SetTimeout(options.get(), timeout.count());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options.get(), 0);
  if (s == NATS_OK) s = natsConnection_Connect(&connection, options.get());
  Connection owned(connection, natsConnection_Destroy);
  if (s != NATS_OK) return std::unexpected(Error(nats_status_text(s)));
  return owned;
}

// The configuration of the stream the service creates.
struct StreamConfig {
  std::string subjects_text;
  const char* subjects[1] = {nullptr};
  jsStreamConfig config{};

  explicit StreamConfig(const Nats& settings) : subjects_text(settings.subject_prefix + ".>") {
    jsStreamConfig_Init(&config);
    subjects[0] = subjects_text.c_str();
    config.Name = settings.stream.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Retention = js_LimitsPolicy;
    config.Storage = js_FileStorage;
    config.MaxAge = nanoseconds(settings.max_age);
    config.MaxBytes = settings.max_bytes ? static_cast<std::int64_t>(*settings.max_bytes) : -1;
    config.Replicas = settings.replicas;
    config.Duplicates = nanoseconds(settings.duplicate_window);
    config.Discard = js_DiscardOld;
  }
};

// What verifying the stream found.
struct StreamCheck {
  enum class Kind { Ready, NotReady, Incompatible } kind;
  std::string text;
};

// The stream's information, settings included. The library now and then hands back an answer
// without the settings: that is asked again a few times, then taken as no answer (NATS_ERR).
using StreamInfo = std::unique_ptr<jsStreamInfo, decltype(&jsStreamInfo_Destroy)>;
natsStatus stream_info(StreamInfo& info, jsCtx* js, const std::string& stream, jsErrCode* code) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    jsStreamInfo* raw = nullptr;
    const natsStatus s = js_GetStreamInfo(&raw, js, stream.c_str(), nullptr, code);
    info.reset(raw);
    if (s != NATS_OK || info->Config != nullptr) return s;
  }
  info.reset();
  return NATS_ERR;
}

// Finds the stream, or creates it, and checks that it takes the service's messages.
StreamCheck verify_stream(jsCtx* js, const Nats& settings, std::int64_t max_payload) {
  StreamInfo info(nullptr, jsStreamInfo_Destroy);
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = stream_info(info, js, settings.stream, &code);
  if (s == NATS_OK) {
    const jsStreamConfig& c = *info->Config;
    if (auto problem = stream_incompatibility(c, settings.subject_prefix, max_payload)) {
      return {StreamCheck::Kind::Incompatible, std::move(*problem)};
    }
    QM_LOG(log::Level::Info, kTarget, "NATS stream in use", log::display("stream", settings.stream),
           log::i64("replicas", c.Replicas), log::i64("max_age_secs", c.MaxAge / 1'000'000'000),
           log::i64("max_bytes", c.MaxBytes),
           log::i64("duplicate_window_secs", c.Duplicates / 1'000'000'000));
    return {StreamCheck::Kind::Ready, {}};
  }
  if (code != kStreamNotFound) return {StreamCheck::Kind::NotReady, nats_status_text(s)};
  if (!settings.create_stream) {
    return {StreamCheck::Kind::NotReady, fmt::format("stream {} does not exist", settings.stream)};
  }
  StreamConfig config(settings);
  jsStreamInfo* created = nullptr;
  s = js_AddStream(&created, js, &config.config, nullptr, &code);
  if (s != NATS_OK) {
    return {StreamCheck::Kind::NotReady, fmt::format("create stream: {}", nats_status_text(s))};
  }
  jsStreamInfo_Destroy(created);
  QM_LOG(log::Level::Info, kTarget, "NATS stream created", log::display("stream", settings.stream),
         log::display("subjects", config.subjects_text), log::i64("replicas", settings.replicas));
  return {StreamCheck::Kind::Ready, {}};
}

// The stream's answer to one message.
struct Answer {
  enum class Kind : std::uint8_t { Stored, Refused, Retry } kind;
  std::int64_t seq;
  std::uint32_t index;
  std::string_view reason;  // Refused: a label of quillmere_nats_rejected_total
  std::string text;         // Retry: what went wrong
};

// Whether an error answer is for good: a message the stream refuses by its own limits.
std::optional<std::string_view> refusal_reason(std::int64_t code, std::string_view text) {
  if (code == JSStreamMessageExceedsMaximumErr) return "max_msg_size";
  if (code == JSStreamStoreFailedErr && text.find("maximum") != std::string_view::npos) {
    return "stream_limits";
  }
  return std::nullopt;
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

struct NatsOutput::Impl {
  explicit Impl(const Nats& s)
      : settings(s),
        rejected_subject(std::make_shared<const std::string>(s.subject_prefix + ".rejected")),
        wake_batch(std::clamp<std::size_t>(s.max_pending / 4, 1, kWakeBatch)) {}

  ~Impl() {
    closing = true;  // the connection's end below is ours, not a failure to warn of
    stopping = true;
    ring();
    // The thread waits in slices that look at `stopping`, a connection attempt included.
    if (worker.joinable()) worker.join();
    publisher.reset();
    {
      MutexLock lock(mutex);
      close_connection();
    }
    if (options != nullptr) natsOptions_Destroy(options);
    // The library calls back from its own threads (connection events, acknowledgements) even
    // after the objects above are gone; this object must outlive the last such call.
    if (const natsStatus s = nats_CloseAndWait(kLibraryShutdownMs); s != NATS_OK) {
      QM_LOG(log::Level::Warn, kTarget, "NATS client threads did not end",
             log::display("err", natsStatus_GetText(s)));
    }
  }

  Result<void> connect() {
    if (wake_fd.get() < 0) {
      return std::unexpected(
          Error(fmt::format("eventfd: {}", std::system_category().message(errno))));
    }
    auto made = connection_options(settings);
    if (!made) return std::unexpected(std::move(made).error());
    options = *made;
    // The checks above read every secret; these reads cannot fail.
    publisher_settings.user = secret(settings.user_env, "user_env").value_or("");
    publisher_settings.password = secret(settings.password_env, "password_env").value_or("");
    publisher_settings.token = secret(settings.token_env, "token_env").value_or("");
    publisher_settings.credentials_file = settings.credentials_file;
    publisher_settings.tls_ca_file = settings.tls_ca_file;
    publisher_settings.require_tls = nats_requires_tls(settings.servers) || settings.tls_ca_file;
    publisher_settings.timeout = std::chrono::milliseconds(kAckTimeoutMs);
    natsStatus s = natsOptions_SetMaxReconnect(options, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, 500);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(options, kPingIntervalMs);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options, kMaxPingsOut);
    if (s == NATS_OK) s = natsOptions_SetWriteDeadline(options, kWriteDeadlineMs);
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(options, true, on_connected, this);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options, on_connected, this);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options, on_disconnected, this);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(options, on_disconnected, this);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(options, on_error, this);
    if (s != NATS_OK) {
      return std::unexpected(Error(fmt::format("NATS options: {}", nats_status_text(s))));
    }
    {
      MutexLock lock(mutex);
      // A server that refuses the service may close the connection at once; that is retried.
      if (s = open_connection(); s != NATS_OK && s != NATS_CONNECTION_CLOSED) {
        return std::unexpected(Error(fmt::format("NATS connect: {}", nats_status_text(s))));
      }
    }
    worker = std::thread([this] { run_worker(); });
    return {};
  }

  // The connection, the stream context over it, and the leader advisories of the stream. With
  // retries on, a server that is not there yet is not an error: the client keeps trying.
  natsStatus open_connection() QM_REQUIRES(mutex) {
    natsStatus s = natsConnection_Connect(&connection, options);
    if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;
    jsOptions js_options;
    jsOptions_Init(&js_options);
    if (s == NATS_OK) s = open_stream_context(&js, connection, &js_options);
    // A new leader of the stream may have lost what its predecessor had not stored yet.
    const std::string leader_subject =
        "$JS.EVENT.ADVISORY.STREAM.LEADER_ELECTED." + settings.stream;
    if (s == NATS_OK) {
      s = natsConnection_Subscribe(&leader_events, connection, leader_subject.c_str(), on_leader,
                                   this);
    }
    if (s == NATS_OK && natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) {
      on_connected(connection, this);
    }
    return s;
  }

  // The client library gives a connection up for good after repeated authorization failures;
  // the service makes a new one, so a server that comes to accept it is found again.
  void reopen_if_closed() QM_REQUIRES(mutex) {
    if (connection != nullptr && !natsConnection_IsClosed(connection)) return;
    close_connection();
    open_connection();
  }

  void close_connection() QM_REQUIRES(mutex) {
    if (leader_events != nullptr) natsSubscription_Destroy(leader_events);
    if (js != nullptr) jsCtx_Destroy(js);
    if (connection != nullptr) natsConnection_Destroy(connection);
    leader_events = nullptr;
    js = nullptr;
    connection = nullptr;
  }

  // The library's callbacks: none of them takes `mutex`, so none waits for a thread that publishes.

  static void on_connected(natsConnection* nc, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    self->max_payload = natsConnection_GetMaxPayload(nc);
    self->progress_ns = now_ns();  // acknowledgements are awaited from now on
    if (!self->connected.exchange(true)) QM_LOG(log::Level::Info, kTarget, "NATS connected");
    // What was in flight on the old connection is published again before anything new.
    self->retry_requested = true;
    self->wake_worker();
  }

  static void on_disconnected(natsConnection*, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    self->retry_requested = true;
    if (self->connected.exchange(false) && !self->closing) {
      QM_LOG(log::Level::Warn, kTarget, "NATS disconnected");
    }
    self->notify();
    self->wake_worker();
  }

  static void on_error(natsConnection*, natsSubscription*, natsStatus s, void*) {
    QM_LOG(log::Level::Warn, kTarget, "NATS error", log::display("err", natsStatus_GetText(s)));
  }

  static void on_leader(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    natsMsg_Destroy(msg);
    auto* self = static_cast<Impl*>(closure);
    QM_LOG(log::Level::Info, kTarget, "NATS stream has a new leader",
           log::display("stream", self->settings.stream));
    self->retry_requested = true;
    self->leader_changed = true;
    // Past the coalescing of wake_worker: this must also end a retry pause under way.
    self->ring();
  }

  // The stream's answer to one message, applied with the next answers.
  void take_answer(const PublishAnswer& a) {
    Answer answer{Answer::Kind::Stored, a.seq, a.index, {}, {}};
    if (a.kind == PublishAnswer::Kind::NoResponders) {
      answer.kind = Answer::Kind::Retry;
      answer.text = "no responders";
    } else if (a.kind == PublishAnswer::Kind::Refused) {
      const auto reason = refusal_reason(a.err_code, a.description);
      answer.kind = reason ? Answer::Kind::Refused : Answer::Kind::Retry;
      answer.reason = reason.value_or("");
      answer.text = std::string(a.description);
    }
    MutexLock lock(answers_mutex);
    answers.push_back(std::move(answer));
  }

  // Held and queued messages are near the bounds: room for the reader depends on the next answers.
  bool near_bound() const {
    return unstored.load() + queued_messages.load() + wake_batch >= settings.max_pending ||
           unstored_bytes.load() + queued_bytes.load() + kMaxPendingBytes / 8 >= kMaxPendingBytes;
  }

  // Reports a change to the relay reader, once until it has taken the status again.
  void notify() {
    if (notified.exchange(true)) return;
    std::lock_guard lock(changed_mutex);
    if (changed) {
      changed();
    } else {
      notified = false;
    }
  }

  // Wakes the output's thread; costs an atomic exchange while a wake-up is on its way already.
  void wake_worker() {
    if (wake_pending.exchange(true)) return;
    ring();
  }

  void ring() const {
    const eventfd_t one = 1;
    ::eventfd_write(wake_fd.get(), one);  // fails only when the counter is full: rung already
  }

  // Waits for a wake-up, an answer on the publishing connection, room on it for what waits, or
  // `timeout`; false once the output stops.
  bool wait_worker(std::chrono::milliseconds timeout) {
    // One turn per kMinTurn at most while there is room: under a steady stream the reader's
    // wake-ups and the answers then come a batch per turn, not a thread switch for each few.
    if (const auto since = Clock::now() - turn_at; since < kMinTurn && !near_bound()) {
      std::this_thread::sleep_for(kMinTurn - since);
    }
    std::array<pollfd, 2> fds{pollfd{.fd = wake_fd.get(), .events = POLLIN, .revents = 0},
                              pollfd{.fd = -1, .events = 0, .revents = 0}};
    if (publisher) {
      fds[1].fd = publisher->fd();
      if (publisher->pending() > 0) fds[1].events |= POLLOUT;
      // Answers are taken a batch at a time, at most every kAnswerInterval, unless room for the
      // relay reader depends on them: a wake-up for each few answers costs more than they do.
      const auto since = Clock::now() - answers_read_at;
      if (since >= kAnswerInterval || near_bound()) {
        fds[1].events |= POLLIN;
      } else {
        timeout = std::min(timeout,
                           std::chrono::ceil<std::chrono::milliseconds>(kAnswerInterval - since));
      }
    }
    if (!stopping) ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    turn_at = Clock::now();
    eventfd_t count = 0;
    ::eventfd_read(wake_fd.get(), &count);
    wake_pending = false;
    return !stopping;
  }

  // Something went wrong with what is in flight: it is all published again, in order, before
  // anything new goes out.
  void request_retry(std::string_view problem) {
    metrics::nats_publish_errors().increment();
    if (!retry_requested.exchange(true) &&
        Clock::now() - last_retry_warning >= kNotReadyWarningInterval) {
      last_retry_warning = Clock::now();
      QM_LOG(log::Level::Warn, kTarget, "NATS publish failed, publishing again",
             log::display("err", problem), log::u64("pending", unstored.load()));
    }
    wake_worker();
  }

  // Publishes one message in the current round; false when it failed and a retry is due.
  bool publish(std::int64_t seq, InFlight::Message& m) QM_REQUIRES(mutex) {
    m.round = round;
    if (!m.stub &&
        static_cast<std::int64_t>(m.event->json().size()) + kHeaderBytes > max_payload.load()) {
      refuse(seq, m, "max_payload");
      return !retry_requested;
    }
    return send(seq, m);
  }

  // Hands one message to the client library; false when it failed and a retry is due.
  bool send(std::int64_t seq, InFlight::Message& m) QM_REQUIRES(mutex) {
    if (!publisher) {
      request_retry("no connection");
      return false;
    }
    publisher->add(*m.subject, seq, m.index, m.event->json());
    return true;
  }

  // The stream can never take this event: counted and logged, and a stub stands in for it, so
  // stream readers see the gap and the cursor moves past it. A stub refused as well is given up.
  // The stub goes out at once, out of the round's order: it answers for a message already sent.
  void refuse(std::int64_t seq, InFlight::Message& m, std::string_view reason) QM_REQUIRES(mutex) {
    if (m.stub) {
      // Applied with the next answers: storing it now could pop the frame under a caller.
      MutexLock lock(answers_mutex);
      answers.push_back(Answer{Answer::Kind::Stored, seq, m.index, {}, {}});
      return;
    }
    const std::size_t bytes = m.event->json().size();
    metrics::nats_rejected().with(reason).increment();
    // The relay decides how often this happens: a line per event would let it flood the log.
    QM_LOG_LIMITED(log::Level::Warn, kTarget,
                   "NATS stream cannot take an event, a stub stands in for it",
                   log::i64("seq", seq), log::u64("index", m.index), log::u64("bytes", bytes),
                   log::display("reason", reason));
    in_flight.replace(m, rejected_subject,
                      OutgoingEvent::make(fmt::format(
                          R"({{"kind":"rejected","seq":{},"index":{},"bytes":{},"reason":"{}"}})",
                          seq, m.index, bytes, reason)));
    if (connected && !retry_requested) send(seq, m);
  }

  // Takes the answers that came since the last call. A retry asked for before the library gave
  // back what was in flight is dropped with `drop_retries`: that is being retried already.
  void apply_answers(bool drop_retries) QM_REQUIRES(mutex) {
    {
      MutexLock lock(answers_mutex);
      taken.swap(answers);
    }
    for (Answer& answer : taken) {
      switch (answer.kind) {
        case Answer::Kind::Stored:
          if (in_flight.store(answer.seq, answer.index)) {
            metrics::nats_published().increment();
            progress_ns = now_ns();
            stored_since_retry = true;
          }
          break;
        case Answer::Kind::Refused:
          if (InFlight::Message* m = in_flight.waiting(answer.seq, answer.index)) {
            refuse(answer.seq, *m, answer.reason);
          }
          break;
        case Answer::Kind::Retry:
          if (!drop_retries) request_retry(answer.text);
          break;
      }
    }
    taken.clear();
  }

  // The relay reader's thread: the frame joins the queue of the output's thread, which publishes
  // it. Nothing here waits for the server, and a steady stream allocates nothing here.
  void take(const FrameEvents& frame) {
    if (!frame.seq) return;
    std::size_t messages = 0;
    std::size_t bytes = 0;
    {
      MutexLock lock(queue_mutex);
      // A frame starts with an entry without an event, so that one with none is held as well.
      queue.push_back(Queued{.seq = *frame.seq, .index = 0, .subject = nullptr, .event = nullptr});
      // Messages are numbered by the event's place in the frame, filtered ones included, so a
      // replayed frame gets the same ids whatever the filter.
      for (std::size_t i = 0; i < frame.encoded.size(); ++i) {
        if (!frame.encoded[i]) continue;
        queue.push_back(Queued{.seq = *frame.seq,
                               .index = static_cast<std::uint32_t>(i),
                               .subject = subject_of(frame.events[i]),
                               .event = frame.encoded[i]});
        ++messages;
        bytes += frame.encoded[i]->json().size();
      }
    }
    queued_messages += messages;
    queued_bytes += bytes;
    // Frames go out in batches: at the reader's next wait for the network (flush), or once a
    // batch is queued under a stream that never pauses.
    if (queued_messages.load() >= wake_batch) wake_worker();
  }

  // The subject of an event, one string per subject for all its messages. Collections come from
  // the relay, so the table is bounded: past kMaxSubjects it starts again.
  std::shared_ptr<const std::string> subject_of(const Event& event) QM_REQUIRES(queue_mutex) {
    if (!nats_subject(subject_text, settings.subject_prefix, event)) {
      metrics::nats_invalid_subjects().increment();  // went under <prefix>.commit._invalid
    }
    if (const auto found = subjects.find(subject_text); found != subjects.end()) {
      return found->second;
    }
    if (subjects.size() >= kMaxSubjects) subjects.clear();
    auto made = std::make_shared<const std::string>(subject_text);
    subjects.emplace(subject_text, made);
    return made;
  }

  // Moves the frames the reader queued into what is held, in order.
  void take_queue() QM_REQUIRES(mutex) {
    {
      MutexLock lock(queue_mutex);
      taken_queue.swap(queue);
    }
    std::size_t messages = 0;
    std::size_t bytes = 0;
    bool open = false;
    for (Queued& q : taken_queue) {
      if (!q.event) {
        if (open) in_flight.end_frame();
        in_flight.add_frame(q.seq);
        open = true;
        continue;
      }
      ++messages;
      bytes += q.event->json().size();
      in_flight.add_message(q.index, std::move(q.subject), std::move(q.event));
    }
    if (open) in_flight.end_frame();
    taken_queue.clear();
    // Counted as held before they stop counting as queued, so the reader never sees fewer.
    unstored = in_flight.unstored();
    unstored_bytes = in_flight.unstored_bytes();
    queued_messages -= messages;
    queued_bytes -= bytes;
  }

  // The relay reader's thread: read without a lock, so the reader never waits for this output.
  DurableStatus take_status() {
    notified = false;
    const std::int64_t durable = durable_seq.load();
    DurableStatus status{
        .room = has_room(),
        .durable_seq = durable == kNoSeq ? std::nullopt : std::optional(durable),
        .failure = std::nullopt,
    };
    if (!status.room) room_denied = true;
    if (failed) {
      MutexLock lock(failure_mutex);
      status.failure = failure;
    }
    return status;
  }

  // The output's own thread: waits for the connection and the stream, publishes what the reader
  // queued, publishes again what is in flight after a failure, and watches the acknowledgements.
  void run_worker() {
    auto retry_pause = Clock::duration::zero();
    while (wait_worker(std::chrono::duration_cast<std::chrono::milliseconds>(kWatchInterval))) {
      if (!connected) {
        drop_publisher();
        report_connection_failure();
        continue;
      }
      if (!verified && !verify()) continue;
      if (!open_publisher()) {
        watch_acknowledgements();
        continue;
      }
      read_answers();
      if (leader_changed.exchange(false)) retry_pause = Clock::duration::zero();
      if (retry_requested) {
        // A retry that stored nothing since the last one waits longer before the next.
        retry_pause =
            stored_since_retry.exchange(false)
                ? Clock::duration::zero()
                : std::clamp<Clock::duration>(retry_pause * 2, kMinRetryPause, kMaxRetryPause);
        if (retry_pause > Clock::duration::zero() && !pause_worker(retry_pause)) return;
        start_round();
      }
      publish_held();
      flush_publisher();
      watch_acknowledgements();
    }
    drop_publisher();
  }

  // The publishing connection, to the server the library is connected to; made again after a
  // failure, at most every kPublisherRetry. What is in flight then goes out on the new one.
  bool open_publisher() {
    if (publisher) return true;
    if (Clock::now() - last_publisher_attempt < kPublisherRetry) return false;
    last_publisher_attempt = Clock::now();
    PublisherSettings target = publisher_settings;
    {
      MutexLock lock(mutex);
      std::array<char, 512> url{};
      if (connection == nullptr ||
          natsConnection_GetConnectedUrl(connection, url.data(), url.size()) != NATS_OK ||
          url[0] == '\0') {
        return false;
      }
      target.url = url.data();
    }
    auto made = NatsPublisher::connect(target, [this] { return stopping.load(); });
    if (!made) {
      if (made.error().message() != last_publisher_problem) {
        QM_LOG(log::Level::Warn, kTarget, "NATS publishing connection failed",
               log::display("err", made.error().message()), log::display("server", target.url));
      }
      last_publisher_problem = made.error().message();
      return false;
    }
    last_publisher_problem.clear();
    publisher = std::move(*made);
    max_payload = publisher->max_payload();
    retry_requested = true;
    return true;
  }

  void drop_publisher() {
    if (!publisher) return;
    publisher.reset();
    retry_requested = true;
  }

  // The answers that came on the publishing connection; a failed connection is dropped.
  void read_answers() {
    if (!publisher) return;
    answers_read_at = Clock::now();
    auto read = publisher->read([this](const PublishAnswer& a) { take_answer(a); });
    if (!read) {
      request_retry(read.error().message());
      drop_publisher();
    }
  }

  void flush_publisher() {
    if (!publisher) return;
    if (auto written = publisher->flush(); !written) {
      request_retry(written.error().message());
      drop_publisher();
    }
  }

  // Sleeps unless the output stops or the stream gets a new leader first; false when it stops.
  bool pause_worker(Clock::duration pause) {
    const auto until = Clock::now() + pause;
    while (!stopping && !leader_changed && Clock::now() < until) {
      pollfd p{.fd = wake_fd.get(), .events = POLLIN, .revents = 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
      eventfd_t count = 0;
      ::eventfd_read(wake_fd.get(), &count);
      wake_pending = false;
    }
    return !stopping;
  }

  // Says why the server is not reached, in the server's own words (an authorization violation, a
  // TLS demand), once per change; and every 10 s that the relay waits. The client library keeps
  // only "no server available" once it retries, so a connection of its own, made every 10 s,
  // asks the server why.
  void report_connection_failure() {
    if (Clock::now() - last_not_ready_warning < kNotReadyWarningInterval) return;
    last_not_ready_warning = Clock::now();
    {
      MutexLock lock(mutex);
      reopen_if_closed();
    }
    std::string problem = probe_connection();
    if (!problem.empty() && problem != last_connection_problem) {
      QM_LOG(log::Level::Warn, kTarget, "NATS connection failed", log::display("err", problem),
             log::display("servers", fmt::format("{}", fmt::join(settings.servers, ","))));
    }
    last_connection_problem = std::move(problem);
    QM_LOG(log::Level::Warn, kTarget, "NATS not connected, relay paused",
           log::display("servers", fmt::format("{}", fmt::join(settings.servers, ","))));
  }

  // Why a connection to the servers fails now; empty when one succeeds.
  std::string probe_connection() {
    auto probe = connect_once(settings, std::chrono::milliseconds(kProbeTimeoutMs));
    return probe ? std::string() : probe.error().message();
  }

  // Finds or creates the stream; a stream that would refuse the service's messages is a failure
  // the service stops for.
  bool verify() {
    jsCtx* context = nullptr;
    {
      MutexLock lock(mutex);
      context = js;
    }
    if (context == nullptr) return false;
    const StreamCheck check = verify_stream(context, settings, max_payload.load());
    if (check.kind == StreamCheck::Kind::Incompatible) {
      {
        MutexLock lock(failure_mutex);
        failure = Error(check.text);
      }
      failed = true;
      notify();
      return false;
    }
    if (check.kind == StreamCheck::Kind::NotReady) {
      if (Clock::now() - last_not_ready_warning >= kNotReadyWarningInterval) {
        last_not_ready_warning = Clock::now();
        QM_LOG(log::Level::Warn, kTarget, "NATS stream not ready, relay paused",
               log::display("stream", settings.stream), log::display("err", check.text));
      }
      return false;
    }
    verified = true;
    last_connection_problem.clear();
    retry_requested = true;
    stored_since_retry = true;
    return true;
  }

  // A new round: takes back from the library what is in flight, so that every message not
  // stored goes out again, in order, before anything new.
  void start_round() {
    retry_requested = false;
    MutexLock lock(mutex);
    ++round;
    republishing = true;
    // Answers to what went out before are still good; failures among them are this round's cause.
    apply_answers(true);
    flowing = false;
    publish_status();
  }

  // Publishes, in order, every held message that has not gone out in this round, a batch at a
  // time, taking the reader's new frames and the stream's answers between batches; then reports.
  void publish_held() {
    std::uint64_t again = 0;
    MutexLock lock(mutex);
    for (;;) {
      take_queue();
      apply_answers(false);
      if (retry_requested || !connected) break;
      in_flight.next_in_round(round, kRepublishBatch, batch);
      for (const auto& [seq, message] : batch) {
        if (message->round != 0) ++again;
        if (!publish(seq, *message)) break;
      }
      if (batch.size() < kRepublishBatch || retry_requested) break;
      publish_status();
      flush_publisher();
    }
    if (!retry_requested && connected && republishing) {
      republishing = false;
      if (again > 0 || republished_this_round > 0) {
        QM_LOG(log::Level::Info, kTarget, "NATS events published again",
               log::u64("events", again + republished_this_round));
      }
      republished_this_round = 0;
    } else {
      republished_this_round += again;
    }
    metrics::nats_republished().add(again);
    flowing = !republishing && !retry_requested && connected;
    publish_status();
  }

  // What the relay reader reads without a lock. Reported when room came back after the reader was
  // told there was none, and when the durable seq moved, at most every kDurableReportInterval:
  // the reader looks at the status after every frame anyway, and a report costs it a wake-up.
  void publish_status() QM_REQUIRES(mutex) {
    const auto durable = in_flight.durable_seq().value_or(kNoSeq);
    // Against what was last reported, so a move held back by the interval goes out later.
    const bool moved = durable != reported_durable;
    durable_seq = durable;
    unstored = in_flight.unstored();
    unstored_bytes = in_flight.unstored_bytes();
    if (in_flight.unstored() == 0) progress_ns = now_ns();
    // The reader is told of room only when it was last told there was none.
    const bool room_back = has_room() && room_denied.exchange(false);
    const auto now = Clock::now();
    if (room_back || (moved && now - durable_reported_at >= kDurableReportInterval)) {
      if (moved) {
        durable_reported_at = now;
        reported_durable = durable;
      }
      notify();
    }
  }

  bool has_room() const {
    const std::size_t held = unstored.load() + queued_messages.load();
    const std::size_t bytes = unstored_bytes.load() + queued_bytes.load();
    return flowing && connected && !failed && held < settings.max_pending &&
           bytes < kMaxPendingBytes;
  }

  // A stream that leaves messages unanswered past the timeout is "not acknowledging".
  void watch_acknowledgements() {
    // Without a connection nothing is expected: the stall, if any, ends with acknowledgements.
    if (!connected) return;
    const bool stalled =
        verified && unstored.load() > 0 &&
        now_ns() - progress_ns.load() >
            std::chrono::nanoseconds(std::chrono::milliseconds(kAckTimeoutMs)).count();
    // What the stream leaves unanswered goes out again on a new connection: the server may be
    // frozen, or have lost it; the stream drops the repeats it has.
    if (stalled && Clock::now() - last_ack_retry >= std::chrono::milliseconds(kAckTimeoutMs)) {
      last_ack_retry = Clock::now();
      request_retry("no acknowledgement within 5 s");
      drop_publisher();
    }
    if (stalled == ack_stalled.exchange(stalled)) return;
    if (stalled) {
      QM_LOG(log::Level::Warn, kTarget, "NATS not acknowledging, relay paused",
             log::u64("pending", unstored.load()));
    } else {
      QM_LOG(log::Level::Info, kTarget, "NATS acknowledging again");
    }
  }

  std::optional<std::string_view> problem() const {
    if (!connected) return "nats disconnected";
    if (!verified) return "nats stream not ready";
    if (ack_stalled) return "nats not acknowledging";
    return std::nullopt;
  }

  // A frame the reader handed over, waiting for the output's thread: an entry without an event
  // for the frame, then one for each of its messages.
  struct Queued {
    std::int64_t seq;
    std::uint32_t index;
    std::shared_ptr<const std::string> subject;
    std::shared_ptr<const OutgoingEvent> event;
  };
  static constexpr std::int64_t kNoSeq = std::numeric_limits<std::int64_t>::min();

  const Nats settings;
  const std::shared_ptr<const std::string> rejected_subject;
  const std::size_t wake_batch;  // messages queued that wake the output's thread
  natsOptions* options = nullptr;
  PublisherSettings publisher_settings;

  // The output's thread publishes under it; the connection is replaced under it.
  Mutex mutex;
  natsConnection* connection QM_GUARDED_BY(mutex) = nullptr;
  jsCtx* js QM_GUARDED_BY(mutex) = nullptr;
  natsSubscription* leader_events QM_GUARDED_BY(mutex) = nullptr;
  InFlight in_flight QM_GUARDED_BY(mutex);
  std::uint32_t round QM_GUARDED_BY(mutex) = 1;
  bool republishing QM_GUARDED_BY(mutex) = true;  // a round is under way
  std::uint64_t republished_this_round QM_GUARDED_BY(mutex) = 0;
  Clock::time_point durable_reported_at QM_GUARDED_BY(mutex){};
  std::int64_t reported_durable QM_GUARDED_BY(mutex) = kNoSeq;
  std::vector<Answer> taken QM_GUARDED_BY(mutex);        // kept for capacity
  std::vector<Queued> taken_queue QM_GUARDED_BY(mutex);  // kept for capacity
  InFlight::Batch batch QM_GUARDED_BY(mutex);            // kept for capacity

  Mutex queue_mutex;  // held only to add or take frames, never while calling the library
  std::vector<Queued> queue QM_GUARDED_BY(queue_mutex);
  std::string subject_text QM_GUARDED_BY(queue_mutex);  // reused
  std::unordered_map<std::string, std::shared_ptr<const std::string>, TextHash, std::equal_to<>>
      subjects QM_GUARDED_BY(queue_mutex);
  Mutex answers_mutex;  // the same, for the stream's answers
  std::vector<Answer> answers QM_GUARDED_BY(answers_mutex);
  Mutex failure_mutex;
  std::optional<Error> failure QM_GUARDED_BY(failure_mutex);

  // Read without a lock.
  std::atomic<bool> connected{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> verified{false};
  std::atomic<bool> flowing{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> retry_requested{false};
  std::atomic<bool> leader_changed{false};
  std::atomic<bool> stored_since_retry{true};
  std::atomic<bool> ack_stalled{false};
  std::atomic<std::int64_t> max_payload{1 << 20};
  std::atomic<std::int64_t> durable_seq{kNoSeq};
  std::atomic<std::size_t> unstored{0};
  std::atomic<std::size_t> unstored_bytes{0};
  std::atomic<std::size_t> queued_messages{0};
  std::atomic<std::size_t> queued_bytes{0};
  std::atomic<std::int64_t> progress_ns{0};

  // Reports to the relay reader.
  std::atomic<bool> notified{false};
  std::atomic<bool> room_denied{true};  // the reader was last told there was no room
  std::mutex changed_mutex;
  std::function<void()> changed;

  // The output's thread.
  std::atomic<bool> wake_pending{false};
  std::atomic<bool> stopping{false};
  Fd wake_fd{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  std::unique_ptr<NatsPublisher> publisher;  // the thread's own
  Clock::time_point last_publisher_attempt{};
  Clock::time_point last_ack_retry{};
  Clock::time_point answers_read_at{};
  Clock::time_point turn_at{};
  std::string last_publisher_problem;
  std::thread worker;
  std::string last_connection_problem;
  Clock::time_point last_not_ready_warning{};
  Clock::time_point last_retry_warning{};
};

Result<std::unique_ptr<NatsOutput>> NatsOutput::start(const Nats& settings) {
  // Exposed from the start, at 0, by a service that publishes to a stream.
  metrics::nats_published();
  metrics::nats_publish_errors();
  metrics::nats_invalid_subjects();
  metrics::nats_connected();
  metrics::nats_pending_acks();
  metrics::nats_republished();
  metrics::nats_ack_stalled();
  metrics::nats_rejected();
  auto impl = std::make_unique<Impl>(settings);
  if (auto connected = impl->connect(); !connected) {
    return std::unexpected(std::move(connected.error()));
  }
  return std::unique_ptr<NatsOutput>(new NatsOutput(std::move(impl)));
}

NatsOutput::NatsOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NatsOutput::~NatsOutput() = default;

void NatsOutput::take(const FrameEvents& frame) { impl_->take(frame); }
void NatsOutput::flush() { impl_->wake_worker(); }
std::optional<std::string_view> NatsOutput::problem() const { return impl_->problem(); }
DurableStatus NatsOutput::take_status() { return impl_->take_status(); }

void NatsOutput::report_changes(std::function<void()> changed) {
  std::lock_guard lock(impl_->changed_mutex);
  impl_->changed = std::move(changed);
}

void NatsOutput::update_gauges() const {
  metrics::nats_connected().set(impl_->connected ? 1 : 0);
  metrics::nats_pending_acks().set(static_cast<std::int64_t>(impl_->unstored.load()));
  metrics::nats_ack_stalled().set(impl_->ack_stalled ? 1 : 0);
}

Result<std::optional<std::string>> check_nats_stream(const Nats& settings,
                                                     std::chrono::milliseconds timeout) {
  // Options the client refuses are an error; a server that cannot be reached is not.
  if (auto options = connection_options(settings); !options) {
    return std::unexpected(std::move(options).error());
  } else {
    natsOptions_Destroy(*options);
  }
  auto connection = connect_once(settings, timeout);
  if (!connection) {
    return fmt::format("NATS stream not checked: {}", connection.error().message());
  }
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = timeout.count();
  jsCtx* raw_js = nullptr;
  natsStatus s = open_stream_context(&raw_js, connection->get(), &js_options);
  const std::unique_ptr<jsCtx, decltype(&jsCtx_Destroy)> js(raw_js, jsCtx_Destroy);
  StreamInfo info(nullptr, jsStreamInfo_Destroy);
  jsErrCode code = static_cast<jsErrCode>(0);
  if (s == NATS_OK) s = stream_info(info, js.get(), settings.stream, &code);
  if (s == NATS_OK) {
    if (auto problem = stream_incompatibility(*info->Config, settings.subject_prefix,
                                              natsConnection_GetMaxPayload(connection->get()))) {
      return std::unexpected(Error(*problem));
    }
    return std::nullopt;
  }
  if (code != kStreamNotFound) {
    return fmt::format("NATS stream not checked: {}", nats_status_text(s));
  }
  if (!settings.create_stream) {
    return std::unexpected(Error(fmt::format(
        "stream {} does not exist and translator.nats.create_stream is false", settings.stream)));
  }
  return std::nullopt;
}

}  // namespace quillmere
