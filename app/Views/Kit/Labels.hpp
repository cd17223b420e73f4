#pragma once
// The plain controls the onboarding's views build from stock widgets: a centred label in
// one font and colour (wrapped to a fixed width when one is given), and the look of the
// outlined button those views share.
// Thread safety: GUI thread only.

#include "app/Views/Kit/PlainButton.hpp"

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace dictello::Kit {

// A centred label named objectName; with wrapWidth > 0 its lines wrap at that width.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color,
                  const char* objectName, QWidget* parent, int wrapWidth = 0);

// Text 12 medium in white 0.9, centred in a frame `width` wide with 10 above and below,
// outlined 1 wide inside a rounded rectangle of radius 8 in white 0.2.
PlainButton::Look outlinedButtonLook(double width = 200);

}  // namespace dictello::Kit
