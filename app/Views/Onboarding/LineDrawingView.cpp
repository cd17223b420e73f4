/*
 * Shows the wave whole or animates it in, and when looping chains the erase and redraw steps
 * through scheduleStep, where each step armed replaces the one before it.
 */
#include "app/Views/Onboarding/LineDrawingView.hpp"

#include "app/Views/Onboarding/WaveformPath.hpp"

namespace dictello {

LineDrawingView::LineDrawingView(platform::Clock& clock, platform::MainQueue& mainQueue,
                                 bool animate, bool looping, QWidget* parent)
    : FigureDrawingView(clock, mainQueue, 0.7, parent), animate_(animate), looping_(looping) {
  setObjectName("lineDrawing");
}

QPainterPath LineDrawingView::outline(const QSizeF& frame) const {
  return WaveformPath{}.path(frame);
}

void LineDrawingView::appeared() {
  if (!animate_) {
    setTrimEnd(1);
    return;
  }
  startDrawing();
}

// One loop, timed from its start: drawing runs 0 to 2.0 s, the erase step fires at 2.5 s and lasts
// 0.6 s, and the redraw is armed 1.0 s after that, at 3.5 s.
void LineDrawingView::startDrawing() {
  setTrimEnd(0);
  animateTrimEnd(1, kDrawSeconds);
  if (!looping_) return;
  scheduleStep(kEraseAfterSeconds, [this] {
    animateTrimEnd(0, kEraseSeconds);
    scheduleStep(kRedrawAfterEraseSeconds, [this] { startDrawing(); });
  });
}

}  // namespace dictello
