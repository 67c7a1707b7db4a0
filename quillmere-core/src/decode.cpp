/*
 * Decodes one relay frame, which is two CBOR items back to back: a header that says what the
 * message is, and a body. The header's op and type choose a reader, which appends events to
 * buffers held in State and returns a span over them. Those events view the frame's bytes or the
 * decoder's buffers, so they last until the next decode() or release(), and the frame has to stay
 * alive as long. Failures come back as a DecodeError, whose label and printed forms are also built
 * here.
 */
#include "quillmere/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

#include "bad_frame.hpp"
#include "buffers.hpp"
#include "decoder_state.hpp"
#include "map_fields.hpp"
#include "quillmere/quote.hpp"
#include "quillmere/rfc3339.hpp"

namespace quillmere {
namespace {

// Joins several lambdas into one object whose call operators overload each other, so that
// std::visit picks one by the type of the alternative held. An alternative that no lambda accepts
// fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// clang 16 (the fuzz build) does not deduce aggregate template arguments by itself.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. A value outside the enum also ends up as "unknown".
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

// The step of the prefetch loop in decode(). With the limit below, a frame costs at most 16384 /
// 64 = 256 prefetches.
constexpr std::size_t kCacheLine = 64;
// Beyond this, the hardware's own prefetching of a sequential walk takes over.
constexpr std::size_t kPrefetchBytes = std::size_t{16} * 1024;

// Per DecodeErrorKind: the metric's class label and the name text() shows.
struct KindNames {
  std::string_view label;
  std::string_view name;
};
// Indexed by the number of the DecodeErrorKind, without a bounds check, so the rows must stay in
// the enum's order.
constexpr KindNames kind_names[] = {
    {"header_cbor", "HeaderCbor"},       {"body_cbor", "BodyCbor"},
    {"bad_frame", "BadFrame"},           {"car_block", "CarBlock"},
    {"missing_record", "MissingRecord"}, {"record_cbor", "RecordCbor"},
    {"upstream_error", "UpstreamError"}, {"frame_output_too_large", "FrameOutputTooLarge"},
};
// Catches an error type added to the variant without a row here, which would otherwise be read
// past the end of the table.
static_assert(std::size(kind_names) == std::variant_size_v<DecodeError::Variant>);

// True when the variant's alternative at the enumerator's number is the given type. The names are
// chosen by number but text() visits by type, so the two orders have to agree.
template <DecodeErrorKind kind, class Alternative>
constexpr bool at_kind =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(kind), DecodeError::Variant>,
                   Alternative>;
// Reordering the enum or the variant alone stops the build here. The strings of kind_names are not
// part of the check, so move their rows along by hand.
static_assert(at_kind<DecodeErrorKind::HeaderCbor, DecodeError::HeaderCbor> &&
              at_kind<DecodeErrorKind::BodyCbor, DecodeError::BodyCbor> &&
              at_kind<DecodeErrorKind::BadFrame, DecodeError::BadFrame> &&
              at_kind<DecodeErrorKind::CarBlock, DecodeError::CarBlock> &&
              at_kind<DecodeErrorKind::MissingRecord, DecodeError::MissingRecord> &&
              at_kind<DecodeErrorKind::RecordCbor, DecodeError::RecordCbor> &&
              at_kind<DecodeErrorKind::UpstreamError, DecodeError::UpstreamError> &&
              at_kind<DecodeErrorKind::FrameOutputTooLarge, DecodeError::FrameOutputTooLarge>);

}  // namespace

// Only UnexpectedOp prints op; the codes that quote part of the frame print value, which holds the
// path or the action. UnknownOpAction leaves the switch for the last return, so that the function
// returns on each path.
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
    case BadFrameCode::SyncBodyNotMap:
      return "sync body not a CBOR map";
    case BadFrameCode::SyncDidMissing:
      return "sync.did missing";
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

// Starts with the kind's name and appends the details in one of two shapes: parentheses around a
// single text, as in BadFrame(...), or named fields in braces, as in RecordCbor { cid: ...,
// source: ... }.
std::string DecodeError::text() const {
  std::string out(kind_names[static_cast<std::size_t>(kind())].name);
  auto with_text = [&](std::string_view text) {
    out += '(';
    append_debug_quoted(out, text);
    out += ')';
  };
  // The visitor writes the opening brace itself and this closes it, so exactly the final field of
  // an error must pass true for last.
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

RelayDecoder::RelayDecoder() : state_(std::make_unique<State>()) {}
RelayDecoder::~RelayDecoder() = default;

std::expected<DecodedFrame, DecodeError> RelayDecoder::decode(std::span<const std::uint8_t> frame,
                                                              std::int64_t now_us) {
  return state_->decode(frame, now_us);
}

std::size_t RelayDecoder::capacity_bytes() const { return state_->capacity_bytes(); }

// Views handed out by the last decode() end here, just as they do when another frame is decoded.
void RelayDecoder::release() { state_->start(); }

// The setting outlives frames: start() does not reset it.
void RelayDecoder::emit_sync_events(bool on) { state_->emit_sync_events(on); }

// texts_ holds a pointer into first_texts_, so the array must be declared before it, and a State
// cannot be copied to another address.
RelayDecoder::State::State() : texts_(first_texts_.data(), first_texts_.size()) {}

// Vectors and strings count by capacity rather than size, so memory kept for reuse shows up even
// between frames. Texts from keep() count by their own length, including those that fit in the
// fixed first buffer.
std::size_t RelayDecoder::State::capacity_bytes() const {
  return events_.capacity() * sizeof(Event) + blocks_.capacity_bytes() +
         record_writer_.capacity_bytes() + records_.capacity() +
         record_of_block_.capacity() * sizeof(RecordText) +
         record_events_.capacity() * sizeof(std::uint32_t) + scratch_.capacity() + kept_text_bytes_;
}

// Must run before anything of a new frame is read, since the readers append. blocks_ is replaced
// only when it has grown too large; otherwise it is left as it is until read_car is handed it
// again.
void RelayDecoder::State::start() {
  detail::clear_keeping(events_, kKeptBytes);
  if (blocks_.capacity_bytes() > kKeptBytes) blocks_ = BlockMap();
  record_writer_.clear(kKeptBytes);
  detail::clear_keeping(records_, kKeptBytes);
  detail::clear_keeping(record_of_block_, kKeptBytes);
  detail::clear_keeping(record_events_, kKeptBytes);
  detail::clear_keeping(scratch_, kKeptBytes);
  // Puts the resource back to its first buffer and frees the blocks it took since. Each view from
  // keep() dangles from here on, and the byte count restarts with it.
  texts_.release();
  kept_text_bytes_ = 0;
}

std::string_view RelayDecoder::State::keep(std::string_view s) {
  // Returning early avoids an allocation of zero bytes and a memcpy from a possibly null pointer.
  if (s.empty()) return {};
  kept_text_bytes_ += s.size();
  // Alignment 1 packs the texts without gaps. The copy has no terminating zero, so it is usable
  // only with its length.
  auto* const copy = static_cast<char*>(texts_.allocate(s.size(), 1));
  std::memcpy(copy, s.data(), s.size());
  return {copy, s.size()};
}

std::string_view RelayDecoder::State::text(const CborValue& value) {
  // An unchunked text needs no copy. A chunked one is assembled in scratch_, which the next call
  // reuses, so two such texts in one event would overwrite each other without keep().
  if (!value.chunked()) return value.text(scratch_);
  return keep(value.text(scratch_));
}

// A value of another type counts as absent, so callers have one case for both.
std::optional<std::string_view> RelayDecoder::State::text(const std::optional<CborValue>& value) {
  const auto v = typed(value, CborType::Text);
  return v ? std::optional<std::string_view>(text(*v)) : std::nullopt;
}

std::expected<DecodedFrame, DecodeError> RelayDecoder::State::decode(
    std::span<const std::uint8_t> frame, std::int64_t now_us) {
  start();
  // The readers below hop through the frame (item heads, then block after block of the CAR),
  // each step waiting for the one before; a frame that is not in the cache yet is asked for
  // whole here, so that its lines arrive together rather than one hop at a time.
  const std::size_t ahead = std::min(frame.size(), kPrefetchBytes);
  for (std::size_t at = 0; at < ahead; at += kCacheLine) __builtin_prefetch(frame.data() + at);
  // The entries of the header and the body are noted as they are validated, so that their
  // fields are found without a second walk over them.
  CborMapIndex header_index;
  auto header = read_cbor(frame, 0, header_index);
  if (!header) return std::unexpected(DecodeError::HeaderCbor{header.error()});
  CborMapIndex body_index;
  // The body begins where the header ended. Both items are read before either is interpreted, so
  // malformed CBOR in the body is reported even when the header is not a map.
  auto body_item = read_cbor(frame, header->end, body_index);
  if (!body_item) return std::unexpected(DecodeError::BodyCbor{body_item.error()});
  if (header->value.type() != CborType::Map) return bad_frame(BadFrameCode::HeaderNotMap);

  const CborValue& body = body_item->value;
  static constexpr std::string_view header_fields[] = {"op", "t"};
  static constexpr FieldNames header_names(header_fields);
  std::optional<CborValue> header_values[2];
  CborCursor header_at(header->value);
  // The result can be ignored because the header is known to be a map by now; missing fields
  // simply stay empty.
  take_fields(header_at, header_names, header_values, &header_index);
  // A missing or unreadable op becomes 0, which is neither -1 nor 1 and so is reported below as
  // "unexpected op 0".
  const std::int64_t op = i64_of(header_values[0]).value_or(0);
  const auto type = typed(header_values[1], CborType::Text);

  if (op == -1) {
    static constexpr std::string_view error_fields[] = {"error", "message"};
    static constexpr FieldNames error_names(error_fields);
    std::optional<CborValue> error_values[2];
    CborCursor body_at(body);
    if (!take_fields(body_at, error_names, error_values, &body_index)) {
      return bad_frame(BadFrameCode::ErrorBodyNotMap);
    }
    // Copies into owned strings, so the error stays valid after the frame and the decoder's
    // buffers are gone. Fields that are missing or not text become empty strings.
    const auto text_of = [](const std::optional<CborValue>& value) {
      const auto v = typed(value, CborType::Text);
      return v ? v->to_string() : std::string();
    };
    return std::unexpected(
        DecodeError::UpstreamError{text_of(error_values[0]), text_of(error_values[1])});
  }
  if (op != 1) return bad_frame(BadFrameCode::UnexpectedOp, {}, op);

  DecodedFrame out;
  // A body that is not a map is not refused here: the readers that yield events check that
  // themselves, and an unknown type passes without the check.
  const Fields fields = fields_of(body, body_index);
  out.seq = i64_of(fields[kSeq]);
  if (const auto time = typed(fields[kTime], CborType::Text)) {
    // The text may stay in scratch_ without keep(), since only the parsed number is stored. This
    // is the frame's own time, whereas events carry now_us.
    out.time_us = parse_rfc3339_us(time->text(scratch_));
  }

  // Without a text type this is false for each name, and the frame ends up as Unknown.
  auto is_type = [&](std::string_view name) { return type && type->text_equals(name); };
  Events events;
  if (is_type("#commit")) {
    // Returns before the blocks and ops are looked at, with seq and time already set. A missing
    // tooBig is not equal to true, so such a commit is read normally.
    if (bool_of(fields[kTooBig]) == true) {
      out.kind = FrameKind::CommitTooBig;
      return out;
    }
    out.kind = FrameKind::Commit;
    events = read_commit(body, fields, now_us);
  } else if (is_type("#identity")) {
    out.kind = FrameKind::Identity;
    events = read_identity(body, fields, now_us);
  } else if (is_type("#account")) {
    out.kind = FrameKind::Account;
    events = read_account(body, fields, now_us);
  } else if (emit_sync_events_ && is_type("#sync")) {
    out.kind = FrameKind::Sync;
    events = read_sync(body, fields, now_us);
  } else if (is_type("#info")) {
    out.kind = FrameKind::Info;
    out.info_name = info_name(body, body_index);
    return out;
  } else {
    // A #sync frame arrives here when sync events are switched off; it keeps its kind but carries
    // no events.
    out.kind = is_type("#sync") ? FrameKind::Sync : FrameKind::Unknown;
    return out;
  }
  if (!events) return std::unexpected(std::move(events.error()));
  // The span views events_, so it ends with the next start().
  out.events = *events;
  return out;
}

RelayDecoder::State::Fields RelayDecoder::State::fields_of(const CborValue& body,
                                                           const CborMapIndex& index) {
  // The position in this list is the Field value: names[3] is "repo" and kRepo is 3. The assert
  // below compares only the lengths, so a new field must go to the same place in both lists.
  static constexpr std::string_view names[] = {"seq", "time", "tooBig", "repo",   "rev",   "blocks",
                                               "ops", "did",  "handle", "active", "status"};
  static_assert(std::size(names) == kFieldCount);
  static constexpr FieldNames table(names);
  Fields fields;
  CborCursor at(body);
  take_fields(at, table, fields, &index);
  return fields;
}

// Only #info frames look for it: they are rare, and the other types have no such field.
std::optional<std::string_view> RelayDecoder::State::info_name(const CborValue& body,
                                                               const CborMapIndex& index) {
  static constexpr std::string_view names[] = {"name"};
  static constexpr FieldNames table(names);
  std::optional<CborValue> name;
  CborCursor at(body);
  // A span over the single optional lets take_fields treat it as an array of one, matching the one
  // name in the table.
  take_fields(at, table, std::span(&name, 1), &index);
  return text(name);
}

// Checks the body before adding anything, so a refused frame leaves events_ as it was. The pointer
// returned leads into events_ and would dangle if another event were added, so the caller fills in
// its sub-record at once.
std::expected<Event*, DecodeError> RelayDecoder::State::did_event(
    const CborValue& body, const Fields& fields, std::int64_t now_us, EventKind kind,
    BadFrameCode not_map, BadFrameCode did_missing) {
  if (body.type() != CborType::Map) return bad_frame(not_map);
  const auto did = text(fields[kDid]);
  if (!did) return bad_frame(did_missing);
  Event& event = events_.emplace_back();
  event.did = *did;
  event.time_us = now_us;
  event.kind = kind;
  return &event;
}

RelayDecoder::State::Events RelayDecoder::State::read_identity(const CborValue& body,
                                                               const Fields& fields,
                                                               std::int64_t now_us) {
  auto event = did_event(body, fields, now_us, EventKind::Identity,
                         BadFrameCode::IdentityBodyNotMap, BadFrameCode::IdentityDidMissing);
  if (!event) return std::unexpected(std::move(event.error()));
  Event& e = **event;
  // Missing seq and time fall back to 0 and an empty text, while handle stays optional so that a
  // consumer can tell it was absent. DecodedFrame::seq, in contrast, stays empty when the field is
  // missing.
  e.identity = IdentityInfo{i64_of(fields[kSeq]).value_or(0), e.did,
                            text(fields[kTime]).value_or(""), text(fields[kHandle])};
  return events_;
}

RelayDecoder::State::Events RelayDecoder::State::read_account(const CborValue& body,
                                                              const Fields& fields,
                                                              std::int64_t now_us) {
  auto event = did_event(body, fields, now_us, EventKind::Account, BadFrameCode::AccountBodyNotMap,
                         BadFrameCode::AccountDidMissing);
  if (!event) return std::unexpected(std::move(event.error()));
  Event& e = **event;
  // A missing or non-boolean active reads as false, so a consumer cannot tell it from an account
  // marked inactive.
  e.account = AccountInfo{i64_of(fields[kSeq]).value_or(0), e.did, text(fields[kTime]).value_or(""),
                          bool_of(fields[kActive]).value_or(false), text(fields[kStatus])};
  return events_;
}

// The commit's blocks in the body stay unread: a consumer fetches the repository again anyway.
RelayDecoder::State::Events RelayDecoder::State::read_sync(const CborValue& body,
                                                           const Fields& fields,
                                                           std::int64_t now_us) {
  auto event = did_event(body, fields, now_us, EventKind::Sync, BadFrameCode::SyncBodyNotMap,
                         BadFrameCode::SyncDidMissing);
  if (!event) return std::unexpected(std::move(event.error()));
  Event& e = **event;
  // A missing rev is passed on as absent here, whereas read_commit refuses the frame without one.
  e.sync = SyncInfo{i64_of(fields[kSeq]).value_or(0), e.did, text(fields[kTime]).value_or(""),
                    text(fields[kRev])};
  return events_;
}

}  // namespace quillmere
