#include "platform/desktop/x11/X11AccessibilityAccess.hpp"

#include "platform/desktop/x11/X11Session.hpp"

namespace platform {

std::optional<UntrustedReason> X11AccessibilityAccess::untrustedReason() {
  auto reason = X11Session::untrustedReason();
  if (!reason) return std::nullopt;
  const std::string description = reason->description();
  if (log_ && logged_.insert(description).second)
    log_("[Accessibility] Not trusted: " + description);
  return reason;
}

}  // namespace platform
