#include "app/Views/Kit/ProgressBar.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Painting.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace dictello::Kit {

ProgressBar::ProgressBar(const platform::Clock& clock, platform::MainQueue& mainQueue,
                         double fraction, QWidget* parent)
    : QWidget(parent),
      fill_(clock, mainQueue, clampedFraction(fraction)),
      ticker_(mainQueue, [this] { frame(); }) {
  setObjectName(QStringLiteral("progressBar"));
}

void ProgressBar::setFraction(double fraction) {
  const double target = clampedFraction(fraction);
  if (target == fill_.target()) return;
  fill_.animate(target, kEaseSeconds, CubicBezier::easeInOut());
  ticker_.start();
  update();
}

double ProgressBar::clampedFraction(double fraction) {
  if (std::isnan(fraction)) return 0;
  return std::clamp(fraction, 0.0, 1.0);
}

double ProgressBar::fillWidth(double trackWidth, double fraction) {
  return std::max(0.0, trackWidth * clampedFraction(fraction));
}

void ProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track(rect());
  fillRoundedRect(painter, track, 2, Theme::white(0.08));
  const double width = fillWidth(track.width(), fill_.value());
  if (width > 0)
    fillRoundedRect(painter, QRectF(0, 0, width, track.height()), 2, Theme::white(0.4));
}

void ProgressBar::frame() {
  update();
  if (!fill_.isAnimating()) ticker_.stop();
}

}  // namespace dictello::Kit
