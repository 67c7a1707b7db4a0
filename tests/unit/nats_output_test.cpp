// The NATS output against a real nats-server, started here on a free loopback port.
#include "outputs/nats/nats_output.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ops/metrics.hpp"
#include "outputs/nats/nats_publisher.hpp"
#include "quillmere/event.hpp"
#include "quillmere/fd.hpp"
#include "quillmere/json_fields.hpp"

extern char** environ;

namespace quillmere {
namespace {

using namespace std::chrono_literals;

int free_port() {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One nats-server with streams enabled, its store in a fresh folder; stopped by its PID.
class NatsServer {
 public:
  explicit NatsServer(int port, std::vector<std::string> extra = {})
      : port_(port),
        extra_(std::move(extra)),
        store_(std::filesystem::temp_directory_path() /
               ("quillmere-nats-test-" + std::to_string(::getpid()) + "-" + std::to_string(port))) {
  }
  ~NatsServer() {
    stop();
    std::filesystem::remove_all(store_);
  }

  void start() {
    const std::string port = std::to_string(port_);
    const std::string store = store_.string();
    std::vector<const char*> argv = {"nats-server", "-js",        "-a",  "127.0.0.1",
                                     "-p",          port.c_str(), "-sd", store.c_str()};
    for (const std::string& arg : extra_) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&pid_, "nats-server", nullptr, nullptr,
                             const_cast<char* const*>(argv.data()), environ),
              0);
    ASSERT_TRUE(eventually([&] { return accepts(port_); }));
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::vector<std::string> extra_;
  std::filesystem::path store_;
  pid_t pid_ = -1;
};

// Messages the stream holds, asked of the server's stream API with a connection of the test's own.
std::int64_t stored_messages(const std::string& url, const std::string& stream) {
  natsConnection* nc = nullptr;
  natsMsg* reply = nullptr;
  std::int64_t count = -1;
  const std::string subject = "$JS.API.STREAM.INFO." + stream;
  if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK &&
      natsConnection_Request(&reply, nc, subject.c_str(), "", 0, 5000) == NATS_OK) {
    const std::string_view answer(natsMsg_GetData(reply),
                                  static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    if (const auto state = quillmere::json_member(answer, "state")) {
      count = quillmere::json_integer(quillmere::json_member(*state, "messages")).value_or(-1);
    }
  }
  if (reply) natsMsg_Destroy(reply);
  if (nc) natsConnection_Destroy(nc);
  return count;
}

// Creates a stream through the server's stream API; the API's answer.
std::string create_stream(const std::string& url, const std::string& name,
                          const std::string& config) {
  natsConnection* nc = nullptr;
  natsMsg* reply = nullptr;
  std::string answer;
  const std::string subject = "$JS.API.STREAM.CREATE." + name;
  if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK &&
      natsConnection_Request(&reply, nc, subject.c_str(), config.data(),
                             static_cast<int>(config.size()), 5000) == NATS_OK) {
    answer.assign(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  }
  if (reply) natsMsg_Destroy(reply);
  if (nc) natsConnection_Destroy(nc);
  return answer;
}

// Plays the relay reader's side of the output: a frame at a time, and its status when asked.
class Reader {
 public:
  explicit Reader(NatsOutput& output) : output_(output) {
    output_.report_changes([this] { ++reports_; });
  }
  ~Reader() { output_.report_changes({}); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Frame `seq` of `events` identity events with this JSON each.
  void take(std::int64_t seq, const std::vector<std::string>& events) {
    std::vector<Event> decoded(events.size());
    for (Event& e : decoded) e.kind = EventKind::Identity;
    std::vector<std::shared_ptr<const OutgoingEvent>> encoded;
    for (const std::string& json : events) encoded.push_back(OutgoingEvent::make(json));
    output_.take(FrameEvents{.seq = seq, .events = decoded, .encoded = encoded});
  }

  bool until(const std::function<bool(const DurableStatus&)>& holds,
             std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return holds(output_.take_status()); }, limit);
  }
  bool room() {
    return until([](const DurableStatus& s) { return s.room; });
  }
  bool durable(std::int64_t seq) {
    return until([&](const DurableStatus& s) { return s.durable_seq == seq; });
  }
  int reports() const { return reports_; }

 private:
  NatsOutput& output_;
  std::atomic<int> reports_{0};
};

Nats settings_for(const NatsServer& server) {
  Nats settings;
  settings.servers = {server.url()};
  settings.stream = "TEST";
  return settings;
}

TEST(NatsOutput, PublishesAcknowledgesAndDropsRepeatsById) {
  NatsServer server(free_port());
  server.start();
  auto output = NatsOutput::start(settings_for(server));
  ASSERT_TRUE(output.has_value()) << output.error().message();
  Reader reader(**output);
  ASSERT_TRUE(reader.room());
  EXPECT_EQ((*output)->problem(), std::nullopt);

  // 100 frames of 3 events, then the same again, as a relay replaying after a restart would.
  for (int round = 0; round < 2; ++round) {
    for (std::int64_t seq = 1; seq <= 100; ++seq) {
      reader.take(seq, {R"({"a":1})", R"({"b":2})", R"({"c":3})"});
    }
    ASSERT_TRUE(reader.durable(100));
  }
  EXPECT_GT(reader.reports(), 0);
  EXPECT_EQ(stored_messages(server.url(), "TEST"), 300);
}

// An event over the server's max_payload can never be stored: a stub under <prefix>.rejected
// takes its place and the output moves past it, instead of stalling on it for ever.
TEST(NatsOutput, AnEventTheServerCannotTakeIsReplacedByAStub) {
  const auto conf = std::filesystem::temp_directory_path() /
                    ("quillmere-nats-test-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(conf) << "max_payload: 4096\n";
  NatsServer server(free_port(), {"-c", conf.string()});
  server.start();
  auto output = NatsOutput::start(settings_for(server));
  ASSERT_TRUE(output.has_value()) << output.error().message();
  Reader reader(**output);
  ASSERT_TRUE(reader.room());
  const auto refused = metrics::nats_rejected().with("max_payload").value();

  reader.take(1, {R"({"small":1})", "{\"big\":\"" + std::string(5000, 'x') + "\"}"});
  reader.take(2, {R"({"small":2})"});
  ASSERT_TRUE(reader.durable(2));
  EXPECT_EQ(metrics::nats_rejected().with("max_payload").value(), refused + 1);
  EXPECT_EQ(stored_messages(server.url(), "TEST"), 3);
  std::filesystem::remove(conf);
}

// A stream that would refuse what the service publishes is a failure the service stops for,
// naming the stream's setting, rather than a loop of refusals.
TEST(NatsOutput, AStreamThatWouldRefuseTheEventsFailsTheStart) {
  const struct {
    const char* name;
    std::string config;
    std::string failure;  // a part of the failure's text
  } cases[] = {
      {"other subjects", R"({"name":"TEST","subjects":["elsewhere.>"],"storage":"memory"})",
       "does not take quillmere.>"},
      {"discard new at max_msgs",
       R"({"name":"TEST","subjects":["quillmere.>"],"storage":"memory","max_msgs":2,)"
       R"("discard":"new"})",
       "discard = new with max_msgs"},
      // Not ">": a stream over every subject stores the API's own requests and answers them
      // with an acknowledgement that races the API's answer.
      {"a small max_msg_size",
       R"({"name":"TEST","subjects":["quillmere.>"],"storage":"memory","max_msg_size":1000})",
       "max_msg_size = 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NatsServer server(free_port());
    server.start();
    const std::string created = create_stream(server.url(), "TEST", c.config);
    ASSERT_EQ(json_member(created, "error"), std::nullopt) << created;
    auto output = NatsOutput::start(settings_for(server));
    ASSERT_TRUE(output.has_value()) << output.error().message();
    Reader reader(**output);
    std::string failure;
    ASSERT_TRUE(reader.until([&](const DurableStatus& s) {
      if (s.failure) failure = s.failure->message();
      return s.failure.has_value();
    }));
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    EXPECT_FALSE((*output)->take_status().room);
    // A generous wait: the stream API answers slowly on a loaded machine.
    const auto checked = check_nats_stream(settings_for(server), 10s);
    ASSERT_FALSE(checked.has_value()) << checked->value_or("");
    EXPECT_NE(checked.error().message().find(c.failure), std::string::npos);
  }
}

TEST(NatsOutput, AServerThatComesLaterIsWaitedFor) {
  NatsServer server(free_port());
  auto output = NatsOutput::start(settings_for(server));
  ASSERT_TRUE(output.has_value()) << output.error().message();
  Reader reader(**output);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE((*output)->take_status().room);
  EXPECT_EQ((*output)->problem(), "nats disconnected");
  const auto unchecked = check_nats_stream(settings_for(server), 500ms);
  ASSERT_TRUE(unchecked.has_value());
  EXPECT_TRUE(unchecked->has_value());  // says why nothing was checked

  server.start();
  ASSERT_TRUE(reader.room());
  reader.take(7, {"{}"});
  ASSERT_TRUE(reader.durable(7));
}

// What is in flight when the server goes is published again once it is back, and the frames the
// reader handed over meanwhile follow it.
TEST(NatsOutput, WhatIsInFlightIsPublishedAgainAfterTheServerComesBack) {
  NatsServer server(free_port());
  server.start();
  auto output = NatsOutput::start(settings_for(server));
  ASSERT_TRUE(output.has_value()) << output.error().message();
  Reader reader(**output);
  ASSERT_TRUE(reader.room());
  reader.take(1, {"{}"});
  ASSERT_TRUE(reader.durable(1));
  server.stop();
  ASSERT_TRUE(reader.until([](const DurableStatus& s) { return !s.room; }));
  for (std::int64_t seq = 2; seq <= 20; ++seq) reader.take(seq, {"{}", "{}"});
  EXPECT_EQ((*output)->take_status().durable_seq, 1);

  server.start();  // the same store: the stream and its first message are still there
  ASSERT_TRUE(reader.durable(20));
  EXPECT_TRUE(reader.room());
  EXPECT_EQ(stored_messages(server.url(), "TEST"), 39);
}

// Secrets come from the environment variables the configuration names, and only from there.
TEST(NatsOutput, CredentialsComeFromTheNamedEnvironmentVariables) {
  NatsServer server(free_port(), {"--user", "quill", "--pass", "s3cret"});
  server.start();
  ::setenv("QUILLMERE_TEST_NATS_USER", "quill", 1);
  ::setenv("QUILLMERE_TEST_NATS_PASSWORD", "s3cret", 1);
  ::unsetenv("QUILLMERE_TEST_NATS_UNSET");
  Nats settings = settings_for(server);
  settings.user_env = "QUILLMERE_TEST_NATS_USER";
  settings.password_env = "QUILLMERE_TEST_NATS_PASSWORD";
  {
    auto output = NatsOutput::start(settings);
    ASSERT_TRUE(output.has_value()) << output.error().message();
    Reader reader(**output);
    EXPECT_TRUE(reader.room());
  }

  settings.password_env = "QUILLMERE_TEST_NATS_UNSET";
  const auto refused = NatsOutput::start(settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "environment variable QUILLMERE_TEST_NATS_UNSET named by translator.nats.password_env "
            "is not set");
}

// The publishing connection on its own: each answer names its message by seq and index, and
// says whether the stream stored it (a repeat included) or no stream took the subject.
TEST(NatsPublisher, AnswersNameTheirMessageAndWhatTheStreamDid) {
  NatsServer server(free_port());
  server.start();
  const std::string created = create_stream(
      server.url(), "TEST", R"({"name":"TEST","subjects":["quillmere.>"],"storage":"memory"})");
  ASSERT_EQ(json_member(created, "error"), std::nullopt) << created;
  auto publisher = NatsPublisher::connect({.url = server.url()}, [] { return false; });
  ASSERT_TRUE(publisher.has_value()) << publisher.error().message();
  NatsPublisher& p = **publisher;
  EXPECT_EQ(p.max_payload(), 1 << 20);

  p.add("quillmere.identity", 5, 0, R"({"a":1})");
  p.add("quillmere.identity", 5, 3, R"({"b":2})");
  p.add("quillmere.identity", 5, 0, R"({"a":1})");  // a repeat: dropped by id, answered stored
  p.add("elsewhere.identity", -7, 4'000'000'000u, "{}");
  ASSERT_TRUE(p.flush().has_value());
  std::vector<std::tuple<PublishAnswer::Kind, std::int64_t, std::uint32_t>> answers;
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(p.read([&](const PublishAnswer& a) {
                   answers.emplace_back(a.kind, a.seq, a.index);
                 }).has_value());
    return answers.size() >= 4;
  }));
  using K = PublishAnswer::Kind;
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::tuple<K, std::int64_t, std::uint32_t>>{
                         {K::Stored, 5, 0},
                         {K::Stored, 5, 0},
                         {K::Stored, 5, 3},
                         {K::NoResponders, -7, 4'000'000'000u}}));
  EXPECT_EQ(stored_messages(server.url(), "TEST"), 2);
}

// A server that refuses the connection is reported in its own words, and one without TLS is
// refused when TLS is required, before any credential goes out.
TEST(NatsPublisher, RefusalsComeBackWithTheirCause) {
  NatsServer server(free_port(), {"--auth", "right-token"});
  server.start();
  const struct {
    const char* name;
    PublisherSettings settings;
    const char* cause;
  } cases[] = {
      {"a wrong token", {.url = server.url(), .token = "wrong-token"}, "Authorization Violation"},
      {"TLS required",
       {.url = server.url(), .require_tls = true, .token = "right-token"},
       "does not offer TLS"},
      {"nobody listening",
       {.url = "nats://127.0.0.1:" + std::to_string(free_port())},
       "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto publisher = NatsPublisher::connect(c.settings, [] { return false; });
    ASSERT_FALSE(publisher.has_value());
    EXPECT_NE(publisher.error().message().find(c.cause), std::string::npos)
        << publisher.error().message();
  }
  PublisherSettings right{.url = server.url(), .token = "right-token"};
  EXPECT_TRUE(NatsPublisher::connect(right, [] { return false; }).has_value());
}

}  // namespace
}  // namespace quillmere
