#pragma once

// The byte order of a JSON object's keys, shared by the record tree and the record text.

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

namespace quillmere::detail {

// Sorts `members` into ascending byte order of key_of(member); returns whether any moved.
template <class Member, class KeyOf>
bool sort_by_key(std::span<Member> members, KeyOf key_of) {
  const auto less = [&](const Member& a, const Member& b) {
    const std::string_view x = key_of(a);
    const std::string_view y = key_of(b);
    // Keys mostly differ in their first byte, which settles the order without a call to memcmp.
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
  };
  bool moved = false;
  // Records have few members, and canonical DAG-CBOR order is often close to byte order.
  if (members.size() <= 16) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (!less(members[i], members[i - 1])) continue;
      moved = true;
      const Member moving = members[i];
      std::size_t j = i;
      for (; j > 0 && less(moving, members[j - 1]); --j) members[j] = members[j - 1];
      members[j] = moving;
    }
  } else if (!std::is_sorted(members.begin(), members.end(), less)) {
    moved = true;
    std::sort(members.begin(), members.end(), less);
  }
  return moved;
}

// The first key that two members of sorted `members` share, if any.
template <class Member, class KeyOf>
std::optional<std::string_view> repeated_key(std::span<const Member> members, KeyOf key_of) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (key_of(members[i]) == key_of(members[i - 1])) return key_of(members[i]);
  }
  return std::nullopt;
}

}  // namespace quillmere::detail
