#include "platform/desktop/x11/X11AccessibilityAccess.hpp"

#include "platform/desktop/x11/X11Session.hpp"

namespace platform {

bool X11AccessibilityAccess::isProcessTrusted() {
  const auto reason = X11Session::untrustedReason();
  if (!reason) return true;
  if (log_ && logged_.insert(*reason).second) log_("[Accessibility] Not trusted: " + *reason);
  return false;
}

}  // namespace platform
