#include "quillmere/decode.hpp"

#include <fmt/format.h>

#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

#include "bad_frame.hpp"
#include "quillmere/quote.hpp"
#include "quillmere/rfc3339.hpp"

namespace quillmere {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// clang 16 (the fuzz build) does not deduce aggregate template arguments by itself.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string_view label(FrameKind kind) {
  switch (kind) {
    case FrameKind::Commit:
      return "commit";
    case FrameKind::CommitTooBig:
      return "commit_too_big";
    case FrameKind::Identity:
      return "identity";
    case FrameKind::Account:
      return "account";
    case FrameKind::Sync:
      return "sync";
    case FrameKind::Info:
      return "info";
    case FrameKind::Unknown:
      break;
  }
  return "unknown";
}

namespace {

// Per DecodeErrorKind: the metric's class label and the name text() shows.
struct KindNames {
  std::string_view label;
  std::string_view name;
};
constexpr KindNames kind_names[] = {
    {"header_cbor", "HeaderCbor"},       {"body_cbor", "BodyCbor"},
    {"bad_frame", "BadFrame"},           {"car_block", "CarBlock"},
    {"missing_record", "MissingRecord"}, {"record_cbor", "RecordCbor"},
    {"upstream_error", "UpstreamError"}, {"frame_output_too_large", "FrameOutputTooLarge"},
};
static_assert(std::size(kind_names) == std::variant_size_v<DecodeError::Variant>);

template <DecodeErrorKind kind, class Alternative>
constexpr bool at_kind =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(kind), DecodeError::Variant>,
                   Alternative>;
static_assert(at_kind<DecodeErrorKind::HeaderCbor, DecodeError::HeaderCbor> &&
              at_kind<DecodeErrorKind::BodyCbor, DecodeError::BodyCbor> &&
              at_kind<DecodeErrorKind::BadFrame, DecodeError::BadFrame> &&
              at_kind<DecodeErrorKind::CarBlock, DecodeError::CarBlock> &&
              at_kind<DecodeErrorKind::MissingRecord, DecodeError::MissingRecord> &&
              at_kind<DecodeErrorKind::RecordCbor, DecodeError::RecordCbor> &&
              at_kind<DecodeErrorKind::UpstreamError, DecodeError::UpstreamError> &&
              at_kind<DecodeErrorKind::FrameOutputTooLarge, DecodeError::FrameOutputTooLarge>);

}  // namespace

std::string DecodeError::BadFrame::message() const {
  switch (code) {
    case BadFrameCode::HeaderNotMap:
      return "header not a CBOR map";
    case BadFrameCode::ErrorBodyNotMap:
      return "error body not a CBOR map";
    case BadFrameCode::UnexpectedOp:
      return fmt::format("unexpected op {}", op);
    case BadFrameCode::IdentityBodyNotMap:
      return "identity body not a CBOR map";
    case BadFrameCode::IdentityDidMissing:
      return "identity.did missing";
    case BadFrameCode::AccountBodyNotMap:
      return "account body not a CBOR map";
    case BadFrameCode::AccountDidMissing:
      return "account.did missing";
    case BadFrameCode::CommitBodyNotMap:
      return "commit body not a CBOR map";
    case BadFrameCode::CommitRepoMissing:
      return "commit.repo missing";
    case BadFrameCode::CommitRevMissing:
      return "commit.rev missing";
    case BadFrameCode::CommitBlocksMissing:
      return "commit.blocks missing";
    case BadFrameCode::CommitOpsMissing:
      return "commit.ops missing or not array";
    case BadFrameCode::CommitOpNotMap:
      return "commit.ops[] not a CBOR map";
    case BadFrameCode::OpPathMissing:
      return "op.path missing";
    case BadFrameCode::OpPathWithoutSlash:
      return fmt::format("op.path '{}' missing '/'", value);
    case BadFrameCode::OpPathMalformed:
      return fmt::format("op.path '{}' malformed", value);
    case BadFrameCode::OpCidMissing:
      return fmt::format("op.cid missing for action={}", value);
    case BadFrameCode::UnknownOpAction:
      break;
  }
  return fmt::format("unknown op action '{}'", value);
}

std::string_view DecodeError::class_label() const {
  return kind_names[static_cast<std::size_t>(kind())].label;
}

std::string DecodeError::text() const {
  std::string out(kind_names[static_cast<std::size_t>(kind())].name);
  auto with_text = [&](std::string_view text) {
    out += '(';
    append_debug_quoted(out, text);
    out += ')';
  };
  auto field = [&](std::string_view name, std::string_view value, bool last) {
    out += name;
    out += ": ";
    append_debug_quoted(out, value);
    out += last ? " }" : ", ";
  };
  std::visit(Overloaded{
                 [&](const HeaderCbor& e) { with_text(e.error.message()); },
                 [&](const BodyCbor& e) { with_text(e.error.message()); },
                 [&](const BadFrame& e) { with_text(e.message()); },
                 [&](const CarBlock& e) { with_text(e.error.message()); },
                 [&](const MissingRecord& e) {
                   out += " { ";
                   field("cid", cid_to_string(e.cid), true);
                 },
                 [&](const RecordCbor& e) {
                   out += " { ";
                   field("cid", cid_to_string(e.error.cid), false);
                   field("source", e.error.message(), true);
                 },
                 [&](const UpstreamError& e) {
                   out += " { ";
                   field("error", e.error, false);
                   field("message", e.message, true);
                 },
                 [&](const FrameOutputTooLarge& e) {
                   with_text(fmt::format("frame output too large: more than {} bytes of JSON",
                                         e.limit_bytes));
                 },
             },
             variant_);
  return out;
}

std::expected<DecodedFrame, DecodeError> decode_frame(std::span<const std::uint8_t> frame,
                                                      std::int64_t now_us) {
  auto header = read_cbor(frame);
  if (!header) return std::unexpected(DecodeError::HeaderCbor{header.error()});
  auto body_item = read_cbor(frame, header->end);
  if (!body_item) return std::unexpected(DecodeError::BodyCbor{body_item.error()});
  if (header->value.type() != CborType::Map) return bad_frame(BadFrameCode::HeaderNotMap);

  const CborValue& body = body_item->value;
  static constexpr std::string_view header_fields[] = {"op", "t"};
  std::optional<CborValue> header_values[2];
  map_get_many(header->value, header_fields, header_values);
  const std::int64_t op = i64_of(header_values[0]).value_or(0);
  const auto type = typed(header_values[1], CborType::Text);

  if (op == -1) {
    if (body.type() != CborType::Map) return bad_frame(BadFrameCode::ErrorBodyNotMap);
    return std::unexpected(DecodeError::UpstreamError{map_get_text(body, "error").value_or(""),
                                                      map_get_text(body, "message").value_or("")});
  }
  if (op != 1) return bad_frame(BadFrameCode::UnexpectedOp, {}, op);

  DecodedFrame out;
  static constexpr std::string_view body_fields[] = {"seq", "time", "tooBig"};
  std::optional<CborValue> body_values[3];
  map_get_many(body, body_fields, body_values);
  out.seq = i64_of(body_values[0]);
  if (const auto time = typed(body_values[1], CborType::Text)) {
    std::string scratch;
    out.time_us = parse_rfc3339_us(time->text(scratch));
  }

  auto is_type = [&](std::string_view name) { return type && type->text_equals(name); };
  std::expected<std::vector<Event>, DecodeError> events;
  if (is_type("#commit")) {
    if (bool_of(body_values[2]) == true) {
      out.kind = FrameKind::CommitTooBig;
      return out;
    }
    out.kind = FrameKind::Commit;
    events = decode_commit(body, now_us);
  } else if (is_type("#identity")) {
    out.kind = FrameKind::Identity;
    events = decode_identity(body, now_us);
  } else if (is_type("#account")) {
    out.kind = FrameKind::Account;
    events = decode_account(body, now_us);
  } else {
    out.kind = is_type("#sync")   ? FrameKind::Sync
               : is_type("#info") ? FrameKind::Info
                                  : FrameKind::Unknown;
    return out;
  }
  if (!events) return std::unexpected(std::move(events.error()));
  out.events = std::move(*events);
  return out;
}

namespace {

// The one event of an identity or account frame, with the fields both kinds share.
std::vector<Event> single_event(EventKind kind, std::int64_t now_us, const std::string& did) {
  std::vector<Event> events(1);
  Event& event = events.front();
  event.time_us = now_us;
  event.kind = kind;
  event.did = did;
  return events;
}

}  // namespace

std::expected<std::vector<Event>, DecodeError> decode_identity(const CborValue& body,
                                                               std::int64_t now_us) {
  if (body.type() != CborType::Map) return bad_frame(BadFrameCode::IdentityBodyNotMap);
  static constexpr std::string_view fields[] = {"seq", "did", "time", "handle"};
  std::optional<CborValue> values[4];
  map_get_many(body, fields, values);
  auto did = text_of(values[1]);
  if (!did) return bad_frame(BadFrameCode::IdentityDidMissing);
  auto events = single_event(EventKind::Identity, now_us, *did);
  events.front().identity = IdentityInfo{i64_of(values[0]).value_or(0), std::move(*did),
                                         text_of(values[2]).value_or(""), text_of(values[3])};
  return events;
}

std::expected<std::vector<Event>, DecodeError> decode_account(const CborValue& body,
                                                              std::int64_t now_us) {
  if (body.type() != CborType::Map) return bad_frame(BadFrameCode::AccountBodyNotMap);
  static constexpr std::string_view fields[] = {"seq", "did", "time", "active", "status"};
  std::optional<CborValue> values[5];
  map_get_many(body, fields, values);
  auto did = text_of(values[1]);
  if (!did) return bad_frame(BadFrameCode::AccountDidMissing);
  auto events = single_event(EventKind::Account, now_us, *did);
  events.front().account =
      AccountInfo{i64_of(values[0]).value_or(0), std::move(*did), text_of(values[2]).value_or(""),
                  bool_of(values[3]).value_or(false), text_of(values[4])};
  return events;
}

}  // namespace quillmere
