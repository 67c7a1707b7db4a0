#pragma once

// The stream output's publishing connection: the NATS text protocol written on a socket of our
// own. Measured on one nats-server with the same messages, subjects and headers (bench/
// bare_publisher with and without --protocol, alternated in one run): the client library's
// asynchronous stream publishing spends 9.5-11.6 µs of CPU per message, on an allocation for each
// message, its headers, its reply, its place in the pending table and its acknowledgement, handed
// on by three threads; this writer spends 0.8-1.0 µs, at the same acknowledged rate. The library
// keeps what is not per message: the stream API, the leader advisories, the choice of server and
// the reports of why a server refuses the service. This connection follows the library's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/error.hpp"

namespace quillmere {

struct PublisherSettings {
  std::string url;  // nats://host:port or tls://host:port, with user:password@ if given there
  bool require_tls = false;  // a server that does not offer TLS is refused before any credential
  std::optional<std::filesystem::path> tls_ca_file;  // else the system's trusted certificates
  std::string user;
  std::string password;
  std::string token;
  std::optional<std::filesystem::path> credentials_file;  // a user JWT and its NKEY seed
  std::string name = "quillmere-translator";
  std::chrono::milliseconds timeout{5000};  // the connection, TLS and the server's first answer
};

// The stream's answer to one message.
struct PublishAnswer {
  enum class Kind : std::uint8_t { Stored, Refused, NoResponders } kind;
  std::int64_t seq = 0;
  std::uint32_t index = 0;
  std::int64_t err_code = 0;     // Refused: the stream's error code
  std::string_view description;  // Refused: its text
};

class NatsPublisher {
 public:
  // Connects and subscribes to the answers: done once the server answered a ping, so a refusal
  // (authorization, TLS) comes back here with the server's own text. `stop` is looked at while
  // waiting: a stop ends the attempt.
  static Result<std::unique_ptr<NatsPublisher>> connect(const PublisherSettings& settings,
                                                        const std::function<bool()>& stop);
  ~NatsPublisher();
  NatsPublisher(const NatsPublisher&) = delete;
  NatsPublisher& operator=(const NatsPublisher&) = delete;

  // The socket, for a poll that waits for answers (readable) or room (writable when `pending`).
  int fd() const;
  // Bytes added and not yet taken by the socket.
  std::size_t pending() const;
  // The largest message the server takes, from its last INFO.
  std::int64_t max_payload() const;

  // Adds one message, with the headers Nats-Msg-Id "<seq>:<index>" and Quillmere-Seq; nothing
  // goes out before `flush`.
  void add(std::string_view subject, std::int64_t seq, std::uint32_t index, std::string_view json);
  // Writes what the socket takes without waiting; an error when the connection failed.
  Result<void> flush();
  // Reads what the server sent without waiting, handing each answer over; an error when the
  // connection failed or the server sent what it should not.
  Result<void> read(const std::function<void(const PublishAnswer&)>& answer);

 private:
  struct Impl;
  explicit NatsPublisher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere
