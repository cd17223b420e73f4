#pragma once
// The dictation languages the language pane offers, stored under "dictationLanguage" by
// code. A regular value type.

#include <string>
#include <vector>

namespace dictello {

struct SupportedLanguage {
  std::string code;  // also the language's identity
  std::string displayName;

  const std::string& id() const { return code; }
  // The fixed list, "en-US" "English (US)" first.
  static const std::vector<SupportedLanguage>& all();

  friend bool operator==(const SupportedLanguage&, const SupportedLanguage&) = default;
};

}  // namespace dictello
