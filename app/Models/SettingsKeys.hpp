#pragma once
// The user-defaults keys that several parts of the application share, and the value each
// reader assumes while its key holds nothing or a value not of its kind. Readers take
// them through StoredSettings.hpp; nothing writes a default into the store. The keys of
// the shared state ("totalWords", "isOnboardingComplete"), of the model choice
// ("activeAsrModel") and of onboarding are spelled by the types that own them. Plain
// constants.

#include <cstdint>
#include <string_view>

namespace dictello {

namespace SettingsKeys {
// Integer: the key code (MacKeyCode.hpp) of the hold-to-talk key; absent, 0 or not a key
// code means 61.
inline constexpr std::string_view hotkeyKeyCode = "hotkeyKeyCode";
// Boolean: stored only.
inline constexpr std::string_view launchAtLogin = "launchAtLogin";
// Text: a raw value of MenuBarIconStyle.
inline constexpr std::string_view menuBarIconStyle = "menuBarIconStyle";
// Text: the code of one of SupportedLanguage::all(); only the language pane binds to it.
inline constexpr std::string_view dictationLanguage = "dictationLanguage";
}  // namespace SettingsKeys

namespace SettingsDefaults {
// The Right Option key (Right Alt on a PC keyboard).
inline constexpr std::int64_t hotkeyKeyCode = 61;
inline constexpr bool launchAtLogin = false;
inline constexpr std::string_view menuBarIconStyle = "signatureLine";
inline constexpr std::string_view dictationLanguage = "en-US";
}  // namespace SettingsDefaults

}  // namespace dictello
