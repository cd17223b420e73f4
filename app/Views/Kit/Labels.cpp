/*
 * Builds centred, coloured labels and the shared outlined-button look for the onboarding views.
 */
#include "app/Views/Kit/Labels.hpp"

#include "app/Theme/Theme.hpp"

#include <QLabel>
#include <QPalette>

namespace dictello::Kit {

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color,
                  const char* objectName, QWidget* parent, int wrapWidth) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(objectName));
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  // The label's text is drawn in the WindowText colour of its own palette.
  label->setPalette(palette);
  label->setAlignment(Qt::AlignCenter);
  if (wrapWidth > 0) {
    // A wrapped label inside nested layouts is not asked for its height at its width:
    // it is fixed here.
    label->setWordWrap(true);
    label->setFixedWidth(wrapWidth);
    // The minimum height is the height the text needs at the fixed width, so wrapped lines are
    // never clipped, whatever the layout asks.
    label->setMinimumHeight(label->heightForWidth(wrapWidth));
  }
  return label;
}

PlainButton::Look outlinedButtonLook(double width) {
  PlainButton::Look look;
  look.style = PlainButton::Style::outlined;
  look.font = Theme::systemFont(12, QFont::Medium);
  look.textColor = Theme::white(0.9);
  look.stroke = Theme::white(0.2);
  look.strokeWidth = 1;
  look.cornerRadius = 8;
  look.fixedWidth = width;
  look.paddingY = 10;
  return look;
}

}  // namespace dictello::Kit
