#pragma once

#include <vector>

#include "ops/metrics.hpp"

namespace quillmere::metrics {

// The standard process series (CPU time, memory, descriptors, start time), read from /proc when
// called; a series that cannot be read is left out.
std::vector<FamilySnapshot> process_families();

// quillmere_build_info: the version `--version` prints and the git commit the build was made from.
FamilySnapshot build_info();

}  // namespace quillmere::metrics
