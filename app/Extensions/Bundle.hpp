#pragma once
// Facts of the application's own build that the About pane shows.
// Pure functions; safe from any thread.

#include <optional>
#include <string>

namespace dictello {

struct Bundle {
  // The application's short version ("0.1.0"), or "1.0.0" when the build gave none.
  static std::string appVersion();
  // The rule behind appVersion: the given short version when there is one, else "1.0.0".
  static std::string appVersion(const std::optional<std::string>& shortVersion);
};

}  // namespace dictello
