#pragma once
// What a user can do about each reason the desktop gives for not letting Dictello watch
// the hotkey or paste: one or two sentences, the first naming the cause and the second
// the remedy, on two lines; a key watch that failed for a cause of its own gets a general
// pair that names the error. The Accessibility step of onboarding shows them under its
// control, and the menu-bar window in place of the hold hint when the hotkey cannot be
// watched, so both say the same. A plain function; safe from any thread.

#include "platform/desktop/AccessibilityAccess.hpp"

#include <string>

namespace dictello {

// UTF-8, the two lines parted by '\n'; the display, where the reason names one, in quotes.
std::string untrustedAdvice(const platform::UntrustedReason& reason);

}  // namespace dictello
