/*
 * Keeps the revealed fraction in an animated value and repaints through a frame ticker that stops
 * itself once the animation ends. showEvent clears any pending step and hands over to the
 * subclass's appeared, and hideEvent stops the chain, the animation and the ticker. paintEvent
 * rebuilds the trimmed stroke only when the widget's size differs from the one it was built for.
 */
#include "app/Views/Onboarding/FigureDrawingView.hpp"

#include "platform/desktop/MainQueue.hpp"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace dictello {
namespace {

constexpr double kFrameIntervalSeconds = 1.0 / 60;
constexpr double kLineWidth = 1.5;

}  // namespace

FigureDrawingView::FigureDrawingView(platform::Clock& clock, platform::MainQueue& mainQueue,
                                     double opacity, QWidget* parent)
    : QWidget(parent),
      mainQueue_(mainQueue),
      opacity_(opacity),
      trimEnd_(clock, mainQueue, 0.0),
      ticker_(
          mainQueue,
          [this] {
            update();
            // The ticker stops only after the frame that paints the final value, so that value is
            // still drawn.
            if (!trimEnd_.isAnimating()) ticker_.stop();
          },
          kFrameIntervalSeconds) {
  setAttribute(Qt::WA_TranslucentBackground);
}

FigureDrawingView::~FigureDrawingView() {
  stopChain();
}

double FigureDrawingView::trimEnd() const {
  return trimEnd_.value();
}

void FigureDrawingView::setDimming(double opacity) {
  // NaN or infinity reads as full opacity; for example 1.4 becomes 1 and -0.2 becomes 0.
  dimming_ = std::isfinite(opacity) ? std::clamp(opacity, 0.0, 1.0) : 1.0;
  update();
}

void FigureDrawingView::setTrimEnd(double value) {
  trimEnd_.set(value);
  // A jump needs no frames: the ticker stops and a single repaint shows the new value.
  ticker_.stop();
  update();
}

void FigureDrawingView::animateTrimEnd(double target, double durationSeconds) {
  trimEnd_.animate(target, durationSeconds, Kit::CubicBezier::easeInOut());
  ticker_.start();
}

void FigureDrawingView::scheduleStep(double delaySeconds, std::function<void()> step) {
  // Only one step is armed at a time; a new one cancels the previous one.
  if (step_) step_->cancel();
  // The token is cancelled before this view goes away, so the step never sees a dead view.
  step_ = mainQueue_.asyncAfter(delaySeconds, std::move(step));
}

void FigureDrawingView::stopChain() {
  if (step_) step_->cancel();
  step_.reset();
}

void FigureDrawingView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Clears a step left from an earlier showing before appeared starts a new chain.
  stopChain();
  appeared();
}

void FigureDrawingView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stopChain();
  // With the fraction no longer moving, no ticker runs while the view is hidden.
  trimEnd_.cancel();
  ticker_.stop();
}

void FigureDrawingView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The default QSizeF is invalid and never equals a widget's size, so the next paint rebuilds the
  // figure.
  figureSize_ = {};
}

void FigureDrawingView::paintEvent(QPaintEvent*) {
  const QSizeF frame = size();
  if (frame != figureSize_) {
    figure_ = Kit::TrimmedStroke(outline(frame));
    figureSize_ = frame;
  }
  const QPainterPath revealed = figure_.path(0, trimEnd());
  // Nothing revealed, as at trimEnd 0, paints nothing.
  if (revealed.isEmpty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(dimming_);
  // The stroke's own opacity sits in the pen colour, and dimming multiplies it through the
  // painter; for example 0.7 with dimming 0.5 draws at 0.35.
  QPen pen(QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity_)), kLineWidth);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.strokePath(revealed, pen);
}

}  // namespace dictello
