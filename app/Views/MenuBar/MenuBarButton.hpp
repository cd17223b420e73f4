#pragma once
// One command row of the menu-bar window: a glyph in a 14-wide frame, the label and the
// rest of the row's width, on a rounded surface that shows while the pointer is over the
// row (at once, without animation). The whole row takes the click and runs the action.
// Thread safety: main thread only.

#include "app/Views/Kit/PlainButton.hpp"

#include <functional>

namespace dictello {

class MenuBarButton : public Kit::PlainButton {
  Q_OBJECT

 public:
  MenuBarButton(Kit::Glyph icon, const QString& label, std::function<void()> action,
                QWidget* parent = nullptr);

  static Kit::PlainButton::Look look(Kit::Glyph icon);
};

}  // namespace dictello
