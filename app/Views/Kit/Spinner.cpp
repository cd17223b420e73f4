/*
 * Draws and animates the spinner. paintEvent turns the clock's uptime into a phase within one turn
 * and hands it to the static paint, which any painter can call. The ticker only asks for repaints;
 * it starts when the widget is shown and stops when it is hidden.
 */
#include "app/Views/Kit/Spinner.hpp"

#include "platform/desktop/Clock.hpp"

#include <QPainter>

#include <cmath>
#include <numbers>

namespace dictello::Kit {

Spinner::Spinner(const platform::Clock& clock, platform::MainQueue& mainQueue, QColor color,
                 QWidget* parent, int size)
    : QWidget(parent),
      clock_(clock),
      color_(color),
      size_(size),
      ticker_(
          mainQueue, [this] { update(); }, kPeriodSeconds / kSpokes) {
  setAttribute(Qt::WA_TranslucentBackground, true);
  setFixedSize(size, size);
}

void Spinner::setColor(QColor color) {
  color_ = color;
  update();
}

void Spinner::paint(QPainter& painter, const QRectF& box, double phase, const QColor& color) {
  const double side = std::min(box.width(), box.height());
  if (!(side > 0)) return;
  // The modulo keeps a phase of exactly 1 on spoke 0.
  const int lead = int(std::floor(phase * kSpokes)) % kSpokes;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.translate(box.center());
  const double outer = side / 2, inner = side * 0.25, width = std::max(1.0, side * 0.1);
  for (int i = 0; i < kSpokes; ++i) {
    // The lead spoke is brightest; the ones behind it fade.
    const int behind = (lead - i + kSpokes) % kSpokes;
    QColor c = color;
    // Alpha falls linearly from full on the lead spoke to a quarter on the spoke 11 steps behind.
    c.setAlphaF(float(color.alphaF() * (1.0 - 0.75 * behind / (kSpokes - 1))));
    QPen pen(c, width, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // Spoke 0 points up. Since y grows downwards, higher indices go clockwise.
    const double angle = 2 * std::numbers::pi * i / kSpokes - std::numbers::pi / 2;
    const QPointF dir(std::cos(angle), std::sin(angle));
    // Both ends are pulled in by half the pen width, so the round caps stay between the inner and
    // outer radii.
    painter.drawLine(dir * (inner + width / 2), dir * (outer - width / 2));
  }
  painter.restore();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const double turns = clock_.uptime() / kPeriodSeconds;
  paint(painter, QRectF(rect()), turns - std::floor(turns), color_);
}

void Spinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  ticker_.start();
}

void Spinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  ticker_.stop();
}

}  // namespace dictello::Kit
