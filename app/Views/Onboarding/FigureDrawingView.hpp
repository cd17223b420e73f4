#pragma once
// The common ground of the onboarding's self-drawing line figures: a widget that strokes
// its figure, fitted to its own size, from the figure's start up to the revealed
// fraction `trimEnd`, and moves that fraction with ease-in-out animations timed on the
// injected clock. The steps a figure schedules (a loop's next drawing) form one chain
// per view, called off when the view hides or is destroyed, so no timer outlives it.
// The clock and the main queue are not owned and must outlive the view.
// Thread safety: main thread only, like every widget.

#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/FrameTicker.hpp"
#include "app/Views/Kit/TrimmedStroke.hpp"
#include "platform/desktop/Cancellable.hpp"

#include <QWidget>

#include <functional>

namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

namespace dictello {

class FigureDrawingView : public QWidget {
 public:
  ~FigureDrawingView() override;

  // The revealed fraction of the line at the clock's current time, 0...1.
  double trimEnd() const;
  // Whether a frame ticker runs (only while the fraction is moving).
  bool isTicking() const { return ticker_.isRunning(); }
  // Dims the whole figure, on top of its stroke's own opacity (1, the default, leaves it).
  void setDimming(double opacity);

 protected:
  FigureDrawingView(platform::Clock& clock, platform::MainQueue& mainQueue, double opacity,
                    QWidget* parent);

  // The figure's outline in a frame of the given size.
  virtual QPainterPath outline(const QSizeF& frame) const = 0;
  // Runs each time the view comes on screen.
  virtual void appeared() = 0;

  void setTrimEnd(double value);
  void animateTrimEnd(double target, double durationSeconds);
  // Schedules the chain's next step; replaces any step already armed.
  void scheduleStep(double delaySeconds, std::function<void()> step);

  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void stopChain();

  platform::MainQueue& mainQueue_;
  const double opacity_;
  double dimming_ = 1.0;
  Kit::AnimatedValue trimEnd_;
  Kit::FrameTicker ticker_;
  Kit::TrimmedStroke figure_;
  QSizeF figureSize_;
  platform::CancelToken step_;
};

}  // namespace dictello
