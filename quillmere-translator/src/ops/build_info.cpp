// The only file that sees the commit, so that a new commit recompiles this file alone.
#include "ops/process_metrics.hpp"

#ifndef QUILLMERE_COMMIT
#define QUILLMERE_COMMIT "unknown"
#endif

namespace quillmere::metrics {

FamilySnapshot build_info() {
  return {"quillmere_build_info",
          "Build information: the version and the git commit the binary was built from; always 1",
          "gauge",
          "version",
          {{QUILLMERE_VERSION, "1", {{"commit", QUILLMERE_COMMIT}}}}};
}

}  // namespace quillmere::metrics
