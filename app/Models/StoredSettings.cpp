/*
 * Reads each shared setting from the user defaults and checks its kind and range, falling back to
 * the default without writing anything back; also adds to the word total without overflowing.
 */
#include "app/Models/StoredSettings.hpp"

#include "app/Models/AppState.hpp"
#include "app/Models/SettingsKeys.hpp"
#include "app/Models/SupportedLanguage.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/UserDefaults.hpp"

#include <limits>

namespace dictello::StoredSettings {

std::int64_t hotkeyKeyCode(const platform::UserDefaults& defaults) {
  const auto code = defaults.integerValue(SettingsKeys::hotkeyKeyCode);
  // For example, 0, -5 or any value above kMaxKeyCode all read as 61, while 58 is kept as it is.
  if (!code || *code <= 0 || *code > platform::mac::kMaxKeyCode) {
    return SettingsDefaults::hotkeyKeyCode;
  }
  return *code;
}

bool launchAtLogin(const platform::UserDefaults& defaults) {
  return defaults.booleanValue(SettingsKeys::launchAtLogin)
      .value_or(SettingsDefaults::launchAtLogin);
}

bool isOnboardingComplete(const platform::UserDefaults& defaults) {
  return defaults.booleanValue(AppState::isOnboardingCompleteKey).value_or(false);
}

std::string dictationLanguage(const platform::UserDefaults& defaults) {
  if (const auto code = defaults.string(SettingsKeys::dictationLanguage)) {
    for (const auto& language : SupportedLanguage::all()) {
      // Returns the stored text only on an exact code match, so "en-us" falls back to "en-US".
      if (language.code == *code) return *code;
    }
  }
  return std::string(SettingsDefaults::dictationLanguage);
}

std::int64_t totalWords(const platform::UserDefaults& defaults) {
  const auto total = defaults.integerValue(AppState::totalWordsKey);
  return total && *total > 0 ? *total : 0;
}

std::int64_t addingWords(std::int64_t total, std::int64_t words) {
  if (words <= 0) return total;
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  // Compares with most - words instead of adding first, because signed overflow is undefined; a
  // total of max - 2 plus 5 words gives max.
  return total > most - words ? most : total + words;
}

}  // namespace dictello::StoredSettings
