#pragma once
// Accessibility trust on Linux: trusted when the session is X11 and its display offers
// XInput 2.1 and XTEST (X11Session). There is no prompt to show; the prompting test is the
// same test. Each reason for an untrusted answer is logged once, so the user can find out
// why the hotkey stays silent (a Wayland session, most often).
// Owns nothing but the log sink. Thread safety: main thread only.

#include "platform/desktop/AccessibilityAccess.hpp"

#include <functional>
#include <set>
#include <string>

namespace platform {

class X11AccessibilityAccess final : public AccessibilityAccess {
 public:
  using LogSink = std::function<void(const std::string&)>;
  // log receives one line per distinct reason for an untrusted answer; may be empty.
  explicit X11AccessibilityAccess(LogSink log = {}) : log_(std::move(log)) {}

  bool isProcessTrusted() override { return !untrustedReason(); }
  bool isProcessTrustedWithPrompt() override { return isProcessTrusted(); }
  std::optional<UntrustedReason> untrustedReason() override;

 private:
  LogSink log_;
  std::set<std::string> logged_;
};

}  // namespace platform
