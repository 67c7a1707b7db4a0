/*
 * Turns the body of a commit frame into one event per op. The CAR is loaded first, so that create
 * and update ops can look up their record by CID; the record's JSON is then appended to one shared
 * string, once per block. That string can move while it grows, so the events get their record
 * views in a second pass. The buffers are appended to, so start() must have emptied them before,
 * and the first error ends the frame without events.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bad_frame.hpp"
#include "car.hpp"
#include "decoder_state.hpp"
#include "map_fields.hpp"

namespace quillmere {
namespace {

// The fewest bytes an op that yields an event can take: a map head, "path" with a text of at
// least "a/b", and "action" with "delete". Bounds the reservation whatever count is declared.
constexpr std::size_t kMinOpBytes = 1 + 5 + 4 + 7 + 7;

}  // namespace

RelayDecoder::State::Events RelayDecoder::State::read_commit(const CborValue& body,
                                                             const Fields& fields,
                                                             std::int64_t now_us) {
  if (body.type() != CborType::Map) return bad_frame(BadFrameCode::CommitBodyNotMap);
  const auto repo_value = typed(fields[kRepo], CborType::Text);
  if (!repo_value) return bad_frame(BadFrameCode::CommitRepoMissing);
  const auto rev_value = typed(fields[kRev], CborType::Text);
  if (!rev_value) return bad_frame(BadFrameCode::CommitRevMissing);
  // Shared by every event of the commit.
  const std::string_view repo = text(*repo_value);
  const std::string_view rev = text(*rev_value);
  const auto blocks = typed(fields[kBlocks], CborType::Bytes);
  if (!blocks) return bad_frame(BadFrameCode::CommitBlocksMissing);
  const auto ops = typed(fields[kOps], CborType::Array);
  if (!ops) return bad_frame(BadFrameCode::CommitOpsMissing);

  // A chunked CAR is assembled where the records' texts can view it until the next frame.
  const std::string_view car = text(*blocks);
  if (auto read =
          read_car({reinterpret_cast<const std::uint8_t*>(car.data()), car.size()}, blocks_);
      !read) {
    return std::unexpected(DecodeError::CarBlock{read.error()});
  }
  // Slots run parallel to blocks_ by index. assign() overwrites old slots too, so no offset of an
  // earlier commit survives.
  record_of_block_.assign(blocks_.size(), RecordText{});

  // Every op that yields an event, a record one included, takes at least kMinOpBytes.
  const std::size_t room = ops->encoded().size() / kMinOpBytes;
  // A declared count is capped by what the bytes can hold: 240 encoded bytes give room 240 / 24 =
  // 10, so a count of a million still reserves 10. Without a count, room alone decides.
  const auto op_count = ops->count();
  events_.reserve(op_count ? std::min<std::uint64_t>(*op_count, room) : room);
  record_events_.clear();
  for (CborCursor items = ops->element_cursor(); !items.done();) {
    static constexpr std::string_view op_fields[] = {"action", "path", "cid"};
    static constexpr FieldNames op_names(op_fields);
    std::optional<CborValue> op_values[3];
    if (!take_fields(items, op_names, op_values)) {
      return bad_frame(BadFrameCode::CommitOpNotMap);
    }
    const std::string_view action = text(op_values[0]).value_or("");
    const auto path_text = text(op_values[1]);
    if (!path_text) return bad_frame(BadFrameCode::OpPathMissing);
    const std::string_view path = *path_text;
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) {
      return bad_frame(BadFrameCode::OpPathWithoutSlash, std::string(path));
    }
    // The first slash splits the path and both sides must be non-empty: "a/b/c" gives collection
    // "a" and rkey "b/c", while "/b" and "a/" are refused.
    if (slash == 0 || slash + 1 == path.size()) {
      return bad_frame(BadFrameCode::OpPathMalformed, std::string(path));
    }

    CommitInfo commit;
    std::uint32_t record_block = kNoRecord;
    if (action == "create" || action == "update") {
      const auto& cid_value = op_values[2];
      const auto cid = cid_value ? cid_from_value(*cid_value) : std::nullopt;
      if (!cid) return bad_frame(BadFrameCode::OpCidMissing, std::string(action));
      const auto index = blocks_.index_of(*cid);
      if (!index) return std::unexpected(DecodeError::MissingRecord{*cid});
      RecordText& record = record_of_block_[*index];
      // Two ops may name the same block: the first writes the JSON, the second finds end set and
      // reuses its offsets. Offsets are stored rather than views, since a later write can
      // reallocate records_.
      if (record.end == 0) {
        record.begin = records_.size();
        if (auto error = record_writer_.write(blocks_.data(*index), *cid, records_)) {
          return std::unexpected(DecodeError::RecordCbor{std::move(*error)});
        }
        record.end = records_.size();
      }
      record_block = static_cast<std::uint32_t>(*index);
      commit.operation = action == "create" ? Operation::Create : Operation::Update;
      scratch_.clear();
      append_cid_string(scratch_, *cid);
      // scratch_ is overwritten by the next op, so the event needs a copy that stays put.
      commit.cid = keep(scratch_);
    } else if (action == "delete") {
      commit.operation = Operation::Delete;
    } else {
      return bad_frame(BadFrameCode::UnknownOpAction, std::string(action));
    }
    commit.rev = rev;
    commit.collection = path.substr(0, slash);
    commit.rkey = path.substr(slash + 1);

    Event& event = events_.emplace_back();
    event.did = repo;
    event.time_us = now_us;
    event.kind = EventKind::Commit;
    event.commit = commit;
    // Pushed for deletes too, as kNoRecord, so that one index means the same event in both
    // vectors.
    record_events_.push_back(record_block);
  }
  // The records' text is complete, so its views stay valid until the next frame.
  for (std::size_t e = 0; e < events_.size(); ++e) {
    auto& commit = events_[e].commit;
    if (!commit || record_events_[e] == kNoRecord) continue;
    const RecordText& record = record_of_block_[record_events_[e]];
    // substr on a string_view yields a view into records_; on the string itself it would yield a
    // temporary copy, gone at the end of the statement.
    commit->record = std::string_view(records_).substr(record.begin, record.end - record.begin);
  }
  return events_;
}

}  // namespace quillmere
