#pragma once
// The padlock figure (LockPath) stroked in white at opacity 0.6, fitted to its frame;
// each time it comes on screen it draws itself in over 1.5 s: body, shackle, keyhole,
// slot. The clock and the main queue are not owned and must outlive the view.
// Thread safety: main thread only.

#include "app/Views/Onboarding/FigureDrawingView.hpp"

namespace dictello {

class LockDrawingView final : public FigureDrawingView {
 public:
  static constexpr double kDrawSeconds = 1.5;

  LockDrawingView(platform::Clock& clock, platform::MainQueue& mainQueue,
                  QWidget* parent = nullptr);

 protected:
  QPainterPath outline(const QSizeF& frame) const override;
  void appeared() override;
};

}  // namespace dictello
