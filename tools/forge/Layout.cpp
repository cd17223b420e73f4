/*
 * Names the three known layouts, each built in the field order of Layout, and finds one by its
 * name.
 */
#include "tools/forge/Layout.hpp"

#include "platform/base/Error.hpp"

namespace forge {

Layout Layout::v2() {
  return {"v2", "parakeet-tdt-0.6b-v2-coreml", "nvidia/parakeet-tdt-0.6b-v2", 1024, 2, 1024, false};
}

Layout Layout::v3() {
  return {"v3", "parakeet-tdt-0.6b-v3-coreml", "nvidia/parakeet-tdt-0.6b-v3", 1024, 2, 8192, false};
}

Layout Layout::fused() {
  return {"fused", "parakeet-tdt-ctc-110m", "nvidia/parakeet-tdt_ctc-110m", 512, 1, 1024, true};
}

// Builds all three on each call and returns a copy of the first one with a matching name.
Layout Layout::named(std::string_view name) {
  for (const Layout& layout : {v2(), v3(), fused()}) {
    if (layout.name == name) return layout;
  }
  throw platform::Error("Forge", 1, "Unknown layout \"" + std::string(name) + "\" (v2, v3, fused)");
}

}  // namespace forge
