// quillmere-tail: prints every event as one JSON line, read from the service's Unix socket or
// from the NATS stream the service publishes to; optionally only some events, indented.

#include <fmt/format.h>
#include <nats/nats.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "common/usage.hpp"
#include "event_filter.hpp"
#include "net/endpoint.hpp"
#include "outputs/nats/nats_stream.hpp"
#include "pretty.hpp"
#include "quillmere/duration.hpp"
#include "quillmere/fd.hpp"
#include "quillmere/ipc.hpp"
#include "quillmere/json.hpp"
#include "quillmere/json_fields.hpp"

namespace {

using quillmere::Fd;
using quillmere::write_all;

constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::size_t kOutputFlushBytes = 1 << 20;

// The socket the installed service listens on (its systemd unit's runtime directory).
constexpr std::string_view kSystemSocket = "/run/quillmere/quillmere.sock";
// The socket of a service started from the source tree (make run).
constexpr std::string_view kLocalSocket = "var/quillmere.sock";

// The installed service's socket when there is one, so a tail on a server needs no --socket.
std::string default_socket_path() {
  std::error_code ec;
  return std::string(std::filesystem::exists(kSystemSocket, ec) ? kSystemSocket : kLocalSocket);
}

std::string os_error(int err) { return std::system_category().message(err); }

// Connects to `path`, retrying until `wait` has passed so the tail can start before the service.
std::optional<Fd> connect_socket(const std::string& path, std::chrono::milliseconds wait,
                                 std::string& error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    error = "socket path must be shorter than 108 bytes";
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      error = os_error(errno);
      return std::nullopt;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      return fd;
    }
    const int err = errno;
    if (std::chrono::steady_clock::now() >= deadline) {
      error = os_error(err);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Which events are printed and how; the same for the socket and for --nats.
struct Printer {
  EventFilter filter;
  bool pretty = false;
  bool colour = false;

  // Appends `event` to `out` unless the filter drops it (or, with `filtered`, the service
  // has); whether it did.
  bool print(std::string& out, std::string_view event, bool filtered = false) const {
    if (!filtered && !filter.matches(event)) return false;
    if (pretty) {
      append_pretty(out, event, colour);
    } else {
      out.append(event);
    }
    out.push_back('\n');
    return true;
  }
};

// What the tail asks the service for: its options as the service's filter frame.
struct ServiceFilter {
  std::vector<std::string> kinds;
  std::vector<std::string> dids;
  std::vector<std::string> collections;

  // {"collections":[...],"dids":[...],"kinds":[...]} with the options given. The service's
  // collections restrict commits only, where the tail's let nothing else through: with
  // collections, the kinds asked for are commits at most.
  std::string frame() const {
    std::string out = "{";
    const auto list = [&out](std::string_view name, const std::vector<std::string>& values) {
      if (out.size() > 1) out += ',';
      quillmere::append_json_string(out, name);
      out += ":[";
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        quillmere::append_json_string(out, values[i]);
      }
      out += ']';
    };
    if (!collections.empty()) list("collections", collections);
    if (!dids.empty()) list("dids", dids);
    if (!collections.empty()) {
      const bool commits = kinds.empty() || std::ranges::find(kinds, "commit") != kinds.end();
      list("kinds", commits ? std::vector<std::string>{"commit"} : std::vector<std::string>{});
    } else if (!kinds.empty()) {
      list("kinds", kinds);
    }
    return out + "}";
  }
};

// Until the answer to the tail's filter comes, events follow no filter of the service's; those
// the tail's own filter drops are not printed. The answer itself is no event.
enum class Answer { None, Filter, Refused };
Answer answer_kind(std::string_view payload) {
  if (payload.starts_with("{\"kind\":\"filter\"")) return Answer::Filter;
  if (payload.starts_with("{\"kind\":\"error\"")) return Answer::Refused;
  return Answer::None;
}

// Reads frames until the service closes the socket or `count` events have been printed. With
// `awaiting_answer`, the tail has sent a filter: the events before the answer go through the
// printer's filter, those after it are printed as they come.
int tail(int sock, std::uint64_t count, const Printer& printer, bool awaiting_answer) {
  const bool service_filters = awaiting_answer;
  std::vector<char> in(kReadChunk);
  quillmere::FrameDecoder frames;
  std::string out;
  out.reserve(kOutputFlushBytes + kReadChunk);
  std::uint64_t printed = 0;
  for (;;) {
    const ssize_t n = ::read(sock, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fmt::print(stderr, "quillmere-tail: read failed: {}\n", os_error(errno));
      return 1;
    }
    if (n == 0) {
      if (frames.buffered() > 0) {
        fmt::print(stderr, "quillmere-tail: connection closed in the middle of a frame\n");
        return 1;
      }
      return 0;
    }
    frames.feed(std::string_view(in.data(), static_cast<std::size_t>(n)));
    for (;;) {
      const auto payload = frames.next();
      if (!payload) {
        fmt::print(stderr, "quillmere-tail: {}\n", payload.error().message());
        return 1;
      }
      if (!*payload) break;
      if (awaiting_answer) {
        switch (answer_kind(**payload)) {
          case Answer::Filter:
            awaiting_answer = false;
            continue;
          case Answer::Refused: {
            (void)write_all(STDOUT_FILENO, out);
            const auto why = quillmere::json_string(quillmere::json_member(**payload, "error"));
            fmt::print(stderr, "quillmere-tail: the service refused the filter: {}\n",
                       why.value_or(std::string(**payload)));
            return 1;
          }
          case Answer::None:
            break;
        }
      }
      if (!printer.print(out, **payload, service_filters && !awaiting_answer)) continue;
      if (++printed == count) return write_all(STDOUT_FILENO, out) ? 0 : 1;
    }
    // Flush once per read, so events show up promptly without a write per event.
    if (!write_all(STDOUT_FILENO, out)) return 1;
    out.clear();
  }
}

// With --nats: where in the stream to start, and what to read.
struct NatsTailOptions {
  std::string url;
  std::string subject;
  std::string stream;  // empty: the stream is found by the subject
  std::uint64_t from_seq = 0;
  std::optional<std::int64_t> start_time_ns;
  std::uint64_t count = 0;
  std::chrono::milliseconds wait{0};
};

// One server: nats://, optional USER:PASSWORD@, a host and an optional port of up to five digits,
// and at most a '/' after it. The library itself accepts nearly any string and fails later and
// less clearly.
bool valid_nats_url(std::string_view url) {
  const auto parts = quillmere::split_url(url);
  if (!parts || parts->scheme != "nats" || (!parts->path.empty() && parts->path != "/")) {
    return false;
  }
  std::string_view authority = parts->authority;
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (userinfo.empty() || userinfo.find_first_of(" \t\n\v\f\r") != std::string_view::npos) {
      return false;
    }
    authority.remove_prefix(at + 1);
  }
  const auto host = quillmere::split_url_host(authority);
  if (!host || host->stray_text || host->host.empty()) return false;
  const std::string_view host_chars =
      host->bracketed ? "0123456789ABCDEFabcdef:."
                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-";
  if (host->host.find_first_not_of(host_chars) != std::string_view::npos) return false;
  if (!host->port) return true;
  const auto port = quillmere::parse_port(*host->port);
  return host->port->size() <= 5 && port && *port >= 1;
}

// The URL for messages, its password (if any) masked.
std::string shown_url(const std::string& url) {
  const auto at = url.find('@');
  const auto colon = url.find(':', std::string_view("nats://").size());
  if (at == std::string::npos || colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// "30s", "15m", "6h", "2d": that long ago, as nanoseconds since the epoch.
std::optional<std::int64_t> since_to_start_time(std::string_view text) {
  const std::int64_t now_secs = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  const auto secs = quillmere::parse_duration_secs(text, static_cast<std::uint64_t>(now_secs));
  // Anything older than the epoch asks for the whole stream anyway; cap there.
  if (!secs && secs.error() == quillmere::DurationError::TooLong) return std::int64_t{0};
  if (!secs) return std::nullopt;
  const auto start = std::chrono::system_clock::now() -
                     std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*secs));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
}

// The connection, the stream context and the subscription, released in reverse order.
struct NatsReader {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;

  NatsReader() = default;
  NatsReader(const NatsReader&) = delete;
  NatsReader& operator=(const NatsReader&) = delete;
  NatsReader(NatsReader&&) = delete;
  NatsReader& operator=(NatsReader&&) = delete;
  ~NatsReader() {
    // Only the subscription goes: its consumer is ephemeral, and the server removes it once
    // nobody listens.
    if (sub != nullptr) natsSubscription_Destroy(sub);
    if (js != nullptr) jsCtx_Destroy(js);
    if (connection != nullptr) natsConnection_Destroy(connection);
    if (options != nullptr) natsOptions_Destroy(options);
  }
};

// Connects, retrying until `deadline` so the tail can start before the server.
bool connect_nats(NatsReader& reader, const NatsTailOptions& opts,
                  std::chrono::steady_clock::time_point deadline) {
  natsStatus s = natsOptions_Create(&reader.options);
  if (s == NATS_OK) s = natsOptions_SetURL(reader.options, opts.url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(reader.options, "quillmere-tail");
  if (s == NATS_OK) s = natsOptions_SetTimeout(reader.options, 2000);
  // Once connected, a following tail rides out a restart of the server.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(reader.options, -1);
  if (s != NATS_OK) {
    fmt::print(stderr, "quillmere-tail: bad NATS URL {}: {}\n", shown_url(opts.url),
               quillmere::nats_status_text(s));
    return false;
  }
  for (;;) {
    s = natsConnection_Connect(&reader.connection, reader.options);
    if (s == NATS_OK) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      fmt::print(stderr, "quillmere-tail: cannot connect to {}: {}\n", shown_url(opts.url),
                 quillmere::nats_status_text(s));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// How a failed lookup or subscription may still succeed.
enum class Retry {
  Never,
  // The stream is not there yet: the service creates it when it starts.
  UntilDeadline,
  // The cluster is electing a stream leader after losing a node: a request times out or is
  // refused for a moment.
  Transiently,
};

Retry retry_for(natsStatus s, jsErrCode code) {
  if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) return Retry::UntilDeadline;
  if (s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS || code == JSClusterNotAvailErr ||
      code == JSClusterNotLeaderErr || code == JSStreamOfflineErr) {
    return Retry::Transiently;
  }
  return Retry::Never;
}

// A passing election outlasts a short --wait-secs, so these are tried at least this often.
constexpr int kTransientAttempts = 4;
constexpr auto kTransientPause = std::chrono::milliseconds(500);
constexpr auto kStreamPollPause = std::chrono::milliseconds(200);

// One try at finding the stream and subscribing to it through an ordered consumer of the
// library: it delivers the stream's messages in order, each once, and starts a new consumer after
// the last message read when one goes missing (a gap, heartbeats that stop, a server that
// restarted).
natsStatus try_subscribe(NatsReader& reader, const NatsTailOptions& opts, jsErrCode& code,
                         std::string& why) {
  std::string stream = opts.stream;
  if (stream.empty()) {
    const natsStatus s = quillmere::nats_find_stream(stream, reader.js, opts.subject, &code);
    if (s == NATS_NOT_FOUND) why = "no stream matches subject";
    if (s != NATS_OK) {
      if (why.empty()) why = quillmere::nats_api_error_text(s, code);
      return s;
    }
  }
  jsSubOptions sub_options;
  jsSubOptions_Init(&sub_options);
  sub_options.Stream = stream.c_str();
  sub_options.Ordered = true;
  if (opts.from_seq > 0) {
    sub_options.Config.DeliverPolicy = js_DeliverByStartSequence;
    sub_options.Config.OptStartSeq = opts.from_seq;
  } else if (opts.start_time_ns.value_or(0) > 0) {
    sub_options.Config.DeliverPolicy = js_DeliverByStartTime;
    sub_options.Config.OptStartTime = *opts.start_time_ns;
  } else {
    // Also --since further back than the epoch: the whole stream.
    sub_options.Config.DeliverPolicy = js_DeliverAll;
  }
  const natsStatus s =
      js_SubscribeSync(&reader.sub, reader.js, opts.subject.c_str(), nullptr, &sub_options, &code);
  if (s != NATS_OK) why = quillmere::nats_api_error_text(s, code);
  return s;
}

// Subscribes, waiting until `deadline` for a stream that is not there yet and riding out a
// leader election; when it gives up, says what it waited for and what to check.
bool subscribe_nats(NatsReader& reader, const NatsTailOptions& opts,
                    std::chrono::steady_clock::time_point deadline) {
  const std::string where =
      opts.stream.empty() ? std::string() : fmt::format(" in stream {}", opts.stream);
  const natsStatus s = quillmere::open_stream_context(&reader.js, reader.connection, nullptr);
  if (s != NATS_OK) {
    fmt::print(stderr, "quillmere-tail: cannot read {}{}: {}\n", opts.subject, where,
               quillmere::nats_status_text(s));
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  int transient_failures = 0;
  for (;;) {
    jsErrCode code{};
    std::string why;
    const natsStatus status = try_subscribe(reader, opts, code, why);
    if (status == NATS_OK) return true;
    const Retry retry = retry_for(status, code);
    const bool in_time = std::chrono::steady_clock::now() < deadline;
    if (retry == Retry::UntilDeadline && in_time) {
      std::this_thread::sleep_for(kStreamPollPause);
      continue;
    }
    if (retry == Retry::Transiently && (in_time || ++transient_failures < kTransientAttempts)) {
      std::this_thread::sleep_for(kTransientPause);
      continue;
    }
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
    std::string advice;
    if (retry == Retry::UntilDeadline) {
      advice = fmt::format(
          " (waited {:.1f}s for the stream; check that quillmere-translator runs with its NATS "
          "output on this server{}, or give --wait-secs more time)",
          waited.count(),
          opts.stream.empty() ? " and that a stream's subjects take " + opts.subject
                              : " and the stream's name");
    } else if (retry == Retry::Transiently) {
      advice = fmt::format(
          " (tried for {:.1f}s; the cluster may have lost a node and be electing a stream "
          "leader: check that most of its servers run and reach each other, or give "
          "--wait-secs more time)",
          waited.count());
    }
    fmt::print(stderr, "quillmere-tail: cannot read {}{}: {}{}\n", opts.subject, where, why,
               advice);
    return false;
  }
}

// Prints each message's payload as one line until `count` messages (0: until interrupted).
int tail_nats(const NatsTailOptions& opts, const Printer& printer) {
  NatsReader reader;
  // One budget for the server and then its stream, both of which may come up after the tail.
  const auto deadline = std::chrono::steady_clock::now() + opts.wait;
  if (!connect_nats(reader, opts, deadline) || !subscribe_nats(reader, opts, deadline)) return 1;
  std::string out;
  out.reserve(kOutputFlushBytes + kReadChunk);
  std::uint64_t printed = 0;
  for (;;) {
    natsMsg* msg = nullptr;
    // Without a wait while lines are held back: a timeout then means nothing more is waiting.
    const auto wait = out.empty() ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(0);
    const natsStatus s = natsSubscription_NextMsg(&msg, reader.sub, wait.count());
    if (s == NATS_TIMEOUT) {
      // Flush once nothing more is waiting, so events show up promptly without a write per event.
      if (!write_all(STDOUT_FILENO, out)) return 1;
      out.clear();
      continue;
    }
    // Messages were dropped; the ordered consumer sees the gap and starts over after the last one.
    if (s == NATS_SLOW_CONSUMER) continue;
    if (s != NATS_OK) {
      // What was read still goes out, ahead of the error.
      (void)write_all(STDOUT_FILENO, out);
      fmt::print(stderr, "quillmere-tail: reading {} failed: {}\n", opts.subject,
                 quillmere::nats_status_text(s));
      return 1;
    }
    const bool shown =
        printer.print(out, std::string_view(natsMsg_GetData(msg),
                                            static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
    natsMsg_Destroy(msg);
    if (shown && ++printed == opts.count) return write_all(STDOUT_FILENO, out) ? 0 : 1;
    if (out.size() >= kOutputFlushBytes) {
      if (!write_all(STDOUT_FILENO, out)) return 1;
      out.clear();
    }
  }
}

int run(int argc, char** argv) {
  CLI::App app{
      "Prints every event of a running quillmere-translator as one JSON line, from its socket or "
      "from the NATS stream it publishes to."};
  quillmere::tools::add_version_flag(app, "quillmere-tail");
  std::string socket_path = default_socket_path();
  std::uint64_t count = 0;
  double wait_secs = 5;
  NatsTailOptions nats;
  nats.subject = "quillmere.>";
  std::string since;
  auto* socket_opt =
      app.add_option("--socket", socket_path,
                     fmt::format("IPC socket of the service (default: {} when it exists, else {})",
                                 kSystemSocket, kLocalSocket))->capture_default_str();
  app.add_option("--count", count,
                 "stop after this many printed events (0: until the service closes; with --nats, "
                 "follow the stream until interrupted)")
      ->capture_default_str();
  std::vector<std::string> kinds;
  std::vector<std::string> dids;
  std::vector<std::string> collections;
  bool pretty = false;
  app.add_option("--kind", kinds,
                 "print only events of this kind: commit, identity, account or sync (repeat the "
                 "option, or separate kinds by commas, for several)")
      ->delimiter(',')
      ->check(CLI::IsMember({"commit", "identity", "account", "sync"}));
  app.add_option("--collection", collections,
                 "print only commits to this collection (an NSID, or a prefix ending in .* such as "
                 "app.bsky.feed.*; a final . stands for .*) (repeatable: any one matches)");
  app.add_option("--did", dids, "print only events of this DID, exactly (repeatable)");
  bool local_filter = false;
  app.add_flag("--local-filter", local_filter,
               "filter here instead of asking the service to: every event crosses the socket, "
               "and --collection values are prefixes of the collection's text");
  app.add_flag("--pretty", pretty,
               "indent each event; coloured when standard output is a terminal and NO_COLOR is "
               "unset or empty");
  app.add_option("--wait-secs", wait_secs,
                 "keep retrying the connection this long; with --nats, also the lookup of a "
                 "stream that does not exist yet")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  auto* nats_opt = app.add_option("--nats", nats.url,
                                  "read the NATS stream on this NATS server (nats://HOST:PORT) "
                                  "instead of the socket")
                       ->excludes(socket_opt);
  app.add_option("--subject", nats.subject, "with --nats: the subjects to read")
      ->capture_default_str()
      ->needs(nats_opt);
  app.add_option("--stream", nats.stream,
                 "with --nats: the stream to read (default: the one holding --subject)")
      ->needs(nats_opt);
  auto* from_seq_opt =
      app.add_option("--from-seq", nats.from_seq, "with --nats: start at this stream sequence")
          ->check(CLI::PositiveNumber)
          ->needs(nats_opt);
  auto* since_opt = app.add_option("--since", since,
                                   "with --nats: start with what the stream stored this long ago "
                                   "(a whole number of s, m, h or d, such as 90s or 2h)")
                        ->needs(nats_opt);
  if (const auto status = quillmere::tools::parse_command_line(app, "quillmere-tail", argc, argv)) {
    return *status;
  }

  const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(wait_secs * 1000));
  // Read once at start; nothing in the tail sets the environment.
  const char* no_color = std::getenv("NO_COLOR");  // NOLINT(concurrency-mt-unsafe)
  // The service takes "app.bsky.feed.*" for what the tail always took "app.bsky.feed." for.
  const bool ask_service = !*nats_opt && !local_filter;
  if (ask_service) {
    for (std::string& c : collections) {
      if (c.ends_with('.')) c += '*';
    }
  }
  const ServiceFilter service_filter{kinds, dids, collections};
  const Printer printer{
      .filter = EventFilter(std::move(kinds), dids, collections,
                            ask_service ? EventFilter::Collections::Nsids
                                        : EventFilter::Collections::Prefixes),
      .pretty = pretty,
      .colour = pretty && ::isatty(STDOUT_FILENO) == 1 && (no_color == nullptr || *no_color == 0),
  };
  if (*nats_opt) {
    if (*from_seq_opt && *since_opt) {
      fmt::print(stderr, "quillmere-tail: --from-seq and --since cannot be used together\n");
      return 1;
    }
    if (!valid_nats_url(nats.url)) {
      fmt::print(stderr, "quillmere-tail: bad NATS URL {}: expected nats://HOST[:PORT]\n",
                 shown_url(nats.url));
      return 1;
    }
    if (*since_opt) {
      nats.start_time_ns = since_to_start_time(since);
      if (!nats.start_time_ns) {
        fmt::print(stderr,
                   "quillmere-tail: bad --since {}: expected a whole number followed by s, m, h "
                   "or d\n",
                   since);
        return 1;
      }
    }
    nats.count = count;
    nats.wait = wait;
    const int status = tail_nats(nats, printer);
    nats_Close();
    return status;
  }

  std::string error;
  const auto sock = connect_socket(socket_path, wait, error);
  if (!sock) {
    fmt::print(stderr, "quillmere-tail: cannot connect to {}: {}\n", socket_path, error);
    return 1;
  }
  const bool send_filter = ask_service && !printer.filter.empty();
  if (send_filter) {
    std::string frame;
    if (auto appended = quillmere::append_frame(frame, service_filter.frame()); !appended) {
      fmt::print(stderr, "quillmere-tail: {}\n", appended.error().message());
      return 1;
    }
    if (auto sent = write_all(sock->get(), frame); !sent) {
      fmt::print(stderr, "quillmere-tail: cannot send the filter to {}: {}\n", socket_path,
                 os_error(sent.error()));
      return 1;
    }
  }
  return tail(sock->get(), count, printer, send_filter);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "quillmere-tail: {}\n", e.what());
    return 1;
  }
}
