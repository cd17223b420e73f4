/*
 * Animates the padlock in over 1.5 s from wherever trimEnd stands each time it appears; unlike the
 * wave, it does not reset the fraction to 0 first.
 */
#include "app/Views/Onboarding/LockDrawingView.hpp"

#include "app/Views/Onboarding/LockPath.hpp"

namespace dictello {

LockDrawingView::LockDrawingView(platform::Clock& clock, platform::MainQueue& mainQueue,
                                 QWidget* parent)
    : FigureDrawingView(clock, mainQueue, 0.6, parent) {
  setObjectName("lockDrawing");
}

QPainterPath LockDrawingView::outline(const QSizeF& frame) const {
  return LockPath{}.path(frame);
}

void LockDrawingView::appeared() {
  animateTrimEnd(1, kDrawSeconds);
}

}  // namespace dictello
