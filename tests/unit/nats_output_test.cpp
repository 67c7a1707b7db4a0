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

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    std::vector<const char*> argv = {"nats-server", "-js", "-a",          "127.0.0.1", "-p",
                                     port.c_str(),  "-sd", store.c_str(), nullptr};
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

TEST(NatsOutput, PublishesAcknowledgesAndDropsRepeatsById) {
  NatsServer server(free_port());
  server.start();
  AckTracker tracker;
  Nats settings;
  settings.servers = {server.url()};
  settings.stream = "TEST";
  auto output = NatsOutput::start(settings, tracker);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  ASSERT_TRUE(eventually([&] { return (*output)->ready(); }));

  // 100 frames of 3 events, then the same again, as a relay replaying after a restart would.
  for (int round = 0; round < 2; ++round) {
    for (std::int64_t seq = 1; seq <= 100; ++seq) {
      tracker.add_frame(seq, 3);
      for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE((*output)->publish("quillmere.identity", R"({"seq":1})", seq, i));
      }
    }
    ASSERT_TRUE((*output)->wait_acknowledged(10s));
    EXPECT_EQ(tracker.acknowledged_seq(), 100);
    EXPECT_EQ((*output)->pending(), 0u);
  }
  EXPECT_FALSE((*output)->failed());
  EXPECT_EQ(stored_messages(server.url(), "TEST"), 300);
}

// A message the stream refuses, or that no stream takes, fails the output; once the caller gives
// up on what is in flight, the output publishes again from a clean slate.
TEST(NatsOutput, RefusedMessagesFailTheOutputUntilWhatIsInFlightIsForgotten) {
  NatsServer server(free_port());
  server.start();
  const std::string created =
      create_stream(server.url(), "TEST",
                    R"({"name":"TEST","subjects":["quillmere.>"],"storage":"memory","max_msgs":2,)"
                    R"("discard":"new"})");
  ASSERT_EQ(json_member(created, "error"), std::nullopt) << created;
  AckTracker tracker;
  Nats settings;
  settings.servers = {server.url()};
  settings.stream = "TEST";
  auto output = NatsOutput::start(settings, tracker);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  ASSERT_TRUE(eventually([&] { return (*output)->ready(); }));

  // The stream holds two messages and refuses a third.
  tracker.add_frame(1, 3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE((*output)->publish("quillmere.identity", "{}", 1, i));
  }
  ASSERT_TRUE(eventually([&] { return (*output)->failed(); }));
  ASSERT_TRUE((*output)->wait_acknowledged(10s));
  EXPECT_EQ((*output)->pending(), 1u);
  EXPECT_EQ(tracker.acknowledged_seq(), std::nullopt);

  (*output)->forget_in_flight();
  EXPECT_FALSE((*output)->failed());
  EXPECT_EQ((*output)->pending(), 0u);

  // No stream takes this subject: the server answers that nobody responds.
  tracker.add_frame(2, 1);
  ASSERT_TRUE((*output)->publish("elsewhere.identity", "{}", 2, 0));
  ASSERT_TRUE(eventually([&] { return (*output)->failed(); }));
  (*output)->forget_in_flight();
  EXPECT_TRUE((*output)->wait_acknowledged(0ms));
  EXPECT_EQ(stored_messages(server.url(), "TEST"), 2);
}

TEST(NatsOutput, AServerThatComesLaterIsWaitedFor) {
  NatsServer server(free_port());
  AckTracker tracker;
  Nats settings;
  settings.servers = {server.url()};
  auto output = NatsOutput::start(settings, tracker);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE((*output)->ready());

  server.start();
  ASSERT_TRUE(eventually([&] { return (*output)->ready(); }));
  tracker.add_frame(7, 1);
  ASSERT_TRUE((*output)->publish("quillmere.account", "{}", 7, 0));
  ASSERT_TRUE((*output)->wait_acknowledged(10s));
  EXPECT_EQ(tracker.acknowledged_seq(), 7);
}

// Secrets come from the environment variables the configuration names, and only from there.
TEST(NatsOutput, CredentialsComeFromTheNamedEnvironmentVariables) {
  NatsServer server(free_port(), {"--user", "quill", "--pass", "s3cret"});
  server.start();
  ::setenv("QUILLMERE_TEST_NATS_USER", "quill", 1);
  ::setenv("QUILLMERE_TEST_NATS_PASSWORD", "s3cret", 1);
  ::unsetenv("QUILLMERE_TEST_NATS_UNSET");
  AckTracker tracker;
  Nats settings;
  settings.servers = {server.url()};
  settings.user_env = "QUILLMERE_TEST_NATS_USER";
  settings.password_env = "QUILLMERE_TEST_NATS_PASSWORD";
  {
    auto output = NatsOutput::start(settings, tracker);
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_TRUE(eventually([&] { return (*output)->ready(); }));
  }

  settings.password_env = "QUILLMERE_TEST_NATS_UNSET";
  const auto refused = NatsOutput::start(settings, tracker);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "environment variable QUILLMERE_TEST_NATS_UNSET named by translator.nats.password_env "
            "is not set");
}

TEST(NatsMessageId, RoundTripsAndRefusesOtherText) {
  EXPECT_STREQ(nats_message_id(123, 4).data(), "123:4");
  EXPECT_STREQ(nats_message_id(INT64_MIN, UINT32_MAX).data(), "-9223372036854775808:4294967295");
  EXPECT_EQ(parse_nats_message_id("123:4"), (std::pair<std::int64_t, std::uint32_t>{123, 4}));
  for (const char* bad : {"", "1", "1:", ":1", "a:1", "1:b", "1:2:3", "1:-2", "1:99999999999"}) {
    EXPECT_EQ(parse_nats_message_id(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quillmere
