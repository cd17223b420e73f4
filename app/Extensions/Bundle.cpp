/*
 * Picks the version string: the build's DICTELLO_SHORT_VERSION when it is defined, else "1.0.0"
 * through the same optional-taking rule.
 */
#include "app/Extensions/Bundle.hpp"

namespace dictello {

std::string Bundle::appVersion(const std::optional<std::string>& shortVersion) {
  return shortVersion ? *shortVersion : "1.0.0";
}

std::string Bundle::appVersion() {
#ifdef DICTELLO_SHORT_VERSION
  return appVersion(std::optional<std::string>(DICTELLO_SHORT_VERSION));
#else
  return appVersion(std::nullopt);
#endif
}

}  // namespace dictello
