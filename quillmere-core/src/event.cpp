/*
 * Writes an event as one compact JSON object by appending to a caller's string. encode_event
 * starts an empty string and calls append_event, which writes the common members and then hands
 * each optional part that is present to its own helper. Keys are constant text with their
 * punctuation already in place, while string values pass through append_json_string.
 */
#include "quillmere/event.hpp"

#include "json_numbers.hpp"
#include "quillmere/json.hpp"

namespace quillmere {
namespace {

// `prefix` holds the separator and the quoted key, e.g. ",\"rev\":".
void append_string_member(std::string& out, std::string_view prefix, std::string_view value) {
  out.append(prefix);
  append_json_string(out, value);
}

void append_commit(std::string& out, const CommitInfo& c) {
  append_string_member(out, "{\"rev\":", c.rev);
  out.append(",\"operation\":\"");
  out.append(to_string(c.operation));
  out.push_back('"');
  append_string_member(out, ",\"collection\":", c.collection);
  append_string_member(out, ",\"rkey\":", c.rkey);
  // An absent optional leaves out its key altogether rather than writing null.
  if (c.cid) append_string_member(out, ",\"cid\":", *c.cid);
  // The record goes in as it stands, unescaped, so it must already be complete JSON text.
  if (c.record) {
    out.append(",\"record\":");
    out.append(*c.record);
  }
  out.push_back('}');
}

// Only status may be absent here; active is written either way, as a bare true or false.
void append_account(std::string& out, const AccountInfo& a) {
  out.append("{\"seq\":");
  append_json_integer(out, a.seq);
  append_string_member(out, ",\"did\":", a.did);
  append_string_member(out, ",\"time\":", a.time);
  out.append(a.active ? ",\"active\":true" : ",\"active\":false");
  if (a.status) append_string_member(out, ",\"status\":", *a.status);
  out.push_back('}');
}

void append_identity(std::string& out, const IdentityInfo& i) {
  out.append("{\"seq\":");
  append_json_integer(out, i.seq);
  append_string_member(out, ",\"did\":", i.did);
  append_string_member(out, ",\"time\":", i.time);
  if (i.handle) append_string_member(out, ",\"handle\":", *i.handle);
  out.push_back('}');
}

// Out of line: sync events are rare, and only where asked for; inlined, it made the writer of
// every event large enough for GCC to stop inlining the appends of its constant texts.
[[gnu::noinline]] void append_sync(std::string& out, const SyncInfo& s) {
  out.append("{\"seq\":");
  append_json_integer(out, s.seq);
  append_string_member(out, ",\"did\":", s.did);
  append_string_member(out, ",\"time\":", s.time);
  if (s.rev) append_string_member(out, ",\"rev\":", *s.rev);
  out.push_back('}');
}

}  // namespace

std::string_view to_string(EventKind kind) {
  switch (kind) {
    case EventKind::Commit:
      return "commit";
    case EventKind::Identity:
      return "identity";
    case EventKind::Account:
      return "account";
    case EventKind::Sync:
      return "sync";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "commit";
}

std::string_view to_string(Operation op) {
  switch (op) {
    case Operation::Create:
      return "create";
    case Operation::Update:
      return "update";
    case Operation::Delete:
      return "delete";
  }
  return "create";
}

void append_event(std::string& out, const Event& event) {
  append_string_member(out, "{\"did\":", event.did);
  out.append(",\"time_us\":");
  append_json_integer(out, event.time_us);
  out.append(",\"kind\":\"");
  out.append(to_string(event.kind));
  out.push_back('"');
  // The parts are written by their presence, not by event.kind, so whoever fills the event has to
  // keep the two in step. With a commit alone the members come out as did, time_us, kind, commit.
  if (event.commit) {
    out.append(",\"commit\":");
    append_commit(out, *event.commit);
  }
  if (event.account) {
    out.append(",\"account\":");
    append_account(out, *event.account);
  }
  if (event.identity) {
    out.append(",\"identity\":");
    append_identity(out, *event.identity);
  }
  if (event.sync) {
    out.append(",\"sync\":");
    append_sync(out, *event.sync);
  }
  out.push_back('}');
}

std::string encode_event(const Event& event) {
  std::string out;
  out.reserve(512);  // most events fit, so one allocation
  append_event(out, event);
  return out;
}

}  // namespace quillmere
