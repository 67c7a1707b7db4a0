#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <utility>

#include "bad_frame.hpp"
#include "quillmere/car.hpp"
#include "quillmere/decode.hpp"
#include "quillmere/record.hpp"

namespace quillmere {
namespace {

// The fewest bytes an op that yields an event can take: a map head, "path" with a text of at
// least "a/b", and "action" with "delete". Bounds the reservation whatever count is declared.
constexpr std::size_t MIN_OP_BYTES = 1 + 5 + 4 + 7 + 7;

// The records of one commit by block: each decoded when an op first names its block, and shared
// by every later op on it. Open addressing on the block's index, sized for the fewer of the
// commit's blocks and the ops that can yield events, so that neither a CAR of many tiny blocks
// nor a long op list makes it large. One allocation, at the first op with a record; none per op.
class RecordCache {
 public:
  RecordCache(const BlockMap& blocks, std::size_t max_ops)
      : blocks_(blocks), capacity_(std::min(blocks.size(), max_ops) + 1) {}

  std::expected<std::shared_ptr<const JsonValue>, DecodeError> get(std::size_t index,
                                                                   const Cid& cid) {
    if (!slots_) {
      // At most half full, so probing always ends at an empty slot.
      table_size_ = std::bit_ceil(capacity_ * 2);
      slots_ = std::make_shared<Slot[]>(table_size_);
    }
    const std::size_t mask = table_size_ - 1;
    std::size_t i = index & mask;
    Slot* const slots = slots_.get();
    while (slots[i].record && slots[i].block != index) i = (i + 1) & mask;
    Slot& slot = slots[i];
    if (!slot.record) {
      auto record = decode_record(blocks_.data(index), cid);
      if (!record) return std::unexpected(DecodeError::RecordCbor{std::move(record.error())});
      slot.block = index;
      slot.record = std::move(*record);
    }
    return std::shared_ptr<const JsonValue>(slots_, &*slot.record);
  }

 private:
  struct Slot {
    std::size_t block = 0;
    std::optional<JsonValue> record;
  };
  const BlockMap& blocks_;
  // Records it can come to hold: one per op that yields an event, one per block at most.
  const std::size_t capacity_;
  std::size_t table_size_ = 0;
  std::shared_ptr<Slot[]> slots_;
};

}  // namespace

std::expected<std::vector<Event>, DecodeError> decode_commit(const CborValue& body,
                                                             std::int64_t now_us) {
  if (body.type() != CborType::Map) return bad_frame(BadFrameCode::CommitBodyNotMap);
  static constexpr std::string_view body_fields[] = {"repo", "rev", "blocks", "ops"};
  std::optional<CborValue> body_values[4];
  map_get_many(body, body_fields, body_values);
  const auto repo_value = typed(body_values[0], CborType::Text);
  if (!repo_value) return bad_frame(BadFrameCode::CommitRepoMissing);
  const auto rev_value = typed(body_values[1], CborType::Text);
  if (!rev_value) return bad_frame(BadFrameCode::CommitRevMissing);
  // Viewed in place: each event takes its own copy.
  std::string repo_scratch;
  std::string rev_scratch;
  const std::string_view repo = repo_value->text(repo_scratch);
  const std::string_view rev = rev_value->text(rev_scratch);
  const auto blocks = typed(body_values[2], CborType::Bytes);
  if (!blocks) return bad_frame(BadFrameCode::CommitBlocksMissing);
  const auto ops = typed(body_values[3], CborType::Array);
  if (!ops) return bad_frame(BadFrameCode::CommitOpsMissing);

  std::string blocks_scratch;
  auto block_map = read_car(blocks->byte_string(blocks_scratch));
  if (!block_map) return std::unexpected(DecodeError::CarBlock{block_map.error()});

  std::vector<Event> events;
  // Every op that yields an event, a record one included, takes at least MIN_OP_BYTES.
  const std::size_t room = ops->encoded().size() / MIN_OP_BYTES;
  RecordCache records(*block_map, room);
  const auto op_count = ops->count();
  events.reserve(op_count ? std::min<std::uint64_t>(*op_count, room) : room);
  std::string action_scratch;
  std::string path_scratch;
  for (const CborValue& op : ops->elements()) {
    if (op.type() != CborType::Map) return bad_frame(BadFrameCode::CommitOpNotMap);
    static constexpr std::string_view op_fields[] = {"action", "path", "cid"};
    std::optional<CborValue> op_values[3];
    map_get_many(op, op_fields, op_values);
    const auto action_value = typed(op_values[0], CborType::Text);
    const std::string_view action = action_value ? action_value->text(action_scratch) : "";
    const auto path_value = typed(op_values[1], CborType::Text);
    if (!path_value) return bad_frame(BadFrameCode::OpPathMissing);
    const std::string_view path = path_value->text(path_scratch);
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) {
      return bad_frame(BadFrameCode::OpPathWithoutSlash, std::string(path));
    }
    if (slash == 0 || slash + 1 == path.size()) {
      return bad_frame(BadFrameCode::OpPathMalformed, std::string(path));
    }

    CommitInfo commit;
    if (action == "create" || action == "update") {
      const auto& cid_value = op_values[2];
      const auto cid = cid_value ? cid_from_value(*cid_value) : std::nullopt;
      if (!cid) return bad_frame(BadFrameCode::OpCidMissing, std::string(action));
      const auto index = block_map->index_of(*cid);
      if (!index) return std::unexpected(DecodeError::MissingRecord{*cid});
      auto record = records.get(*index, *cid);
      if (!record) return std::unexpected(std::move(record.error()));
      commit.operation = action == "create" ? Operation::Create : Operation::Update;
      commit.cid = cid_to_string(*cid);
      commit.record = std::move(*record);
    } else if (action == "delete") {
      commit.operation = Operation::Delete;
    } else {
      return bad_frame(BadFrameCode::UnknownOpAction, std::string(action));
    }
    commit.rev = rev;
    commit.collection = path.substr(0, slash);
    commit.rkey = path.substr(slash + 1);

    Event& event = events.emplace_back();
    event.did = repo;
    event.time_us = now_us;
    event.kind = EventKind::Commit;
    event.commit = std::move(commit);
  }
  return events;
}

}  // namespace quillmere
