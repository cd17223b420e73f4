#pragma once
// The wave figure (WaveformPath) stroked in white at opacity 0.7, fitted to the frame
// its parent gives it. Each time it comes on screen it shows the whole wave at once
// (animate false), or draws it in over 2.0 s (animate true); looping, it then takes the
// line back over 0.6 s from 2.5 s on and starts the next drawing at 3.5 s, for as long
// as it stays on screen. Hiding or destroying the view ends the loop.
// The clock and the main queue are not owned and must outlive the view.
// Thread safety: main thread only.

#include "app/Views/Onboarding/FigureDrawingView.hpp"

namespace dictello {

class LineDrawingView final : public FigureDrawingView {
 public:
  static constexpr double kDrawSeconds = 2.0;
  static constexpr double kEraseAfterSeconds = 2.5;
  static constexpr double kEraseSeconds = 0.6;
  static constexpr double kRedrawAfterEraseSeconds = 1.0;

  LineDrawingView(platform::Clock& clock, platform::MainQueue& mainQueue, bool animate = true,
                  bool looping = false, QWidget* parent = nullptr);

  bool animate() const { return animate_; }
  bool looping() const { return looping_; }

 protected:
  QPainterPath outline(const QSizeF& frame) const override;
  void appeared() override;

 private:
  void startDrawing();

  const bool animate_;
  const bool looping_;
};

}  // namespace dictello
