#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/error.hpp"

namespace quillmere {

// The configuration file, read once at startup. Plain data: the TOML reader stays in config.cpp.
struct Logging {
  std::string level = "info";     // filter directives, unless QUILLMERE_LOG supplies a valid filter
  std::string format = "pretty";  // exactly "json" selects JSON lines; anything else text lines
};

struct Metrics {
  std::string bind = "127.0.0.1:9001";  // host:port of the metrics and health endpoint
};

// The optional NATS stream output. Secrets never stand in the file: it names a .creds file or
// the environment variables that hold them, which are read when connecting.
struct Nats {
  std::vector<std::string> servers;  // nats://host:port or tls://host:port; at least one
  std::string stream = "QUILLMERE";
  std::string subject_prefix = "quillmere";  // events go to <prefix>.commit.<collection>, ...
  bool create_stream = true;
  std::chrono::seconds max_age = std::chrono::hours(72);            // 0: no age limit
  std::optional<std::uint64_t> max_bytes;                           // absent: no size limit
  int replicas = 1;                                                 // 1 to 5
  std::chrono::seconds duplicate_window = std::chrono::minutes(2);  // at least 1 s, <= max_age
  std::uint64_t max_pending = 10000;  // publishes awaiting acknowledgement; at least 1
  // At most one way to authenticate: a .creds file, a user and password, or a token.
  std::optional<std::filesystem::path> credentials_file;  // a readable regular file at load
  std::optional<std::string> user_env;                    // with password_env, or neither
  std::optional<std::string> password_env;
  std::optional<std::string> token_env;
  std::optional<std::filesystem::path> tls_ca_file;  // a readable regular file at load
};

// The group that owns the IPC socket file, resolved when the configuration is loaded.
struct SocketGroup {
  std::string name;
  std::uint32_t gid = 0;
};

struct Translator {
  std::string upstream_url;
  std::filesystem::path cursor_path;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
  std::vector<std::string> wanted_collections;  // empty: every commit is delivered
  std::filesystem::path ipc_socket_path;
  std::size_t broadcast_buffer = 10000;  // events; 1 up to half the machine-word range
  Metrics metrics;
  // Limits of our own; written by key only (the array form of the table stops at `metrics`).
  std::uint64_t connect_timeout_secs = 10;     // TCP, TLS and the upgrade together; at least 1
  std::uint64_t idle_timeout_secs = 60;        // silence that ends a connection; at least 1
  std::uint64_t max_message_bytes = 16 << 20;  // largest message taken from the relay; at least 1
  std::uint64_t drain_timeout_ms = 2000;       // subscribers' time to take what is published
  std::uint64_t max_frame_output_bytes = 64 << 20;  // JSON the events of one frame make; at least 1
  std::uint64_t broadcast_max_bytes = 256 << 20;    // events held for subscribers; at least 1
  std::uint64_t subscriber_stall_secs = 30;         // a subscriber taking no byte is dropped
  std::optional<Nats> nats;                         // absent: no NATS output
  std::uint32_t ipc_socket_mode = 0660;             // permission bits of the socket file
  std::optional<SocketGroup> ipc_socket_group;      // absent: the process's group
  // A first seq after a resume this far past the cursor is reported as a jump; at least 1.
  std::uint64_t seq_jump_threshold = 1'000'000'000;
  bool emit_sync_events = false;  // #sync frames become events of kind sync
  // Subscribers' own filters, sent over the socket.
  std::uint64_t filter_max_frame_bytes = 8 << 20;  // a longer filter frame closes the connection
  std::uint64_t filter_max_collections = 1000;     // entries of one filter's "collections"
  std::uint64_t filter_max_dids = 1'000'000;       // entries of one filter's "dids"
  std::uint64_t filter_max_total_bytes = 256 << 20;  // all subscribers' filters together
  std::uint64_t filter_frames_per_sec = 10;          // read from one subscriber; at least 1
};

// A key the schema does not know (ignored), and the known key of its table closest to it.
struct UnknownKey {
  std::string path;        // dotted, e.g. "translator.cursor_flush_sec"
  std::string suggestion;  // empty when no known key is close
};

struct Config {
  Logging logging;
  Translator translator;
  std::vector<UnknownKey> unknown_keys;  // by table, then by name
};

// Bounds on the configuration file, whoever reads it: the start, --check and SIGHUP.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;
// Levels of nesting (see screen_toml); the TOML reader recurses once per level.
inline constexpr std::size_t kMaxConfigNesting = 64;
// Reading the file must end within this time.
inline constexpr std::chrono::seconds kConfigReadTime{5};

// Reads and parses the file; errors read "load config from {path}" with the read or parse error as
// their cause. Only a regular file of at most kMaxConfigBytes is read, opened without waiting (a
// FIFO is refused, not waited on) and read within kConfigReadTime. See parse_config for
// `partial`.
Result<Config> load_config(const std::filesystem::path& path,
                           std::optional<Config>* partial = nullptr);

// Parses the text of a configuration file (a leading byte-order mark is skipped). Errors are the
// TOML reader's: "TOML parse error at line {}, column {}", the offending line and the message.
// A text larger than kMaxConfigBytes, nested deeper than kMaxConfigNesting, or with a character
// the reader mishandles where it would look at it (see screen_toml), is refused before the reader
// sees it. The files [translator.nats] names are checked here, relative to the working directory.
// A text that parses but holds wrong values is refused with every one of them, in the order they
// stand, each rendered as above and separated by a blank line; `partial`, when given, then
// receives the configuration with defaults in place of the wrong values, unless a required key
// (translator, upstream_url, cursor_path, ipc_socket_path) is missing or wrong.
Result<Config> parse_config(std::string_view text, std::optional<Config>* partial = nullptr);

}  // namespace quillmere
