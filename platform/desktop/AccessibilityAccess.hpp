#pragma once
// Whether the process may watch the desktop's keys and post keystrokes. On Linux this is
// a capability check: an X11 session whose display offers XInput 2.1 and XTEST. When the
// check fails the desktop says why, in terms the user can act on (log in to an X11
// session, start from a desktop with a display, use an X server with the extensions).
// Thread safety: main thread only.

#include <optional>
#include <string>

namespace platform {

// Why the desktop cannot be watched and driven.
struct UntrustedReason {
  enum class Cause {
    waylandSession,      // the session is a Wayland one
    noDisplay,           // DISPLAY is not set
    displayUnavailable,  // the display named by DISPLAY cannot be opened
    noXInput21,          // its X server does not offer XInput 2.1 (watching the keys)
    noXTest,             // its X server does not offer XTEST (posting keystrokes)
    keyWatchFailed,      // the key watch failed for a cause of its own (in `error`)
  };
  Cause cause = Cause::noDisplay;
  std::string display;  // the X display tried; empty for the first two causes and the last
  std::string error;    // for keyWatchFailed, what failed, e.g. "pipe2 failed: Too many open files"

  // The reason as a log line says it, e.g. "this is a Wayland session; watching the
  // hotkey and pasting need an X11 session".
  std::string description() const;

  bool operator==(const UntrustedReason&) const = default;
};

class AccessibilityAccess {
 public:
  virtual ~AccessibilityAccess() = default;
  // The trust test; shows nothing.
  virtual bool isProcessTrusted() = 0;
  // The same test, asking the desktop to prompt the user when untrusted; returns at once
  // with the answer as it stands (the prompt, where there is one, is answered later).
  virtual bool isProcessTrustedWithPrompt() = 0;
  // Why the process is not trusted, when the desktop knows; nothing when it is trusted
  // (or no cause is known). Shows nothing.
  virtual std::optional<UntrustedReason> untrustedReason() = 0;
};

}  // namespace platform
