#pragma once
// The one reading of each stored choice that several parts of the application share, so
// that the hotkey service, the warm-up, the settings panes and the tray agree on what a
// stored value means. A value that is not of its key's kind (a settings file edited by
// hand) reads as the key's default, as an absent one does; nothing is written back.
// Pure functions over the user defaults; thread-safe as the defaults are.

#include <cstdint>
#include <string>

namespace platform {
class UserDefaults;
}

namespace dictello::StoredSettings {

// The hold-to-talk key: the integer under "hotkeyKeyCode" when it is a key code (0 to
// 65535); 61 when it is absent, 0, or anything else. A key code the keyboard watch
// cannot report is kept: it names no key that starts a dictation.
std::int64_t hotkeyKeyCode(const platform::UserDefaults& defaults);

// "launchAtLogin" when it holds a Boolean; false otherwise.
bool launchAtLogin(const platform::UserDefaults& defaults);

// "isOnboardingComplete" when it holds a Boolean; false otherwise.
bool isOnboardingComplete(const platform::UserDefaults& defaults);

// The code under "dictationLanguage" when it names one of SupportedLanguage::all();
// "en-US" otherwise.
std::string dictationLanguage(const platform::UserDefaults& defaults);

// The running total under "totalWords": an integer (saturated at the 64-bit bound), 0
// when absent, negative or not an integer.
std::int64_t totalWords(const platform::UserDefaults& defaults);
// total + words, held at the 64-bit bound instead of wrapping; words < 0 count as 0.
std::int64_t addingWords(std::int64_t total, std::int64_t words);

}  // namespace dictello::StoredSettings
