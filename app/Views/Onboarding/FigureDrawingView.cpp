#include "app/Views/Onboarding/FigureDrawingView.hpp"

#include "platform/desktop/Clock.hpp"
#include "platform/desktop/MainQueue.hpp"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace dictello {
namespace {

constexpr double kFrameIntervalSeconds = 1.0 / 60;
constexpr double kLineWidth = 1.5;

// The standard ease-in-out curve, cubic Bézier (0.42, 0) (0.58, 1): the eased progress
// at time progress x.
double easeInOut(double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  constexpr double x1 = 0.42, x2 = 0.58;
  auto bezier = [](double t, double p1, double p2) {
    const double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
  };
  double lo = 0, hi = 1, t = x;
  for (int i = 0; i < 60; ++i) {  // x(t) rises monotonically: bisection converges
    t = (lo + hi) / 2;
    if (bezier(t, x1, x2) < x) {
      lo = t;
    } else {
      hi = t;
    }
  }
  return bezier(t, 0, 1);
}

}  // namespace

FigureDrawingView::FigureDrawingView(platform::Clock& clock, platform::MainQueue& mainQueue,
                                     double opacity, QWidget* parent)
    : QWidget(parent), clock_(clock), mainQueue_(mainQueue), opacity_(opacity) {
  setAttribute(Qt::WA_TranslucentBackground);
}

FigureDrawingView::~FigureDrawingView() {
  stopChain();
  stopTicker();
}

double FigureDrawingView::trimEnd() const {
  const Change& c = change_;
  if (c.durationSeconds <= 0) return c.to;
  const double progress = (clock_.uptime() - c.startUptime) / c.durationSeconds;
  return c.from + (c.to - c.from) * easeInOut(progress);
}

void FigureDrawingView::setTrimEnd(double value) {
  change_ = Change{value, value, clock_.uptime(), 0};
  stopTicker();
  update();
}

void FigureDrawingView::animateTrimEnd(double target, double durationSeconds) {
  change_ = Change{trimEnd(), target, clock_.uptime(), durationSeconds};
  startTicker();
}

void FigureDrawingView::scheduleStep(double delaySeconds, std::function<void()> step) {
  if (step_) step_->cancel();
  // The token is cancelled before this view goes away, so the step never sees a dead view.
  step_ = mainQueue_.asyncAfter(delaySeconds, std::move(step));
}

void FigureDrawingView::stopChain() {
  if (step_) step_->cancel();
  step_.reset();
}

void FigureDrawingView::startTicker() {
  if (ticker_) return;
  ticker_ = mainQueue_.every(kFrameIntervalSeconds, [this] { tick(); });
}

void FigureDrawingView::stopTicker() {
  if (ticker_) ticker_->cancel();
  ticker_.reset();
}

void FigureDrawingView::tick() {
  update();
  if (clock_.uptime() >= change_.startUptime + change_.durationSeconds) stopTicker();
}

void FigureDrawingView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  stopChain();
  appeared();
}

void FigureDrawingView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stopChain();
  stopTicker();
}

void FigureDrawingView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  figureSize_ = {};
}

void FigureDrawingView::paintEvent(QPaintEvent*) {
  const QSizeF frame = size();
  if (frame != figureSize_) {
    figure_ = TrimmedFigure(outline(frame));
    figureSize_ = frame;
  }
  const auto lines = figure_.trimmed(trimEnd());
  if (lines.empty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity_)), kLineWidth);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  for (const QPolygonF& line : lines) painter.drawPolyline(line);
}

}  // namespace dictello
