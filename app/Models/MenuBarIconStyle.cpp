/*
 * Converts icon styles to and from their stored raw text, and reads the stored choice with two
 * fallbacks: an absent key uses the default raw value, and text that names no style gives
 * signatureLine.
 */
#include "app/Models/MenuBarIconStyle.hpp"

#include "app/Models/SettingsKeys.hpp"
#include "platform/desktop/UserDefaults.hpp"

namespace dictello {

std::vector<MenuBarIconStyle> MenuBarIconStyles::allCases() {
  return {MenuBarIconStyle::signatureLine, MenuBarIconStyle::minimalPeaks,
          MenuBarIconStyle::singleWave};
}

std::optional<MenuBarIconStyle> MenuBarIconStyles::fromRawValue(std::string_view raw) {
  // A linear scan over the three cases with an exact, case-sensitive match, so "SingleWave" finds
  // nothing.
  for (auto style : allCases()) {
    if (rawValue(style) == raw) return style;
  }
  return std::nullopt;
}

MenuBarIconStyle MenuBarIconStyles::stored(const platform::UserDefaults& defaults) {
  auto text = defaults.string(SettingsKeys::menuBarIconStyle);
  auto style = fromRawValue(text ? *text : SettingsDefaults::menuBarIconStyle);
  // For example, a stored "wave" matches no case, so the result is signatureLine.
  return style.value_or(MenuBarIconStyle::signatureLine);
}

std::string rawValue(MenuBarIconStyle style) {
  switch (style) {
    case MenuBarIconStyle::signatureLine:
      return "signatureLine";
    case MenuBarIconStyle::minimalPeaks:
      return "minimalPeaks";
    case MenuBarIconStyle::singleWave:
      return "singleWave";
  }
  return "signatureLine";
}

std::string displayName(MenuBarIconStyle style) {
  switch (style) {
    case MenuBarIconStyle::signatureLine:
      return "Signature Line";
    case MenuBarIconStyle::minimalPeaks:
      return "Minimal Peaks";
    case MenuBarIconStyle::singleWave:
      return "Single Wave";
  }
  return "Signature Line";
}

}  // namespace dictello
