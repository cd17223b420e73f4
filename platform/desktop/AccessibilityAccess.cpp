/*
 * Turns each cause of untrust into the sentence a log line shows, naming the display or the
 * key-watch error where the cause carries one.
 */
#include "platform/desktop/AccessibilityAccess.hpp"

namespace platform {

std::string UntrustedReason::description() const {
  switch (cause) {
    case Cause::waylandSession:
      return "this is a Wayland session; watching the hotkey and pasting need an X11 session";
    case Cause::noDisplay:
      return "DISPLAY is not set; watching the hotkey and pasting need an X11 display";
    case Cause::displayUnavailable:
      return "the X display \"" + display + "\" cannot be opened";
    case Cause::noXInput21:
      return "the X display \"" + display + "\" does not offer XInput 2.1";
    case Cause::noXTest:
      return "the X display \"" + display + "\" does not offer XTEST";
    case Cause::keyWatchFailed:
      return "the hotkey cannot be watched: " + error;
  }
  // Reached only for a value outside the listed causes, which gets an empty text.
  return {};
}

}  // namespace platform
