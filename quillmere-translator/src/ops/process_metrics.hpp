#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ops/metrics.hpp"

namespace quillmere::metrics {

// The standard process series (CPU time, memory, descriptors, start time), read from /proc when
// called; a series that cannot be read is left out.
std::vector<FamilySnapshot> process_families();

// The boot time in whole Unix seconds from the clocks (the real time less the time since boot),
// as /proc/stat's btime has it; for a process that cannot see /proc/stat, such as under a unit
// with ProcSubset=pid.
std::optional<std::uint64_t> boot_time_from_clocks();

// quillmere_build_info: the version `--version` prints and the git commit the build was made from.
FamilySnapshot build_info();

}  // namespace quillmere::metrics
