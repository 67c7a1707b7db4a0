#include "config/config.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "config/toml_screen.hpp"
#include "net/endpoint.hpp"
#include "outputs/nats/nats_subject.hpp"
#include "quillmere/duration.hpp"
#include "quillmere/utf8.hpp"

namespace quillmere {
namespace {

// A value that does not fit the schema, and where it stands in the file.
struct SchemaError {
  std::string message;
  toml::source_position where;
  bool secret = false;  // the value may be a secret: the quoted line stops where it begins
  // Whether the message names its key; a reader of one value does not know the key, so the
  // field it fills puts the key in front.
  bool keyed = true;
  // A table's reader that has already filed the errors of its keys returns only this.
  bool reported = false;
};

// Every wrong value of a file, gathered so that one run shows them all.
struct SchemaErrors {
  std::vector<SchemaError> list;
  bool incomplete = false;  // a required key is missing or wrong: no configuration to look at
};

template <class T>
using Decoded = std::expected<T, SchemaError>;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The broadcast channel needs room for one event and refuses more than half the word range.
constexpr std::uint64_t kMaxBroadcastBuffer = std::numeric_limits<std::size_t>::max() / 2;

// The refusal of a file or text above kMaxConfigBytes.
std::string too_large() {
  return fmt::format("larger than {} bytes, the most a configuration file may hold",
                     kMaxConfigBytes);
}

// The config file: a regular file, so that neither a FIFO nor a device can hold the reader, of
// bounded size, read within a bounded time; it must be UTF-8.
Result<std::string> read_config_text(const std::filesystem::path& path) {
  auto text =
      read_file(path, ReadBounds{.max_bytes = kMaxConfigBytes,
                                 .deadline = std::chrono::steady_clock::now() + kConfigReadTime});
  if (!text) {
    switch (text.error()) {
      case EINVAL:
        return std::unexpected(Error("not a regular file"));
      case EFBIG:
        return std::unexpected(Error(too_large()));
      case ETIMEDOUT:
        return std::unexpected(
            Error(fmt::format("not read within {} s", kConfigReadTime.count())));
      default:
        return std::unexpected(Error(std::system_category().message(text.error())));
    }
  }
  if (!is_valid_utf8(*text)) return std::unexpected(Error("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// The reader's error layout: position, the offending line with a marker under it, the message.
std::string render_parse_error(std::string_view text, toml::source_position where,
                               std::string_view message, bool secret = false) {
  const std::size_t line = where.line == 0 ? 1 : where.line;
  const std::size_t column = where.column == 0 ? 1 : where.column;
  std::string_view content = text;
  for (std::size_t i = 1; i < line; ++i) {
    const std::size_t nl = content.find('\n');
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
  }
  content = content.substr(0, content.find('\n'));
  if (content.ends_with('\r')) content.remove_suffix(1);
  if (secret) content = content.substr(0, column - 1);
  const std::string gutter(fmt::formatted_size("{}", line) + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}^\n{}", line,
                     column, gutter, line, content, gutter, std::string(column, ' '), message);
}

// How a value is named in a type error: its type, and the value itself when short.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      std::string quoted = "\"";
      for (const char c : node.as_string()->get()) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      return fmt::format("string {}\"", quoted);
    }
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "datetime";
  }
}

// How a wrong value is shown next to its key: as it stands in the file when it is short.
std::string shown(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return describe(node).substr(std::string_view("string ").size());
    case toml::node_type::integer:
      return fmt::format("{}", node.as_integer()->get());
    case toml::node_type::floating_point: {
      std::string text = fmt::format("{}", node.as_floating_point()->get());
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return text;
    }
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::array:
      return "a list";
    case toml::node_type::table:
      return "a table";
    default:
      return "a date-time";
  }
}

// `form` says in words what the key takes, e.g. "a whole number of seconds".
SchemaError invalid_type(const toml::node& node, std::string_view form) {
  return {fmt::format("{} is not {}", shown(node), form), node.source().begin, false,
          /*keyed=*/false};
}

// A whole number from `least` to `most`; anything else is refused with `form`.
Decoded<std::uint64_t> read_u64(const toml::node& node, std::string_view form,
                                std::uint64_t least = 0,
                                std::uint64_t most = std::numeric_limits<std::uint64_t>::max()) {
  const auto* integer = node.as_integer();
  if (!integer || integer->get() < 0 || static_cast<std::uint64_t>(integer->get()) < least ||
      static_cast<std::uint64_t>(integer->get()) > most) {
    return std::unexpected(invalid_type(node, form));
  }
  return static_cast<std::uint64_t>(integer->get());
}

Decoded<std::string> read_string(const toml::node& node, std::string_view expected) {
  const auto* string = node.as_string();
  if (!string) return std::unexpected(invalid_type(node, expected));
  return string->get();
}

Decoded<std::vector<std::string>> read_strings(const toml::node& node) {
  const auto* array = node.as_array();
  if (!array) return std::unexpected(invalid_type(node, "a list of strings"));
  std::vector<std::string> out;
  for (const toml::node& item : *array) {
    if (!item.as_string()) {
      return std::unexpected(SchemaError{fmt::format("{} in the list is not a string", shown(item)),
                                         item.source().begin, false, /*keyed=*/false});
    }
    out.push_back(item.as_string()->get());
  }
  return out;
}

// The fields of one record, written either as a table (by key) or as an array (by position, in
// declaration order, trailing defaulted fields optional). The errors of its fields go to `errors`.
class Fields {
 public:
  // `path` is the record's dotted name, e.g. "translator.metrics".
  static Decoded<Fields> of(const toml::node& node, std::string_view path, std::size_t count,
                            SchemaErrors& errors) {
    if (const auto* table = node.as_table()) {
      return Fields(node, table, nullptr, path, count, errors);
    }
    const auto* array = node.as_array();
    if (!array) {
      return std::unexpected(SchemaError{
          fmt::format("{}: {} is not {}", path, shown(node),
                      count == 0 ? "a table"
                                 : fmt::format("a table, or a list of its first {} keys' values "
                                               "in order",
                                               count)),
          node.source().begin});
    }
    if (array->size() > count) {
      return std::unexpected(SchemaError{
          fmt::format("{}: a list of {} values is longer than the list form, which holds the "
                      "values of the table's first {} keys in order",
                      path, array->size(), count),
          node.source().begin});
    }
    return Fields(node, nullptr, array, path, count, errors);
  }

  const toml::node* get(std::size_t index, std::string_view key) const {
    if (table_) return table_->get(key);
    return index < array_->size() ? array_->get(index) : nullptr;
  }

  SchemaError missing(std::size_t index, std::string_view key) const {
    if (table_) return {fmt::format("missing field `{}`", key), node_->source().begin};
    return {fmt::format("{}: a list of {} values has no {}, the value at position {} of the list "
                        "form",
                        path_, array_->size(), key, index + 1),
            node_->source().begin};
  }

  std::string path(std::string_view key) const { return fmt::format("{}.{}", path_, key); }
  SchemaErrors& errors() const { return *errors_; }

 private:
  Fields(const toml::node& node, const toml::table* table, const toml::array* array,
         std::string_view path, std::size_t count, SchemaErrors& errors)
      : node_(&node), table_(table), array_(array), path_(path), count_(count), errors_(&errors) {}
  const toml::node* node_;
  const toml::table* table_;
  const toml::array* array_;
  std::string_view path_;
  std::size_t count_;
  SchemaErrors* errors_;
};

// Reads an optional field into `out`, leaving the default when it is absent or wrong; a wrong
// value is filed with the record's errors, its key in front.
template <class T, class Read>
void optional_field(const Fields& fields, std::size_t index, std::string_view key, T& out,
                    Read read) {
  const toml::node* node = fields.get(index, key);
  if (!node) return;
  auto value = read(*node);
  if (value) {
    out = std::move(*value);
    return;
  }
  SchemaError error = std::move(value.error());
  if (error.reported) return;
  if (!error.keyed) {
    error.message = fmt::format("{}: {}", fields.path(key), error.message);
    error.keyed = true;
  }
  fields.errors().list.push_back(std::move(error));
}

// A key the record cannot do without: when it is missing or wrong, nothing later looks at the
// configuration.
template <class T, class Read>
void required_field(const Fields& fields, std::size_t index, std::string_view key, T& out,
                    Read read) {
  const std::size_t before = fields.errors().list.size();
  if (!fields.get(index, key)) {
    fields.errors().list.push_back(fields.missing(index, key));
  } else {
    optional_field(fields, index, key, out, read);
  }
  if (fields.errors().list.size() != before) fields.errors().incomplete = true;
}

// What a record's reader returns when it has filed errors of its own.
SchemaError already_reported() {
  SchemaError out;
  out.reported = true;
  return out;
}

const auto as_string = [](const toml::node& n) { return read_string(n, "a string"); };
// A TOML string may hold "\u0000", which no file name can: the system would see the path end
// there, and use a file other than the one named.
Decoded<std::filesystem::path> read_path(const toml::node& node, std::string_view key) {
  auto s = read_string(node, "a path (a string)");
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->find('\0') != std::string::npos) {
    return std::unexpected(SchemaError{
        fmt::format("invalid value for {}: the path holds a NUL byte (\\u0000), which no file "
                    "name can",
                    key),
        node.source().begin});
  }
  return std::filesystem::path(std::move(*s));
}
const auto path_of = [](std::string_view key) {
  return [key](const toml::node& n) { return read_path(n, key); };
};
// A whole number of `unit`, from `least` on.
const auto whole = [](std::string_view unit, std::uint64_t least = 0) {
  return [unit, least](const toml::node& n) {
    return read_u64(n, least == 0 ? fmt::format("a whole number of {}", unit)
                                  : fmt::format("a whole number of {} of at least {}", unit, least),
                    least);
  };
};

// Nested records file the errors of their keys and keep the defaults of the wrong ones. A NATS
// table with a wrong value is dropped whole: no server is asked about a half-read stream.
Decoded<Logging> read_logging(const toml::node& node, SchemaErrors& errors) {
  auto fields = Fields::of(node, "logging", 2, errors);
  if (!fields) return std::unexpected(std::move(fields.error()));
  Logging out;
  optional_field(*fields, 0, "level", out.level, as_string);
  optional_field(*fields, 1, "format", out.format, as_string);
  return out;
}

Decoded<Metrics> read_metrics(const toml::node& node, SchemaErrors& errors) {
  auto fields = Fields::of(node, "translator.metrics", 1, errors);
  if (!fields) return std::unexpected(std::move(fields.error()));
  Metrics out;
  optional_field(*fields, 0, "bind", out.bind, as_string);
  return out;
}

Decoded<std::size_t> read_broadcast_buffer(const toml::node& node) {
  auto value = read_u64(node, fmt::format("a whole number of events between 1 and {}",
                                          kMaxBroadcastBuffer),
                        1, kMaxBroadcastBuffer);
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<std::size_t>(*value);
}

// [translator.nats]: the NATS output.

constexpr std::string_view kServerForm = "expected nats://host:port or tls://host:port";
// A stream name becomes a directory on the server.
constexpr std::size_t kMaxStreamName = 255;
// Every subject is the prefix and at most ".commit." and a 317-byte NSID; this keeps the
// publish line far below the server's default 4 KiB control-line limit.
constexpr std::size_t kMaxSubjectPrefix = 255;
constexpr int kMaxReplicas = 5;
// The NATS server takes durations in nanoseconds as a signed 64-bit count.
constexpr std::uint64_t kMaxDurationSecs =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000;

// Keys that would put a secret in the file in the clear, and the key that names its variable.
constexpr std::pair<std::string_view, std::string_view> kClearSecretKeys[] = {
    {"user", "user_env"}, {"password", "password_env"}, {"token", "token_env"}};

SchemaError invalid_nats_value(const toml::node& node, std::string_view key,
                               std::string_view problem) {
  return {fmt::format("invalid value for translator.nats.{}: {} {}", key, describe(node), problem),
          node.source().begin};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A DNS name, or a dotted-quad IPv4 address when it holds nothing but digits and dots.
bool is_valid_host(std::string_view host) {
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    return is_ipv4_address(host);
  }
  return is_dns_name(host);
}

// Whether a server URL, of any scheme, has a user or password before its host.
bool has_userinfo(std::string_view url) {
  const auto parts = split_url(url);
  const std::string_view authority = parts ? parts->authority : url.substr(0, url.find('/'));
  return authority.substr(0, authority.find_first_of("?#")).find('@') != std::string_view::npos;
}

// What is wrong with a server URL, or nothing.
std::optional<std::string_view> server_url_problem(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts || (parts->scheme != "nats" && parts->scheme != "tls")) {
    return "has a scheme other than nats or tls";
  }
  if (!parts->path.empty() || parts->authority.find_first_of("?#") != std::string_view::npos) {
    return "has a path, query or fragment";
  }
  const auto host = split_url_host(parts->authority);
  if (!host) return "has an unclosed IPv6 address";
  if (host->bracketed) {
    if (!is_ipv6_address(host->host)) return "has an invalid IPv6 address";
  } else {
    if (!host->port) return "has no port";
    if (!is_valid_host(host->host)) return "has an invalid host";
  }
  if (host->stray_text || !host->port) return "has no port";
  const auto port = parse_port(*host->port);
  if (!port && port.error() == PortError::NotDigits) return "has no port";
  if (!port || *port == 0) return "has a port outside 1-65535";
  return std::nullopt;
}

Decoded<std::vector<std::string>> read_servers(const toml::node& node) {
  auto servers = read_strings(node);
  if (!servers) return std::unexpected(std::move(servers.error()));
  if (servers->empty()) {
    return std::unexpected(
        invalid_nats_value(node, "servers", fmt::format("is empty; {}", kServerForm)));
  }
  for (std::size_t i = 0; i < servers->size(); ++i) {
    const toml::node& item = *node.as_array()->get(i);
    if (has_userinfo((*servers)[i])) {
      return std::unexpected(SchemaError{
          "invalid value for translator.nats.servers: a URL with a user or password in it; name "
          "the environment variables that hold them with user_env and password_env",
          item.source().begin, /*secret=*/true});
    }
    if (const auto problem = server_url_problem((*servers)[i])) {
      return std::unexpected(
          invalid_nats_value(item, "servers", fmt::format("{}; {}", *problem, kServerForm)));
    }
  }
  return servers;
}

Decoded<std::string> read_stream_name(const toml::node& node) {
  auto name = read_string(node, "a string");
  if (!name) return std::unexpected(std::move(name.error()));
  const bool valid = !name->empty() && name->size() <= kMaxStreamName &&
                     std::none_of(name->begin(), name->end(), [](char c) {
                       const auto byte = static_cast<unsigned char>(c);
                       return byte <= 0x20 || byte == 0x7F || c == '.' || c == '*' || c == '>' ||
                              c == '/' || c == '\\';
                     });
  if (!valid) {
    return std::unexpected(invalid_nats_value(
        node, "stream",
        fmt::format("is not a stream name: 1 to {} bytes without whitespace, control bytes, "
                    "'.', '*', '>', '/' or '\\'",
                    kMaxStreamName)));
  }
  return name;
}

Decoded<std::string> read_subject_prefix(const toml::node& node) {
  auto prefix = read_string(node, "a string");
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  if (prefix->size() > kMaxSubjectPrefix || !is_valid_subject(*prefix)) {
    return std::unexpected(invalid_nats_value(
        node, "subject_prefix",
        fmt::format("is not a subject prefix: 1 to {} bytes of dot-separated tokens, each "
                    "non-empty and without whitespace, control bytes, '*' or '>'",
                    kMaxSubjectPrefix)));
  }
  return prefix;
}

Decoded<bool> read_bool(const toml::node& node) {
  const auto* boolean = node.as_boolean();
  if (!boolean) return std::unexpected(invalid_type(node, "true or false"));
  return boolean->get();
}

// "90s", "2m", "72h", "7d": a whole number and one unit.
Decoded<std::chrono::seconds> read_duration(const toml::node& node, std::string_view key) {
  constexpr std::string_view kForm =
      "expected a whole number followed by s, m, h or d, as in \"72h\"";
  const auto* string = node.as_string();
  if (!string) {
    return std::unexpected(invalid_type(node, "a duration, as in \"72h\""));
  }
  const auto secs = parse_duration_secs(string->get(), kMaxDurationSecs);
  if (!secs && secs.error() == DurationError::TooLong) {
    return std::unexpected(
        invalid_nats_value(node, key, fmt::format("is longer than {} seconds", kMaxDurationSecs)));
  }
  if (!secs) {
    return std::unexpected(
        invalid_nats_value(node, key, fmt::format("is not a duration; {}", kForm)));
  }
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*secs));
}

Decoded<int> read_replicas(const toml::node& node) {
  auto value = read_u64(node, fmt::format("a whole number of copies between 1 and {}", kMaxReplicas),
                        1, kMaxReplicas);
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<int>(*value);
}

// A file the service opens later, perhaps after a reconnect: refused now if it cannot be read.
Decoded<std::filesystem::path> read_readable_file(const toml::node& node, std::string_view key) {
  auto path = read_path(node, fmt::format("translator.nats.{}", key));
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto readable = check_readable_file(*path); !readable) {
    const int err = readable.error();
    return std::unexpected(invalid_nats_value(
        node, key,
        err == EINVAL ? std::string("is not a regular file")
                      : fmt::format("cannot be read: {}", std::system_category().message(err))));
  }
  return std::move(*path);
}

// A value here that is not a variable name may be the secret itself, written where its
// variable's name belongs: the error repeats neither the value nor its line.
Decoded<std::string> read_env_name(const toml::node& node, std::string_view key) {
  const auto* string = node.as_string();
  const std::string_view name = string ? std::string_view(string->get()) : std::string_view{};
  const bool valid =
      !name.empty() && !is_digit(name.front()) &&
      std::all_of(name.begin(), name.end(), [](char c) { return is_alnum(c) || c == '_'; });
  if (!valid) {
    return std::unexpected(SchemaError{
        fmt::format("invalid value for translator.nats.{}: expected the name of an environment "
                    "variable (letters, digits and '_', not starting with a digit), not its value",
                    key),
        node.source().begin, /*secret=*/true});
  }
  return std::string(name);
}

Decoded<Nats> read_nats(const toml::node& node, SchemaErrors& errors) {
  const toml::table* table = node.as_table();
  if (!table) return std::unexpected(invalid_type(node, "a table"));
  for (const auto& [key, env_key] : kClearSecretKeys) {
    if (const toml::node* secret = table->get(key)) {
      return std::unexpected(SchemaError{
          fmt::format("translator.nats.{} is refused: credentials are not taken from the "
                      "configuration file in the clear; put the value in an environment variable "
                      "and set translator.nats.{} to its name",
                      key, env_key),
          secret->source().begin, /*secret=*/true});
    }
  }
  auto fields = Fields::of(node, "translator.nats", 0, errors);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const Fields& f = *fields;
  const std::size_t before = errors.list.size();
  Nats out;
  const auto duration = [](std::string_view key) {
    return [key](const toml::node& n) { return read_duration(n, key); };
  };
  const auto readable_file = [](std::string_view key) {
    return [key](const toml::node& n) { return read_readable_file(n, key); };
  };
  const auto env_name = [](std::string_view key) {
    return [key](const toml::node& n) { return read_env_name(n, key); };
  };
  // Only the table form names these, so the positions are never used.
  optional_field(f, 0, "servers", out.servers, read_servers);
  if (!f.get(0, "servers")) errors.list.push_back(f.missing(0, "servers"));
  optional_field(f, 0, "stream", out.stream, read_stream_name);
  optional_field(f, 0, "subject_prefix", out.subject_prefix, read_subject_prefix);
  optional_field(f, 0, "create_stream", out.create_stream, read_bool);
  optional_field(f, 0, "max_age", out.max_age, duration("max_age"));
  optional_field(f, 0, "max_bytes", out.max_bytes, whole("bytes", 1));
  optional_field(f, 0, "replicas", out.replicas, read_replicas);
  optional_field(f, 0, "duplicate_window", out.duplicate_window, duration("duplicate_window"));
  optional_field(f, 0, "max_pending", out.max_pending, whole("messages", 1));
  optional_field(f, 0, "credentials_file", out.credentials_file, readable_file("credentials_file"));
  optional_field(f, 0, "user_env", out.user_env, env_name("user_env"));
  optional_field(f, 0, "password_env", out.password_env, env_name("password_env"));
  optional_field(f, 0, "token_env", out.token_env, env_name("token_env"));
  optional_field(f, 0, "tls_ca_file", out.tls_ca_file, readable_file("tls_ca_file"));

  // How the keys go together is looked at only once each is right: a wrong one left unset
  // would be reported again as missing.
  if (errors.list.size() != before) return std::unexpected(already_reported());
  if (out.duplicate_window.count() == 0) {  // which the server would take as its own default
    errors.list.push_back(invalid_nats_value(*table->get("duplicate_window"), "duplicate_window",
                                             "is zero; expected at least 1 second"));
  } else if (out.max_age.count() != 0 && out.duplicate_window > out.max_age) {
    const toml::node* where = table->get("duplicate_window");
    errors.list.push_back(SchemaError{
        "invalid value for translator.nats.duplicate_window: longer than translator.nats.max_age, "
        "which the server refuses",
        (where ? where : table->get("max_age"))->source().begin});
  }
  if (out.user_env.has_value() != out.password_env.has_value()) {
    const std::string_view set = out.user_env ? "user_env" : "password_env";
    const std::string_view unset = out.user_env ? "password_env" : "user_env";
    errors.list.push_back(SchemaError{
        fmt::format("translator.nats.{} is set without translator.nats.{}; set both or neither",
                    set, unset),
        table->get(set)->source().begin});
  }
  const int methods =
      (out.credentials_file ? 1 : 0) + (out.user_env ? 1 : 0) + (out.token_env ? 1 : 0);
  if (methods > 1) {
    errors.list.push_back(SchemaError{
        "translator.nats: credentials_file, user_env with password_env, and token_env are "
        "alternatives; set at most one",
        node.source().begin});
  }
  if (errors.list.size() != before) return std::unexpected(already_reported());
  return out;
}

// Octal text, so that "0660" reads as it does in chmod; an integer would be read as decimal.
Decoded<std::uint32_t> read_socket_mode(const toml::node& node) {
  auto text = read_string(node, "an octal mode as a string, as in \"0660\"");
  if (!text) return std::unexpected(std::move(text.error()));
  std::uint32_t mode = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, mode, 8);
  if (text->empty() || ec != std::errc() || ptr != end || mode > 0777) {
    return std::unexpected(SchemaError{
        fmt::format("invalid value for translator.ipc_socket_mode: {} is not an octal mode "
                    "between 0 and 0777",
                    describe(node)),
        node.source().begin});
  }
  return mode;
}

Decoded<SocketGroup> read_socket_group(const toml::node& node) {
  auto name = read_string(node, "a group name");
  if (!name) return std::unexpected(std::move(name.error()));
  if (name->find('\0') != std::string::npos) {  // the lookup would see a shorter name
    return std::unexpected(
        SchemaError{"invalid value for translator.ipc_socket_group: the name holds a NUL byte "
                    "(\\u0000), which no group name can",
                    node.source().begin});
  }
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  int err = 0;
  while ((err = ::getgrnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 24)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || name->empty()) {
    return std::unexpected(SchemaError{
        fmt::format("invalid value for translator.ipc_socket_group: {} {}", describe(node),
                    err == 0 ? std::string("is not a known group")
                             : fmt::format("could not be looked up: {}",
                                           std::system_category().message(err))),
        node.source().begin});
  }
  return SocketGroup{std::move(*name), static_cast<std::uint32_t>(found->gr_gid)};
}

Decoded<Translator> read_translator(const toml::node& node, SchemaErrors& errors) {
  auto fields = Fields::of(node, "translator", 9, errors);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const Fields& f = *fields;
  Translator out;
  const auto metrics = [&errors](const toml::node& n) { return read_metrics(n, errors); };
  const auto nats = [&errors](const toml::node& n) { return read_nats(n, errors); };
  required_field(f, 0, "upstream_url", out.upstream_url, as_string);
  required_field(f, 1, "cursor_path", out.cursor_path, path_of("translator.cursor_path"));
  optional_field(f, 2, "cursor_flush_secs", out.cursor_flush_secs, whole("seconds"));
  optional_field(f, 3, "reconnect_min_delay_ms", out.reconnect_min_delay_ms,
                 whole("milliseconds"));
  optional_field(f, 4, "reconnect_max_delay_ms", out.reconnect_max_delay_ms,
                 whole("milliseconds"));
  optional_field(f, 5, "wanted_collections", out.wanted_collections, read_strings);
  required_field(f, 6, "ipc_socket_path", out.ipc_socket_path,
                 path_of("translator.ipc_socket_path"));
  optional_field(f, 7, "broadcast_buffer", out.broadcast_buffer, read_broadcast_buffer);
  optional_field(f, 8, "metrics", out.metrics, metrics);
  // Past the nine positions of the array form: only a table names these.
  optional_field(f, 9, "connect_timeout_secs", out.connect_timeout_secs, whole("seconds", 1));
  optional_field(f, 10, "idle_timeout_secs", out.idle_timeout_secs, whole("seconds", 1));
  optional_field(f, 11, "max_message_bytes", out.max_message_bytes, whole("bytes", 1));
  optional_field(f, 12, "drain_timeout_ms", out.drain_timeout_ms, whole("milliseconds"));
  optional_field(f, 13, "max_frame_output_bytes", out.max_frame_output_bytes, whole("bytes", 1));
  optional_field(f, 14, "broadcast_max_bytes", out.broadcast_max_bytes, whole("bytes", 1));
  optional_field(f, 15, "subscriber_stall_secs", out.subscriber_stall_secs, whole("seconds", 1));
  optional_field(f, 16, "nats", out.nats, nats);
  optional_field(f, 17, "ipc_socket_mode", out.ipc_socket_mode, read_socket_mode);
  optional_field(f, 18, "ipc_socket_group", out.ipc_socket_group, read_socket_group);
  optional_field(f, 19, "seq_jump_threshold", out.seq_jump_threshold,
                 whole("sequence numbers", 1));
  optional_field(f, 20, "emit_sync_events", out.emit_sync_events, read_bool);
  optional_field(f, 21, "filter_max_frame_bytes", out.filter_max_frame_bytes, whole("bytes", 1));
  optional_field(f, 22, "filter_max_collections", out.filter_max_collections, whole("entries"));
  optional_field(f, 23, "filter_max_dids", out.filter_max_dids, whole("entries"));
  optional_field(f, 24, "filter_max_total_bytes", out.filter_max_total_bytes, whole("bytes", 1));
  optional_field(f, 25, "filter_frames_per_sec", out.filter_frames_per_sec, whole("frames", 1));
  return out;
}

constexpr std::string_view kRootKeys[] = {"logging", "translator"};
constexpr std::string_view kLoggingKeys[] = {"level", "format"};
constexpr std::string_view kTranslatorKeys[] = {"upstream_url",
                                                "cursor_path",
                                                "cursor_flush_secs",
                                                "reconnect_min_delay_ms",
                                                "reconnect_max_delay_ms",
                                                "wanted_collections",
                                                "ipc_socket_path",
                                                "broadcast_buffer",
                                                "metrics",
                                                "connect_timeout_secs",
                                                "idle_timeout_secs",
                                                "max_message_bytes",
                                                "drain_timeout_ms",
                                                "max_frame_output_bytes",
                                                "broadcast_max_bytes",
                                                "subscriber_stall_secs",
                                                "nats",
                                                "ipc_socket_mode",
                                                "ipc_socket_group",
                                                "seq_jump_threshold",
                                                "emit_sync_events",
                                                "filter_max_frame_bytes",
                                                "filter_max_collections",
                                                "filter_max_dids",
                                                "filter_max_total_bytes",
                                                "filter_frames_per_sec"};
constexpr std::string_view kMetricsKeys[] = {"bind"};
constexpr std::string_view kNatsKeys[] = {
    "servers",   "stream",       "subject_prefix",   "create_stream", "max_age",
    "max_bytes", "replicas",     "duplicate_window", "max_pending",   "credentials_file",
    "user_env",  "password_env", "token_env",        "tls_ca_file"};

// Edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known key a misspelling most likely meant: within a third of its length in edits (at
// least two), or one the misspelling is the start of.
std::string closest_key(std::string_view unknown, std::span<const std::string_view> known) {
  std::string_view best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const std::string_view key : known) {
    const std::size_t distance = edit_distance(unknown, key);
    const bool close = distance <= std::max<std::size_t>(2, key.size() / 3) ||
                       (unknown.size() >= 3 && key.starts_with(unknown));
    if (close && distance < best_distance) {
      best = key;
      best_distance = distance;
    }
  }
  return std::string(best);
}

// Appends the keys of `table` that are not in `known`, with `prefix` before their names.
void find_unknown_keys(const toml::node* node, std::string_view prefix,
                       std::span<const std::string_view> known, std::vector<UnknownKey>& out) {
  const toml::table* table = node ? node->as_table() : nullptr;
  if (!table) return;  // absent, or written as an array: nothing is named
  for (const auto& [key, value] : *table) {
    const std::string_view name = key.str();
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    out.push_back({fmt::format("{}{}", prefix, name), closest_key(name, known)});
  }
}

// The configuration, with defaults in place of wrong values; every wrong value is in `errors`.
Config read_config(const toml::table& root, SchemaErrors& errors) {
  Config out;
  if (const toml::node* logging = root.get("logging")) {
    if (auto value = read_logging(*logging, errors)) {
      out.logging = std::move(*value);
    } else if (!value.error().reported) {
      errors.list.push_back(std::move(value.error()));
    }
  }
  const toml::node* translator = root.get("translator");
  if (!translator) {
    errors.list.push_back(SchemaError{"missing field `translator`", toml::source_position{1, 1}});
    errors.incomplete = true;
  } else if (auto value = read_translator(*translator, errors)) {
    out.translator = std::move(*value);
  } else {
    errors.list.push_back(std::move(value.error()));
    errors.incomplete = true;
  }

  find_unknown_keys(&root, "", kRootKeys, out.unknown_keys);
  find_unknown_keys(root.get("logging"), "logging.", kLoggingKeys, out.unknown_keys);
  find_unknown_keys(translator, "translator.", kTranslatorKeys, out.unknown_keys);
  if (const auto* table = translator ? translator->as_table() : nullptr) {
    find_unknown_keys(table->get("metrics"), "translator.metrics.", kMetricsKeys, out.unknown_keys);
    find_unknown_keys(table->get("nats"), "translator.nats.", kNatsKeys, out.unknown_keys);
  }
  return out;
}

}  // namespace

Result<Config> parse_config(std::string_view text, std::optional<Config>* partial) {
  if (text.size() > kMaxConfigBytes) return std::unexpected(Error(too_large()));
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (const auto unreadable = screen_toml(text, kMaxConfigNesting)) {
    const std::string message =
        unreadable->why == Unreadable::Why::TooDeep
            ? fmt::format(
                  "nested deeper than {} levels (dotted keys, table headers, arrays and "
                  "inline tables together)",
                  kMaxConfigNesting)
            : fmt::format("U+{:04X} cannot stand here: the TOML reader mishandles it",
                          static_cast<std::uint32_t>(unreadable->character));
    return std::unexpected(Error(render_parse_error(
        text,
        toml::source_position{static_cast<toml::source_index>(unreadable->line),
                              static_cast<toml::source_index>(unreadable->column)},
        message)));
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(Error(render_parse_error(text, e.source().begin, e.description())));
  }
  SchemaErrors errors;
  Config config = read_config(root, errors);
  if (errors.list.empty()) return config;
  // In the order they stand in the file, each with its line.
  std::stable_sort(errors.list.begin(), errors.list.end(),
                   [](const SchemaError& a, const SchemaError& b) {
                     return std::pair(a.where.line, a.where.column) <
                            std::pair(b.where.line, b.where.column);
                   });
  std::string message;
  for (const SchemaError& error : errors.list) {
    if (!message.empty()) message += "\n\n";
    message += render_parse_error(text, error.where, error.message, error.secret);
  }
  if (partial != nullptr && !errors.incomplete) *partial = std::move(config);
  return std::unexpected(Error(std::move(message)));
}

Result<Config> load_config(const std::filesystem::path& path, std::optional<Config>* partial) {
  const std::string context = fmt::format("load config from {}", lossy_utf8(path.native()));
  auto text = read_config_text(path);
  if (!text) return std::unexpected(std::move(text.error()).context(context));
  return with_context(parse_config(*text, partial), context);
}

}  // namespace quillmere
