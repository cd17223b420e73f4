#include "app/Views/Kit/ProgressBar.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Easing.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "platform/desktop/Clock.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace dictello::Kit {

ProgressBar::ProgressBar(const platform::Clock& clock, platform::MainQueue& mainQueue,
                         double fraction, QWidget* parent)
    : QWidget(parent),
      clock_(clock),
      settled_(clampedFraction(fraction)),
      target_(settled_),
      ticker_(mainQueue, [this] { frame(); }) {
  setObjectName(QStringLiteral("progressBar"));
}

void ProgressBar::setFraction(double fraction) {
  const double target = clampedFraction(fraction);
  if (target == target_) return;
  settle();
  changes_.push_back({clock_.uptime(), target - target_});
  target_ = target;
  ticker_.start();
  update();
}

double ProgressBar::shownFraction() const {
  const double now = clock_.uptime();
  // The last change given is the last to finish; after it the fill stands at the target.
  if (changes_.empty() || now - changes_.back().start >= kEaseSeconds) return target_;
  double shown = settled_;
  for (const Change& change : changes_) {
    shown += change.delta * CubicBezier::easeInOut().valueAt((now - change.start) / kEaseSeconds);
  }
  // The sum of the eased parts may stray past the bounds by a rounding error.
  return std::clamp(shown, 0.0, 1.0);
}

void ProgressBar::settle() {
  const double now = clock_.uptime();
  std::erase_if(changes_, [&](const Change& change) {
    if (now - change.start < kEaseSeconds) return false;
    settled_ += change.delta;
    return true;
  });
  // Once nothing eases, the fill stands exactly at the last fraction given.
  if (changes_.empty()) settled_ = target_;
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
  const double width = fillWidth(track.width(), shownFraction());
  if (width > 0)
    fillRoundedRect(painter, QRectF(0, 0, width, track.height()), 2, Theme::white(0.4));
}

void ProgressBar::frame() {
  update();
  settle();
  if (changes_.empty()) ticker_.stop();
}

}  // namespace dictello::Kit
