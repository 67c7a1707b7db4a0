#include "quillmere/decode.hpp"

#include <fmt/format.h>

#include <utility>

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

std::string_view DecodeError::class_label() const {
  static constexpr std::string_view labels[] = {
      "header_cbor",    "body_cbor",   "bad_frame",      "car_block",
      "missing_record", "record_cbor", "upstream_error", "frame_output_too_large"};
  return labels[variant_.index()];
}

std::string DecodeError::text() const {
  std::string out;
  auto with_text = [&](std::string_view name, const std::string& text) {
    out += name;
    out += '(';
    append_debug_quoted(out, text);
    out += ')';
  };
  auto field = [&](std::string_view name, const std::string& value, bool last) {
    out += name;
    out += ": ";
    append_debug_quoted(out, value);
    out += last ? " }" : ", ";
  };
  std::visit(Overloaded{
                 [&](const HeaderCbor& e) { with_text("HeaderCbor", e.text); },
                 [&](const BodyCbor& e) { with_text("BodyCbor", e.text); },
                 [&](const BadFrame& e) { with_text("BadFrame", e.text); },
                 [&](const CarBlock& e) { with_text("CarBlock", e.text); },
                 [&](const MissingRecord& e) {
                   out += "MissingRecord { ";
                   field("cid", e.cid, true);
                 },
                 [&](const RecordCbor& e) {
                   out += "RecordCbor { ";
                   field("cid", e.cid, false);
                   field("source", e.source, true);
                 },
                 [&](const UpstreamError& e) {
                   out += "UpstreamError { ";
                   field("error", e.error, false);
                   field("message", e.message, true);
                 },
                 [&](const FrameOutputTooLarge& e) {
                   with_text("FrameOutputTooLarge",
                             fmt::format("frame output too large: more than {} bytes of JSON",
                                         e.limit_bytes));
                 },
             },
             variant_);
  return out;
}

std::expected<DecodedFrame, DecodeError> decode_frame(std::span<const std::uint8_t> frame,
                                                      std::int64_t now_us) {
  auto header = read_cbor(frame);
  if (!header) return std::unexpected(DecodeError::HeaderCbor{std::move(header.error())});
  auto body_item = read_cbor(frame, header->end);
  if (!body_item) return std::unexpected(DecodeError::BodyCbor{std::move(body_item.error())});
  if (header->value.type() != CborType::Map) return bad_frame("header not a CBOR map");

  const CborValue& body = body_item->value;
  static constexpr std::string_view header_fields[] = {"op", "t"};
  std::optional<CborValue> header_values[2];
  map_get_many(header->value, header_fields, header_values);
  const std::int64_t op = i64_of(header_values[0]).value_or(0);
  const auto type = typed(header_values[1], CborType::Text);

  if (op == -1) {
    if (body.type() != CborType::Map) return bad_frame("error body not a CBOR map");
    return std::unexpected(DecodeError::UpstreamError{map_get_text(body, "error").value_or(""),
                                                      map_get_text(body, "message").value_or("")});
  }
  if (op != 1) return bad_frame(fmt::format("unexpected op {}", op));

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
  if (body.type() != CborType::Map) return bad_frame("identity body not a CBOR map");
  static constexpr std::string_view fields[] = {"seq", "did", "time", "handle"};
  std::optional<CborValue> values[4];
  map_get_many(body, fields, values);
  auto did = text_of(values[1]);
  if (!did) return bad_frame("identity.did missing");
  auto events = single_event(EventKind::Identity, now_us, *did);
  events.front().identity = IdentityInfo{i64_of(values[0]).value_or(0), std::move(*did),
                                         text_of(values[2]).value_or(""), text_of(values[3])};
  return events;
}

std::expected<std::vector<Event>, DecodeError> decode_account(const CborValue& body,
                                                              std::int64_t now_us) {
  if (body.type() != CborType::Map) return bad_frame("account body not a CBOR map");
  static constexpr std::string_view fields[] = {"seq", "did", "time", "active", "status"};
  std::optional<CborValue> values[5];
  map_get_many(body, fields, values);
  auto did = text_of(values[1]);
  if (!did) return bad_frame("account.did missing");
  auto events = single_event(EventKind::Account, now_us, *did);
  events.front().account =
      AccountInfo{i64_of(values[0]).value_or(0), std::move(*did), text_of(values[2]).value_or(""),
                  bool_of(values[3]).value_or(false), text_of(values[4])};
  return events;
}

}  // namespace quillmere
