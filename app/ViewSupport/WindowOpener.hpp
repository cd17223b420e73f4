#pragma once
// What a view needs to lead to another of the application's windows: opening it by its
// identifier ("onboarding", "settings"). The application's scene manager implements it.
// Thread safety: main thread only.

#include <string_view>

class QWidget;

namespace dictello {

class WindowOpener {
 public:
  virtual ~WindowOpener() = default;
  // Shows the window of identifier, making it first when none is open, and gives it the
  // focus. Returns the window; nothing for an identifier the application has no window for.
  virtual QWidget* openWindow(std::string_view identifier) = 0;
};

}  // namespace dictello
