#pragma once
// The look the onboarding's wide step buttons share ("Continue", "Grant Access"): 200
// wide, the label in 12-point medium with 10 above and below, on a surface of corner
// radius 8 that is filled with `surface`, or outlined inside its edge with a 1-point
// `surface` line. Thread safety: a pure function.

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/PlainButton.hpp"

namespace dictello {

inline Kit::PlainButton::Look stepButtonLook(Kit::PlainButton::Style style, QColor text,
                                             QColor surface) {
  Kit::PlainButton::Look look;
  look.style = style;
  look.font = Theme::systemFont(12, QFont::Medium);
  look.textColor = text;
  if (style == Kit::PlainButton::Style::filled) {
    look.fill = surface;
  } else {
    look.stroke = surface;
    look.strokeWidth = 1;
  }
  look.cornerRadius = 8;
  look.fixedWidth = 200;
  look.paddingY = 10;
  return look;
}

}  // namespace dictello
