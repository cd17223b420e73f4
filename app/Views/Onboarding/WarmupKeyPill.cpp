/*
 * A clickable pill that shows the hotkey text and blends its border and text colours by a
 * spring-animated value, from resting (0) to recording (1). show sets the text and the spring's
 * target. The frame ticker repaints on each frame and stops itself once the spring has settled.
 */
#include "app/Views/Onboarding/WarmupKeyPill.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "app/Views/Onboarding/WarmupFont.hpp"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace dictello {

WarmupKeyPill::WarmupKeyPill(const platform::DesktopServices& desktop, std::function<void()> onTap,
                             QWidget* parent)
    : QWidget(parent),
      recording_(desktop.clock, desktop.mainQueue, 0),
      ticker_(desktop.mainQueue, [this] { frame(); }),
      onTap_(std::move(onTap)) {
  setObjectName(QStringLiteral("hotkeyPill"));
  setCursor(Qt::PointingHandCursor);
}

void WarmupKeyPill::show(const QString& text, bool recording) {
  if (text != text_) {
    text_ = text;
    updateGeometry();
    update();
  }
  // Only a change of target starts a new spring and the ticker, so repeated calls with the same
  // state do not restart the animation.
  const double target = recording ? 1 : 0;
  if (target != recording_.target()) {
    recording_.animate(target, Theme::spring);
    ticker_.start();
  }
}

QSize WarmupKeyPill::sizeHint() const {
  const QFontMetricsF metrics(warmupFont(12, QFont::Medium));
  return QSize(int(std::ceil(metrics.horizontalAdvance(text_) + 24)),
               int(std::ceil(metrics.height() + 12)));
}

void WarmupKeyPill::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && onTap_) onTap_();
}

void WarmupKeyPill::paintEvent(QPaintEvent*) {
  // The clamp keeps the blend between the two looks even if the spring passes its target. At r =
  // 0.5 the border alpha is 0.19 and the text alpha 0.6.
  const double r = std::clamp(recording_.value(), 0.0, 1.0);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect());
  Kit::fillRoundedRect(painter, box, 6, Theme::surface());
  Kit::strokeRoundedRectInside(painter, box, 6, Theme::white(0.08 + (0.3 - 0.08) * r), 0.5);
  painter.setFont(warmupFont(12, QFont::Medium));
  painter.setPen(Theme::white(0.8 + (0.4 - 0.8) * r));
  painter.drawText(box, Qt::AlignCenter, text_);
}

void WarmupKeyPill::frame() {
  update();
  if (!recording_.isAnimating()) ticker_.stop();
}

}  // namespace dictello
