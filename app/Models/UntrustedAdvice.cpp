/*
 * Turns the desktop's reason for refusing the hotkey watch or paste into a two-line message of
 * cause and remedy, quoting the display's name in the messages that mention it.
 */
#include "app/Models/UntrustedAdvice.hpp"

namespace dictello {

std::string untrustedAdvice(const platform::UntrustedReason& reason) {
  using Cause = platform::UntrustedReason::Cause;
  // Quoted once before the switch; only the three causes that name a display use it.
  const std::string display = "\"" + reason.display + "\"";
  switch (reason.cause) {
    case Cause::waylandSession:
      return "This is a Wayland session, where Dictello cannot see the hotkey.\n"
             "Log in to an X11 session, e.g. \"GNOME on Xorg\" at the login screen.";
    case Cause::noDisplay:
      return "No X display is set (DISPLAY is empty).\n"
             "Start Dictello from an X11 desktop session.";
    case Cause::displayUnavailable:
      return "The X display " + display +
             " cannot be opened.\n"
             "Start Dictello from an X11 desktop session.";
    case Cause::noXInput21:
      return "The X server of display " + display +
             " lacks XInput 2.1, which the hotkey needs.\n"
             "Use an X server that offers it, such as a current Xorg.";
    case Cause::noXTest:
      return "The X server of display " + display +
             " lacks XTEST, which pasting needs.\n"
             "Turn on the XTEST extension in the X server's settings.";
    // The error text goes in unchanged between the prefix and the full stop, so the user sees the
    // watch's own wording.
    case Cause::keyWatchFailed:
      return "Dictello cannot watch the hotkey: " + reason.error +
             ".\n"
             "Quit Dictello and start it again.";
  }
  // Reached only for a cause outside the enumerators, and gives an empty string.
  return {};
}

}  // namespace dictello
