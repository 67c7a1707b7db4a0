// Any configuration text: the loader must answer with settings or an error, never crash, hang or
// take memory without bound, and --check's report must come out of whatever settings it gives.
//
// The screen in front of the TOML reader is held to what the reader does: a text it lets through
// must be read without undefined behaviour (UndefinedBehaviorSanitizer watches the reader, which
// this build compiles from its headers) into a tree no deeper than twice the nesting bound (a
// header that extends an array of tables sits one level deeper than written), and a text it
// refuses as too deep that the reader takes makes a tree deeper than the bound. The stack is held
// to 256 KiB, so that nesting that would take a large file to exhaust the service's 8 MiB shows in
// inputs of a few kilobytes; the work stays on the main thread, whose stack depth libFuzzer follows
// and rewards.
#include <sys/resource.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/toml_screen.hpp"
#include "config_check.hpp"

namespace {

constexpr rlim_t kStackBytes = 256 * 1024;

// Levels of tables and arrays below the root, counted without recursion.
std::size_t tree_depth(const toml::table& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const toml::node*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (const auto* table = node->as_table()) {
      for (const auto& [key, value] : *table) pending.emplace_back(&value, depth + 1);
    } else if (const auto* array = node->as_array()) {
      for (const auto& value : *array) pending.emplace_back(&value, depth + 1);
    }
  }
  return deepest;
}

// The reader's tree, when it takes the text.
std::optional<toml::table> read_tree(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

void check_screen(std::string_view text) {
  if (text.size() > quillmere::kMaxConfigBytes) return;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  constexpr std::size_t bound = quillmere::kMaxConfigNesting;
  const auto screened = quillmere::screen_toml(text, bound);
  if (!screened) {
    if (const auto tree = read_tree(text); tree && tree_depth(*tree) > 2 * bound) std::abort();
  } else if (screened->why == quillmere::Unreadable::Why::TooDeep &&
             !quillmere::screen_toml(text, 2 * bound)) {
    // Refused, yet shallow enough for the reader's stack and free of what it mishandles: the
    // reader must agree that it is too deep.
    if (const auto tree = read_tree(text); tree && tree_depth(*tree) <= bound) std::abort();
  }
}

void load(std::string_view text) {
  auto config = quillmere::parse_config(text);
  if (!config) {
    volatile const std::size_t shown = config.error().report().size();
    (void)shown;
  } else {
    volatile std::size_t reported = quillmere::find_config_warnings(*config).size();
    // The stream's part of the report asks a NATS server; the rest looks only at this host.
    config->translator.nats.reset();
    reported = reported + quillmere::find_config_errors(*config).size();
    (void)reported;
  }
  check_screen(text);
}

}  // namespace

// The main thread's stack grows on demand up to the limit in force, so a lower one takes effect
// now.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) != 0) std::abort();
  stack.rlim_cur = kStackBytes;
  if (::setrlimit(RLIMIT_STACK, &stack) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  load(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
