#pragma once
// One top-level window of the application, as the application object lists it.
// The object observes the window: once the window is gone, reads give "" and false and
// the actions do nothing.
// Thread safety: main thread only.

#include <string>

namespace platform {

class Window {
 public:
  virtual ~Window() = default;
  // The window's identifier ("" when it has none), e.g. "onboarding".
  virtual std::string identifier() const = 0;
  virtual std::string title() const = 0;
  // The name of the window's class; the status-bar window's contains "StatusBar".
  virtual std::string className() const = 0;
  virtual bool isVisible() const = 0;
  // Shows the window in front of the others and gives it the keyboard focus.
  virtual void makeKeyAndOrderFront() = 0;
  // Shows the window in front without activating the application or taking focus.
  virtual void orderFrontRegardless() = 0;
  // Centres the window on its screen's visible area.
  virtual void center() = 0;
  virtual void close() = 0;
};

}  // namespace platform
