#pragma once
// Whether the process may watch the desktop's keys and post keystrokes. On Linux this is
// a capability check: an X11 session whose display offers XInput 2.1 and XTEST.
// Thread safety: main thread only.

namespace platform {

class AccessibilityAccess {
 public:
  virtual ~AccessibilityAccess() = default;
  // The trust test; shows nothing.
  virtual bool isProcessTrusted() = 0;
  // The same test, asking the desktop to prompt the user when untrusted; returns at once
  // with the answer as it stands (the prompt, where there is one, is answered later).
  virtual bool isProcessTrustedWithPrompt() = 0;
};

}  // namespace platform
