/*
 * Builds one menu-bar command row: look() gives the base button its row styling, and the
 * constructor connects the button's click to the stored action.
 */
#include "app/Views/MenuBar/MenuBarButton.hpp"

#include "app/Theme/Theme.hpp"

namespace dictello {

MenuBarButton::MenuBarButton(Kit::Glyph icon, const QString& label, std::function<void()> action,
                             QWidget* parent)
    : Kit::PlainButton(label, look(icon), parent) {
  // The action is moved into the lambda, so the row owns it for its own lifetime, and an empty
  // action makes the click do nothing.
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

Kit::PlainButton::Look MenuBarButton::look(Kit::Glyph icon) {
  Kit::PlainButton::Look look;
  look.style = Kit::PlainButton::Style::plain;
  look.font = Theme::bodyFont();
  look.textColor = Theme::white(0.7);
  look.contentAlignment = Qt::AlignLeft | Qt::AlignVCenter;
  look.hoverFill = Theme::surface();
  look.cornerRadius = 5;
  look.paddingX = 14;
  look.paddingY = 6;
  // marginX plus paddingX (6 + 14 = 20) is the inset MenuBarView's advice row copies, so its text
  // starts where a row's label starts.
  look.marginX = 6;
  look.marginY = 0;
  look.glyph = icon;
  look.glyphSize = 11;
  look.glyphFrameWidth = 14;
  look.glyphColor = Theme::white(0.35);
  look.spacing = 8;
  return look;
}

}  // namespace dictello
