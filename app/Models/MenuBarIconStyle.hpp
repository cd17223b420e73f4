#pragma once
// The styles of the menu-bar icon, stored under "menuBarIconStyle" by raw value.
// A plain value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class UserDefaults;
}

namespace dictello {

enum class MenuBarIconStyle { signatureLine, minimalPeaks, singleWave };

namespace MenuBarIconStyles {
// In declaration order.
std::vector<MenuBarIconStyle> allCases();
// The style whose raw value is exactly `raw`, or nothing.
std::optional<MenuBarIconStyle> fromRawValue(std::string_view raw);
// The stored style; signatureLine when the key is absent or names no style.
MenuBarIconStyle stored(const platform::UserDefaults& defaults);
}  // namespace MenuBarIconStyles

// "signatureLine", "minimalPeaks", "singleWave"; also the style's identity.
std::string rawValue(MenuBarIconStyle style);
// "Signature Line", "Minimal Peaks", "Single Wave".
std::string displayName(MenuBarIconStyle style);

}  // namespace dictello
