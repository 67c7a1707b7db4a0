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
#include "quillmere/nats_stream_context.hpp"

namespace quillmere {
namespace {

constexpr std::string_view TARGET = "quillmere_translator::nats";
constexpr auto kNotReadyWarningInterval = std::chrono::seconds(10);
constexpr std::int64_t kLibraryShutdownMs = 10'000;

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

struct NatsOutput::Impl {
  Impl(const Nats& s, AckTracker& t) : settings(s), tracker(t) {}

  ~Impl() {
    {
      std::lock_guard lock(wake_mutex);
      stopping = true;
    }
    wake.notify_all();
    if (watcher.joinable()) watcher.join();
    if (js != nullptr) jsCtx_Destroy(js);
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
    jsOptions jo;
    jsOptions_Init(&jo);
    // No bound in the client, whose stall would block the upstream thread: the upstream pauses
    // at the frame boundary once `max_pending` messages wait, so one frame at most goes over.
    // Nor a per-message timeout, which costs a timer entry and a second delivery per message:
    // the upstream's watch gives up on acknowledgements that stop coming.
    jo.PublishAsync.AckHandler = on_ack;
    jo.PublishAsync.AckHandlerClosure = this;
    s = open_stream_context(&js, connection, &jo);
    if (s != NATS_OK)
      return std::unexpected(Error(fmt::format("NATS stream context: {}", status_text(s))));
    if (s == NATS_OK && natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) {
      connected = true;
    }
    watcher = std::thread([this] { watch(); });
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

  static void on_ack(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    const char* id = nullptr;
    const auto parsed = natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr
                            ? parse_nats_message_id(id)
                            : std::nullopt;
    if (ack != nullptr) metrics::nats_published().increment();
    if (ack != nullptr && parsed) {
      self->tracker.acknowledge(parsed->first, parsed->second);
    } else if (error != nullptr) {
      metrics::nats_publish_errors().increment();
      if (!self->failed.exchange(true)) {
        QM_LOG(log::Level::Warn, TARGET, "NATS publish failed",
               log::display("err", error->ErrText != nullptr ? std::string(error->ErrText)
                                                             : status_text(error->Err)));
      }
    }
    natsMsg_Destroy(msg);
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

  Result<void> verify_stream() {
    jsStreamInfo* info = nullptr;
    jsErrCode code{};
    natsStatus s = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, &code);
    if (s == NATS_OK) {
      const jsStreamConfig& c = *info->Config;
      QM_LOG(log::Level::Info, TARGET, "NATS stream in use",
             log::display("stream", settings.stream), log::i64("replicas", c.Replicas),
             log::i64("max_age_secs", c.MaxAge / 1'000'000'000), log::i64("max_bytes", c.MaxBytes),
             log::i64("duplicate_window_secs", c.Duplicates / 1'000'000'000));
      jsStreamInfo_Destroy(info);
      return {};
    }
    if (s != NATS_NOT_FOUND) return std::unexpected(Error(status_text(s)));
    if (!settings.create_stream) {
      return std::unexpected(Error(fmt::format("stream {} does not exist", settings.stream)));
    }
    const std::string subjects = settings.subject_prefix + ".>";
    const char* subject_list[] = {subjects.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = settings.stream.c_str();
    config.Subjects = subject_list;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.MaxAge = nanoseconds(settings.max_age);
    config.MaxBytes = settings.max_bytes ? static_cast<std::int64_t>(*settings.max_bytes) : -1;
    config.Replicas = settings.replicas;
    config.Duplicates = nanoseconds(settings.duplicate_window);
    s = js_AddStream(&info, js, &config, nullptr, &code);
    if (s != NATS_OK)
      return std::unexpected(Error(fmt::format("create stream: {}", status_text(s))));
    jsStreamInfo_Destroy(info);
    QM_LOG(log::Level::Info, TARGET, "NATS stream created", log::display("stream", settings.stream),
           log::display("subjects", subjects), log::i64("replicas", settings.replicas));
    return {};
  }

  const Nats settings;
  AckTracker& tracker;
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  std::atomic<bool> connected{false};
  std::atomic<bool> verified{false};
  std::atomic<bool> failed{false};
  std::mutex wake_mutex;
  std::condition_variable wake;
  bool stopping = false;  // guarded by wake_mutex
  std::thread watcher;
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
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, payload.data(),
                                static_cast<int>(payload.size()));
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", nats_message_id(seq, index).data());
  std::array<char, 24> seq_text{};
  std::to_chars(seq_text.data(), seq_text.data() + seq_text.size() - 1, seq);
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Quillmere-Seq", seq_text.data());
  if (s == NATS_OK) s = js_PublishMsgAsync(impl_->js, &msg, nullptr);
  natsMsg_Destroy(msg);  // nothing when the client took it
  if (s != NATS_OK) {
    metrics::nats_publish_errors().increment();
    if (!impl_->failed.exchange(true)) {
      QM_LOG(log::Level::Warn, TARGET, "NATS publish failed", log::display("err", status_text(s)));
    }
    return false;
  }
  return true;
}

void NatsOutput::update_gauges() const {
  metrics::nats_connected().set(connected() ? 1 : 0);
  metrics::nats_pending_acks().set(static_cast<std::int64_t>(pending()));
}

void NatsOutput::forget_in_flight() {
  natsMsgList pending{};
  if (js_PublishAsyncGetPendingList(&pending, impl_->js) == NATS_OK) natsMsgList_Destroy(&pending);
  impl_->tracker.forget_in_flight();
  impl_->failed = false;
}

bool NatsOutput::wait_acknowledged(std::chrono::milliseconds timeout) {
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MaxWait = timeout.count();
  return js_PublishAsyncComplete(impl_->js, &options) == NATS_OK;
}

}  // namespace quillmere
