#pragma once
// A keyboard focus for tests: the focused window, the application's own windows and its
// open menu are set by the test; a request for the focus moves it at once to a window that
// is shown, unless the test makes the desktop ignore requests.
// Thread safety: test thread only.

#include "platform/desktop/KeyboardFocus.hpp"

#include <map>
#include <set>
#include <vector>

namespace platform {

class FakeKeyboardFocus final : public KeyboardFocus {
 public:
  FocusWindow focusedWindow() override { return focused; }
  bool isOwnWindow(FocusWindow window) override {
    return window != kNoWindow && own.count(window) > 0;
  }
  bool ownMenuHoldsKeyboard() override { return menuOpen; }
  bool keyboardHeldElsewhere() override {
    ++heldElsewhereAsked;
    return heldElsewhere;
  }
  FocusRequest requestFocus(FocusWindow window) override {
    requests.push_back(window);
    if (window == kNoWindow) return FocusRequest::windowGone;
    if (auto refused = refusals.find(window); refused != refusals.end()) return refused->second;
    if (!ignoresRequests) focused = window;
    return FocusRequest::made;
  }

  FocusWindow focused = kNoWindow;
  std::set<FocusWindow> own;
  // Windows closed, minimised or hidden since: a request for one of them cannot be made.
  std::map<FocusWindow, FocusRequest> refusals;
  bool menuOpen = false;
  // Another client holds the keyboard; how often that was asked.
  bool heldElsewhere = false;
  int heldElsewhereAsked = 0;
  // The request is taken, but the focus stays where it is.
  bool ignoresRequests = false;
  std::vector<FocusWindow> requests;
};

}  // namespace platform
