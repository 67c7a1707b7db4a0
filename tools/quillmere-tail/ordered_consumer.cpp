#include "ordered_consumer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "api_answer.hpp"
#include "quillmere/json.hpp"

namespace {

using std::chrono::steady_clock;

constexpr std::chrono::nanoseconds HEARTBEAT = std::chrono::seconds(5);
// No word from the consumer for this long: its deliveries stopped, so it is replaced.
constexpr auto SILENCE_LIMIT = 3 * HEARTBEAT;
// A consumer left behind is removed by the server once nobody has listened for this long.
constexpr std::chrono::nanoseconds INACTIVE_THRESHOLD = std::chrono::minutes(5);
constexpr int API_TIMEOUT_MS = 5000;
// How soon a replacement that failed (the server restarting, say) is tried again.
constexpr std::chrono::milliseconds RETRY_INTERVAL(1000);

struct MsgDeleter {
  void operator()(natsMsg* msg) const { natsMsg_Destroy(msg); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

std::string_view payload(natsMsg* msg) {
  return {natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))};
}

// `s` as a JSON string, quotes included.
std::string quoted(std::string_view s) {
  std::string out;
  quillmere::append_json_string(out, s);
  return out;
}

// Nanoseconds since the epoch as the stream API wants a time: RFC 3339, UTC, to the nanosecond.
std::string rfc3339_ns(std::int64_t ns) {
  using namespace std::chrono;
  const sys_time<nanoseconds> time{nanoseconds(ns)};
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

// A request to the stream API and its answer, or the failure the server or the library gave.
std::expected<ApiAnswer, OrderedConsumer::Failure> api_request(natsConnection* connection,
                                                               const std::string& subject,
                                                               const std::string& body) {
  natsMsg* raw = nullptr;
  const natsStatus s = natsConnection_Request(&raw, connection, subject.c_str(), body.data(),
                                              static_cast<int>(body.size()), API_TIMEOUT_MS);
  if (s != NATS_OK) return std::unexpected(OrderedConsumer::Failure{.status = s});
  const MsgPtr reply(raw);
  auto answer = read_api_answer(payload(reply.get()));
  if (!answer) {
    return std::unexpected(
        OrderedConsumer::Failure{.description = fmt::format("unreadable answer to {}", subject)});
  }
  if (answer->error) {
    std::string description = std::move(*answer->error);
    if (description.empty()) description = fmt::format("{} failed", subject);
    return std::unexpected(OrderedConsumer::Failure{.description = std::move(description)});
  }
  return std::move(*answer);
}

std::expected<std::string, OrderedConsumer::Failure> find_stream(natsConnection* connection,
                                                                 const std::string& subject) {
  auto answer = api_request(connection, "$JS.API.STREAM.NAMES",
                            fmt::format(R"({{"subject":{}}})", quoted(subject)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->streams.empty()) {
    return std::unexpected(OrderedConsumer::Failure{.description = "no stream matches subject"});
  }
  // Streams cannot share a subject; a wildcard spanning several reads the first, as ever.
  return std::move(answer->streams.front());
}

struct DeliverySeqs {
  std::uint64_t stream = 0;
  std::uint64_t consumer = 0;
};

// The sequences a delivery's reply subject carries: $JS.ACK.<stream>.<consumer>.<delivered>.
// <stream seq>.<consumer seq>.<time>.<pending>, or with <domain>.<account hash> ahead of the
// stream and more tokens at the end.
std::optional<DeliverySeqs> delivery_seqs(const char* reply) {
  constexpr std::string_view PREFIX = "$JS.ACK.";
  if (reply == nullptr) return std::nullopt;
  std::string_view rest(reply);
  if (!rest.starts_with(PREFIX)) return std::nullopt;
  rest.remove_prefix(PREFIX.size());
  std::array<std::string_view, 16> tokens{};
  std::size_t count = 0;
  for (;;) {
    const auto dot = rest.find('.');
    if (count == tokens.size()) return std::nullopt;
    tokens[count++] = rest.substr(0, dot);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  std::size_t first;
  if (count == 7) {
    first = 0;
  } else if (count >= 9) {
    first = 2;
  } else {
    return std::nullopt;
  }
  const auto number = [](std::string_view token) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
  };
  const auto stream = number(tokens[first + 3]);
  const auto consumer = number(tokens[first + 4]);
  if (!stream || !consumer) return std::nullopt;
  return DeliverySeqs{.stream = *stream, .consumer = *consumer};
}

std::optional<std::string_view> header(natsMsg* msg, const char* name) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, name, &value) != NATS_OK || value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

OrderedConsumer::OrderedConsumer(natsConnection* connection, std::string subject,
                                 std::string stream, Start start, std::atomic<bool>* reconnected)
    : connection_(connection),
      subject_(std::move(subject)),
      stream_(std::move(stream)),
      start_(start),
      reconnected_(reconnected) {}

OrderedConsumer::OrderedConsumer(OrderedConsumer&& other) noexcept
    : connection_(other.connection_),
      subject_(std::move(other.subject_)),
      stream_(std::move(other.stream_)),
      start_(other.start_),
      reconnected_(other.reconnected_),
      sub_(std::exchange(other.sub_, nullptr)),
      last_stream_seq_(other.last_stream_seq_),
      last_consumer_seq_(other.last_consumer_seq_),
      last_heard_(other.last_heard_),
      replace_(other.replace_),
      next_attempt_(other.next_attempt_) {}

OrderedConsumer::~OrderedConsumer() {
  if (sub_ != nullptr) natsSubscription_Destroy(sub_);
}

std::expected<OrderedConsumer, OrderedConsumer::Failure> OrderedConsumer::open(
    natsConnection* connection, const std::string& subject, const std::string& stream, Start start,
    std::atomic<bool>* reconnected) {
  std::string name = stream;
  if (name.empty()) {
    auto found = find_stream(connection, subject);
    if (!found) return std::unexpected(std::move(found.error()));
    name = std::move(*found);
  }
  OrderedConsumer consumer(connection, subject, std::move(name), start, reconnected);
  if (auto started = consumer.start_consumer(); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return consumer;
}

std::expected<void, OrderedConsumer::Failure> OrderedConsumer::start_consumer() {
  // What the previous consumer still sends is of no use once it is being replaced.
  if (sub_ != nullptr) {
    natsSubscription_Destroy(sub_);
    sub_ = nullptr;
  }
  natsInbox* inbox = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  if (s != NATS_OK) return std::unexpected(Failure{.status = s});
  const std::string deliver_subject(inbox);
  natsInbox_Destroy(inbox);
  // Listening first: the consumer starts delivering as soon as it exists.
  natsSubscription* sub = nullptr;
  s = natsConnection_SubscribeSync(&sub, connection_, deliver_subject.c_str());
  if (s != NATS_OK) return std::unexpected(Failure{.status = s});

  const std::uint64_t from_seq = last_stream_seq_ > 0 ? last_stream_seq_ + 1 : start_.seq;
  std::string from;
  if (from_seq > 0) {
    from = fmt::format(R"("deliver_policy":"by_start_sequence","opt_start_seq":{})", from_seq);
  } else if (start_.time_ns) {
    from = fmt::format(R"("deliver_policy":"by_start_time","opt_start_time":"{}")",
                       rfc3339_ns(*start_.time_ns));
  } else {
    from = R"("deliver_policy":"all")";
  }
  const std::string request =
      fmt::format(R"({{"stream_name":{},"config":{{"deliver_subject":{},"filter_subject":{},{},)"
                  R"("ack_policy":"none","max_deliver":1,"flow_control":true,"idle_heartbeat":{},)"
                  R"("mem_storage":true,"num_replicas":1,"inactive_threshold":{}}}}})",
                  quoted(stream_), quoted(deliver_subject), quoted(subject_), from,
                  HEARTBEAT.count(), INACTIVE_THRESHOLD.count());
  auto answer = api_request(connection_, "$JS.API.CONSUMER.CREATE." + stream_, request);
  if (!answer) {
    natsSubscription_Destroy(sub);
    return std::unexpected(std::move(answer.error()));
  }
  sub_ = sub;
  last_consumer_seq_ = 0;
  last_heard_ = steady_clock::now();
  replace_ = false;
  return {};
}

bool OrderedConsumer::handle_status(natsMsg* msg) {
  if (natsMsg_GetDataLength(msg) > 0) return false;
  const auto status = header(msg, "Status");
  if (!status) return false;
  if (*status != "100") return true;
  if (header(msg, "Description") == "FlowControl Request") {
    // Answered once every message sent before it has been read, which is now.
    if (const char* reply = natsMsg_GetReply(msg); reply != nullptr) {
      (void)natsConnection_Publish(connection_, reply, nullptr, 0);
    }
    return true;
  }
  // An idle heartbeat: it names where a stalled consumer waits for flow control's answer, and
  // the last delivery, which tells of a lost one when nothing came after it.
  if (const auto stalled = header(msg, "Nats-Consumer-Stalled")) {
    (void)natsConnection_Publish(connection_, std::string(*stalled).c_str(), nullptr, 0);
  }
  if (const auto last = header(msg, "Nats-Last-Consumer")) {
    std::uint64_t seq = 0;
    const auto [end, ec] = std::from_chars(last->data(), last->data() + last->size(), seq);
    if (ec == std::errc() && end == last->data() + last->size() && seq != last_consumer_seq_) {
      replace_ = true;
    }
  }
  return true;
}

natsStatus OrderedConsumer::next(natsMsg** msg, std::chrono::milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    auto now = steady_clock::now();
    // A reconnected client may face a restarted server, which lost the consumer.
    if (reconnected_->exchange(false) || now - last_heard_ >= SILENCE_LIMIT) replace_ = true;
    if (replace_ && now >= next_attempt_) {
      // It fails while the server is away; the reader keeps trying, as the stream comes back.
      if (!start_consumer()) next_attempt_ = now + RETRY_INTERVAL;
      now = steady_clock::now();
    }
    if (sub_ == nullptr) {
      if (now >= deadline) return NATS_TIMEOUT;
      std::this_thread::sleep_until(std::min(deadline, next_attempt_));
      continue;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - now, steady_clock::duration::zero()));
    natsMsg* raw = nullptr;
    const natsStatus s = natsSubscription_NextMsg(&raw, sub_, wait.count());
    if (s == NATS_TIMEOUT) {
      if (steady_clock::now() >= deadline) return NATS_TIMEOUT;
      continue;
    }
    // Messages were dropped: the consumer starts over after the last one read.
    if (s == NATS_SLOW_CONSUMER) {
      replace_ = true;
      continue;
    }
    if (s != NATS_OK) return s;
    MsgPtr delivered(raw);
    last_heard_ = steady_clock::now();
    if (handle_status(delivered.get())) continue;
    const auto seqs = delivery_seqs(natsMsg_GetReply(delivered.get()));
    if (!seqs || seqs->consumer != last_consumer_seq_ + 1) {
      replace_ = true;
      continue;
    }
    last_consumer_seq_ = seqs->consumer;
    last_stream_seq_ = seqs->stream;
    *msg = delivered.release();
    return NATS_OK;
  }
}
