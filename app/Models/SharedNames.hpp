#pragma once
// The two names by which the pipeline and the windows ask for the onboarding window: the
// notification posted to open it and the identifier of its window. Plain constants.

#include <string_view>

namespace dictello {

namespace Notifications {
// Posted with no object; asks for the onboarding window to be opened and brought up.
inline constexpr std::string_view openOnboarding = "openOnboarding";
}  // namespace Notifications

namespace WindowIdentifiers {
inline constexpr std::string_view onboarding = "onboarding";
}  // namespace WindowIdentifiers

}  // namespace dictello
