#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "quillmere/car.hpp"
#include "quillmere/decode.hpp"
#include "quillmere/record.hpp"

namespace quillmere {
namespace {

// The fewest bytes an op that yields an event can take: a map head, "path" with a text of at
// least "a/b", and "action" with "delete". Bounds the reservation whatever count is declared.
constexpr std::size_t MIN_OP_BYTES = 1 + 5 + 4 + 7 + 7;

std::unexpected<DecodeError> bad_frame(std::string text) {
  return std::unexpected<DecodeError>(DecodeError::BadFrame{std::move(text)});
}

}  // namespace

std::optional<Cid> cid_from_value(const CborValue& value) {
  if (value.type() != CborType::Tag || value.tag_number() != 42) return std::nullopt;
  const CborValue content = value.tag_content();
  if (content.type() != CborType::Bytes) return std::nullopt;
  std::string scratch;
  auto bytes = content.byte_string(scratch);
  if (!bytes.empty() && bytes.front() == 0x00) bytes = bytes.subspan(1);
  auto parsed = parse_cid(bytes);
  if (!parsed) return std::nullopt;
  return parsed->cid;
}

std::expected<std::vector<Event>, DecodeError> decode_commit(const CborValue& body,
                                                             std::int64_t now_us) {
  if (body.type() != CborType::Map) return bad_frame("commit body not a CBOR map");
  static constexpr std::string_view body_fields[] = {"repo", "rev", "blocks", "ops"};
  std::optional<CborValue> body_values[4];
  map_get_many(body, body_fields, body_values);
  const auto repo_value = typed(body_values[0], CborType::Text);
  if (!repo_value) return bad_frame("commit.repo missing");
  const auto rev_value = typed(body_values[1], CborType::Text);
  if (!rev_value) return bad_frame("commit.rev missing");
  // Viewed in place: each event takes its own copy.
  std::string repo_scratch;
  std::string rev_scratch;
  const std::string_view repo = repo_value->text(repo_scratch);
  const std::string_view rev = rev_value->text(rev_scratch);
  const auto blocks = typed(body_values[2], CborType::Bytes);
  if (!blocks) return bad_frame("commit.blocks missing");
  const auto ops = typed(body_values[3], CborType::Array);
  if (!ops) return bad_frame("commit.ops missing or not array");

  std::string blocks_scratch;
  auto block_map = read_car(blocks->byte_string(blocks_scratch));
  if (!block_map) return std::unexpected(DecodeError::CarBlock{std::move(block_map.error())});

  // Records by block index, decoded when an op first names their block; later ops on the same
  // block share it. Taken at the first op with a record: one allocation per frame, none per op.
  std::shared_ptr<std::optional<JsonValue>[]> records;

  std::vector<Event> events;
  const std::size_t room = ops->encoded().size() / MIN_OP_BYTES;
  events.reserve(ops->count() ? std::min<std::uint64_t>(*ops->count(), room) : room);
  std::string action_scratch;
  std::string path_scratch;
  for (const CborValue& op : ops->elements()) {
    if (op.type() != CborType::Map) return bad_frame("commit.ops[] not a CBOR map");
    static constexpr std::string_view op_fields[] = {"action", "path", "cid"};
    std::optional<CborValue> op_values[3];
    map_get_many(op, op_fields, op_values);
    const auto action_value = typed(op_values[0], CborType::Text);
    const std::string_view action = action_value ? action_value->text(action_scratch) : "";
    const auto path_value = typed(op_values[1], CborType::Text);
    if (!path_value) return bad_frame("op.path missing");
    const std::string_view path = path_value->text(path_scratch);
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) {
      return bad_frame(fmt::format("op.path '{}' missing '/'", path));
    }
    if (slash == 0 || slash + 1 == path.size()) {
      return bad_frame(fmt::format("op.path '{}' malformed", path));
    }

    CommitInfo commit;
    if (action == "create" || action == "update") {
      const auto cid = op_values[2] ? cid_from_value(*op_values[2]) : std::nullopt;
      if (!cid) return bad_frame(fmt::format("op.cid missing for action={}", action));
      const auto index = block_map->index_of(*cid);
      if (!index) return std::unexpected(DecodeError::MissingRecord{cid_to_string(*cid)});
      if (!records) records = std::make_shared<std::optional<JsonValue>[]>(block_map->size());
      std::optional<JsonValue>& slot = records[*index];
      if (!slot) {
        auto record = decode_record(block_map->data(*index), *cid);
        if (!record) {
          return std::unexpected(DecodeError::RecordCbor{std::move(record.error().cid),
                                                         std::move(record.error().source)});
        }
        slot = std::move(*record);
      }
      commit.operation = action == "create" ? Operation::Create : Operation::Update;
      commit.cid = cid_to_string(*cid);
      commit.record = std::shared_ptr<const JsonValue>(records, &*slot);
    } else if (action == "delete") {
      commit.operation = Operation::Delete;
    } else {
      return bad_frame(fmt::format("unknown op action '{}'", action));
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
