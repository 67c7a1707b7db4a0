/*
 * Turns a subscriber's JSON frame into a filter, or into a sentence saying why it is refused.
 * `parse_filter` splits the object into members and passes each value, still raw JSON, to the
 * reader for its field; the readers share one list walker, which hands them entries to check and
 * store. An empty `Refusal` means success, and the first one that is set ends the parse, so no
 * partly read filter gets out.
 */
#include "outputs/socket/filter_frame.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "quillmere/did.hpp"
#include "quillmere/json_fields.hpp"
#include "quillmere/nsid.hpp"
#include "quillmere/quote.hpp"
#include "quillmere/utf8.hpp"

namespace quillmere {
namespace {

// An entry is quoted in a refusal up to this many bytes, so an answer stays short.
constexpr std::size_t kShownEntryBytes = 64;

constexpr std::string_view kCollections = "collections";
constexpr std::string_view kDids = "dids";
constexpr std::string_view kKinds = "kinds";

using Refusal = std::optional<std::string>;

// `text` as a refusal shows it: quoted, cut after kShownEntryBytes at a character's start.
std::string shown(std::string_view text) {
  std::string out;
  if (text.size() <= kShownEntryBytes) {
    append_debug_quoted(out, text);
    return out;
  }
  // Steps back over UTF-8 continuation bytes. If a three-byte character starts at byte 62, bytes
  // 64 and 63 are both continuations, so the cut ends at 62 and the character is left out whole.
  std::size_t cut = kShownEntryBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  append_debug_quoted(out, text.substr(0, cut));
  out += "...";
  return out;
}

// The text of a JSON string element, its escapes resolved into `owned` only where it has any.
std::optional<std::string_view> string_text(std::string_view element, std::string& owned) {
  if (element.size() < 2 || element.front() != '"') return std::nullopt;
  const std::string_view inner = element.substr(1, element.size() - 2);
  // Without escapes the result views the frame itself. With them it views `owned`, which a later
  // element may overwrite, so a caller must use the text before reading the next one.
  if (inner.find('\\') == std::string_view::npos) return inner;
  auto resolved = json_string(element);
  if (!resolved) return std::nullopt;
  owned = std::move(*resolved);
  return owned;
}

// Hands each string of the list `list`, the value of `field`, to `take` with its index, after
// checking that the list has at most `max` entries (where the configuration key `bound_key` sets
// it). The first refusal, of the list or of `take`, ends it.
Refusal each_string(std::string_view field, std::string_view list, std::size_t max,
                    std::string_view bound_key,
                    const std::function<Refusal(std::size_t, std::string_view)>& take) {
  if (!list.starts_with('[')) return fmt::format("{}: expected a list of strings", field);
  std::size_t count = 0;
  // A first pass only counts, so an overlong list is refused before any entry is checked or
  // stored. It stops one past the bound: with `max` 3 and ten entries, `count` ends at 4.
  json_each_element(list, [&](std::string_view) { return ++count <= max; });
  if (count > max) return fmt::format("{}: more than {} entries ({})", field, max, bound_key);
  std::size_t index = 0;
  Refusal refusal;
  std::string owned;
  json_each_element(list, [&](std::string_view element) {
    const auto text = string_text(element, owned);
    // Tested before `text`, because `string_text` returns nothing both for a non-string and for a
    // string with bad escapes, and the two need different messages.
    if (!element.starts_with('"')) {
      refusal = fmt::format("{}[{}]: expected a string", field, index);
    } else if (!text) {
      refusal = fmt::format("{}[{}]: a string whose escapes make no UTF-8 text", field, index);
    } else {
      refusal = take(index, *text);
    }
    ++index;
    return !refusal;
  });
  return refusal;
}

Refusal read_collections(std::string_view list, const FilterBounds& bounds, CollectionSet& out) {
  return each_string(
      kCollections, list, bounds.max_collections, "filter_max_collections",
      [&](std::size_t i, std::string_view entry) -> Refusal {
        // The prefix is checked and stored without its last two characters: "app.bsky.*" is added
        // as "app.bsky".
        if (entry.ends_with(".*") && is_valid_nsid_prefix(entry.substr(0, entry.size() - 2))) {
          out.add_prefix(entry.substr(0, entry.size() - 2));
        } else if (is_valid_nsid(entry)) {
          out.add_exact(entry);
        } else {
          return fmt::format("{}[{}]: {} is not an NSID or an NSID prefix ending in \".*\"",
                             kCollections, i, shown(entry));
        }
        return std::nullopt;
      });
}

Refusal read_dids(std::string_view list, const FilterBounds& bounds, DidSet& out) {
  DidSet::Builder builder;
  std::size_t count = 0;
  json_each_element(list, [&](std::string_view) { return ++count <= bounds.max_dids; });
  // A count past the bound reserves nothing, as `each_string` is about to refuse that list.
  if (count <= bounds.max_dids) builder.reserve(count);
  Refusal refusal =
      each_string(kDids, list, bounds.max_dids, "filter_max_dids",
                  [&](std::size_t i, std::string_view entry) -> Refusal {
                    if (!is_valid_did(entry)) {
                      return fmt::format("{}[{}]: {} is not a valid DID", kDids, i, shown(entry));
                    }
                    builder.add(entry);
                    return std::nullopt;
                  });
  // The set is built only once every entry has passed; on a refusal `out` stays as it came.
  if (!refusal) out = std::move(builder).finish();
  return refusal;
}

Refusal read_kinds(std::string_view list, const FilterBounds& bounds, std::uint8_t& out) {
  // Repeats cost nothing here, so no bound of their own: the frame's bounds them.
  return each_string(
      kKinds, list, std::numeric_limits<std::size_t>::max(), "",
      [&](std::size_t i, std::string_view entry) -> Refusal {
        for (const EventKind kind : {EventKind::Commit, EventKind::Identity, EventKind::Account}) {
          if (entry == to_string(kind)) {
            out |= kind_bit(kind);
            return std::nullopt;
          }
        }
        // Handled apart from the other kinds so that a known but disabled kind is answered with
        // the setting that governs it, not as unknown.
        if (entry == to_string(EventKind::Sync)) {
          if (bounds.sync_events) {
            out |= kind_bit(EventKind::Sync);
            return std::nullopt;
          }
          return fmt::format(
              "{}[{}]: \"sync\" events are not turned on in this service "
              "(emit_sync_events)",
              kKinds, i);
        }
        return fmt::format("{}[{}]: unknown kind {}; expected commit, identity, account{}", kKinds,
                           i, shown(entry), bounds.sync_events ? " or sync" : "");
      });
}

}  // namespace

std::expected<SubscriberFilter, std::string> parse_filter(std::string_view frame,
                                                          const FilterBounds& bounds) {
  // Comes first because `shown` finds character boundaries by UTF-8's byte patterns when it cuts
  // text from the frame.
  if (!is_valid_utf8(frame)) return std::unexpected("filter is not valid UTF-8");
  const auto members = json_members(frame);
  if (!members) return std::unexpected("filter is not a well-formed JSON object");
  SubscriberFilter filter;
  // An absent collections or dids shows as an empty optional, but `kinds` is plain bits, so this
  // flag is what tells an absent list from a given one, even `[]`.
  bool kinds_given = false;
  for (const JsonMember& member : *members) {
    const auto name = json_string(member.key);
    if (!name) return std::unexpected("filter is not a well-formed JSON object");
    Refusal refusal;
    // Must be settled before the readers run, since `emplace` would discard what the first
    // occurrence stored.
    const bool repeated = (*name == kCollections && filter.collections) ||
                          (*name == kDids && filter.dids) || (*name == kKinds && kinds_given);
    if (repeated) return std::unexpected(fmt::format("field {} given twice", shown(*name)));
    if (*name == kCollections) {
      // `emplace` marks the field as given even when its list is empty, which keeps `[]` distinct
      // from a missing field.
      refusal = read_collections(member.value, bounds, filter.collections.emplace());
    } else if (*name == kDids) {
      refusal = read_dids(member.value, bounds, filter.dids.emplace());
    } else if (*name == kKinds) {
      kinds_given = true;
      refusal = read_kinds(member.value, bounds, filter.kinds);
    } else {
      refusal = fmt::format("unknown field {}; expected collections, dids or kinds", shown(*name));
    }
    if (refusal) return std::unexpected(std::move(*refusal));
  }
  // Leaving the field out asks for every kind the service can offer, with sync among them only
  // when it is turned on. An empty object thus yields these kinds, with collections and dids
  // unset.
  if (!kinds_given) {
    filter.kinds = kind_bit(EventKind::Commit) | kind_bit(EventKind::Identity) |
                   kind_bit(EventKind::Account) |
                   (bounds.sync_events ? kind_bit(EventKind::Sync) : 0);
  }
  return filter;
}

}  // namespace quillmere
