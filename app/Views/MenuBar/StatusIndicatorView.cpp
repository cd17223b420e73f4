/*
 * Draws a dot and a label with one shared opacity. An AnimatedValue springs that opacity toward
 * the current status's target, and a FrameTicker calls frame() to repaint while it moves. Status
 * and override changes call updateGeometry, because the label text sets the size hint that
 * sizeHint() measures.
 */
#include "app/Views/MenuBar/StatusIndicatorView.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Painting.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace dictello {

StatusIndicatorView::StatusIndicatorView(DictationStatus status, const platform::Clock& clock,
                                         platform::MainQueue& mainQueue, QWidget* parent)
    : QWidget(parent),
      status_(status),
      opacity_(clock, mainQueue, statusOpacity(status)),
      ticker_(mainQueue, [this] { frame(); }) {
  setObjectName("statusIndicator");
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusIndicatorView::setStatus(DictationStatus status) {
  // Returning early keeps repeated refreshes from restarting the spring or the ticker.
  if (status == status_) return;
  status_ = status;
  opacity_.animate(statusOpacity(status), Theme::spring);
  // Started on each change; frame() stops it once the spring has settled.
  ticker_.start();
  updateGeometry();
  update();
}

void StatusIndicatorView::setLabelOverride(const QString& text) {
  if (text == labelOverride_) return;
  labelOverride_ = text;
  // A new label changes the measured width, so the layout must ask for the size hint again.
  updateGeometry();
  update();
}

QString StatusIndicatorView::labelText() const {
  return labelOverride_.isEmpty() ? QString::fromStdString(label(status_)) : labelOverride_;
}

double StatusIndicatorView::opacity() const {
  // The clamp keeps a spring that overshoots from giving colours outside 0 to 1.
  return std::clamp(opacity_.value(), 0.0, 1.0);
}

void StatusIndicatorView::frame() {
  // The stop check comes before update(), so the settled value still gets one last paint.
  if (!opacity_.isAnimating()) ticker_.stop();
  update();
}

QRectF StatusIndicatorView::dotRect() const {
  return QRectF(0, (height() - dotSize) / 2.0, dotSize, dotSize);
}

QSize StatusIndicatorView::sizeHint() const {
  QFont font = Theme::captionFont();
  const QString text = labelText();
  // The width is dot + spacing + tracked text (6 + 6 + text), and the height is the larger of the
  // dot and one caption line.
  double width = dotSize + spacing + Kit::trackedTextWidth(text, font, tracking);
  double height = std::max(dotSize, QFontMetricsF(font).height());
  return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

void StatusIndicatorView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  QColor colour = Theme::white(opacity());
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(dotRect());
  // The text fills the width left after the dot and the spacing, centred vertically like the dot.
  QRectF textRect(dotSize + spacing, 0, width() - dotSize - spacing, height());
  Kit::drawTrackedText(painter, textRect, Qt::AlignLeft | Qt::AlignVCenter, labelText(),
                       Theme::captionFont(), tracking, colour);
}

}  // namespace dictello
