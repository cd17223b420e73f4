/*
 * Paints the checkable switch from isChecked() alone, with no animation between the two states.
 */
#include "app/Views/Kit/ToggleSwitch.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Painting.hpp"

#include <QPainter>

namespace dictello::Kit {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFixedSize(kWidth, kHeight);
  setCursor(Qt::PointingHandCursor);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF track(0.5, 0.5, kWidth - 1, kHeight - 1);
  fillCapsule(painter, track, isChecked() ? Theme::white(0.85) : Theme::white(0.12));
  const double inset = 2;
  // The knob is 17 px across on a 21 px track inset half a pixel. It is centred at y 11, with its
  // left edge at 2.5 when off and 18.5 when on.
  const double knob = kHeight - 2 * inset - 1;
  double x = isChecked() ? track.right() - inset - knob : track.left() + inset;
  painter.setPen(Qt::NoPen);
  painter.setBrush(isChecked() ? Theme::background() : Theme::white(0.6));
  painter.drawEllipse(QRectF(x, track.top() + inset, knob, knob));
}

}  // namespace dictello::Kit
