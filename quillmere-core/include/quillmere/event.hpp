#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

enum class EventKind : std::uint8_t { Commit, Identity, Account, Sync };
enum class Operation : std::uint8_t { Create, Update, Delete };

std::string_view to_string(EventKind kind);  // "commit", "identity", "account", "sync"
std::string_view to_string(Operation op);    // "create", "update", "delete"

// One record operation of an upstream commit.
struct CommitInfo {
  std::string_view rev;
  Operation operation = Operation::Create;
  std::string_view collection;
  std::string_view rkey;
  std::optional<std::string_view> cid;  // absent for deletes
  // The record as compact JSON text, members in byte order of their keys; absent for deletes.
  // Every op of a commit that names the same block views the same text, so a block is decoded
  // once however many ops point at it.
  std::optional<std::string_view> record;
};

struct AccountInfo {
  std::int64_t seq = 0;
  std::string_view did;
  std::string_view time;  // exactly as received
  bool active = false;
  std::optional<std::string_view> status;
};

struct IdentityInfo {
  std::int64_t seq = 0;
  std::string_view did;
  std::string_view time;  // exactly as received
  std::optional<std::string_view> handle;
};

// A repository whose state was reset: consumers fetch it again. Made only where asked for.
struct SyncInfo {
  std::int64_t seq = 0;
  std::string_view did;
  std::string_view time;  // exactly as received
  std::optional<std::string_view> rev;
};

// The unit the service delivers. Producers fill exactly the sub-record named by `kind`; the
// encoder writes whatever is present. An event owns none of its strings or its record: they view
// the bytes and buffers of whoever made it (the frame and its decoder), which must outlive it.
struct Event {
  std::string_view did;
  std::int64_t time_us = 0;
  EventKind kind = EventKind::Commit;
  std::optional<CommitInfo> commit;
  std::optional<AccountInfo> account;
  std::optional<IdentityInfo> identity;
  std::optional<SyncInfo> sync;
};

// The event as one compact JSON object: the payload of one IPC frame.
std::string encode_event(const Event& event);

// The same, appended to `out`, so a caller can reuse one buffer.
void append_event(std::string& out, const Event& event);

}  // namespace quillmere
