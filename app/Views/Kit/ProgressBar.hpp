#pragma once
// A thin determinate progress bar: a faint rounded track across the whole widget and a
// brighter fill from its leading edge to a fraction of its width. Each new fraction is
// reached 0.3 s after it is given: every change adds its own ease-in-out of that length
// on top of the ones still running (read against the injected clock), so fractions that
// come faster than that keep the fill close behind them instead of restarting its ease
// each time. Fractions are kept within [0, 1]; one that is not a number is 0. The owner
// gives the bar its size.
// The clock and main queue are not owned and must outlive this.
// Thread safety: GUI thread only.

#include "app/Views/Kit/FrameTicker.hpp"

#include <QWidget>

#include <vector>

namespace platform {
class Clock;
}

namespace dictello::Kit {

class ProgressBar : public QWidget {
 public:
  static constexpr double kEaseSeconds = 0.3;

  ProgressBar(const platform::Clock& clock, platform::MainQueue& mainQueue, double fraction,
              QWidget* parent = nullptr);

  // Eases the fill to `fraction`; the fraction it is already going to changes nothing.
  void setFraction(double fraction);
  // Where the fill stands now, and where it is going.
  double shownFraction() const;
  double targetFraction() const { return target_; }

  // The fraction as the bar keeps it, and the fill's width in a track `trackWidth` wide.
  static double clampedFraction(double fraction);
  static double fillWidth(double trackWidth, double fraction);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // A change still easing in: the part of the fill it adds, from when it was given.
  struct Change {
    double start = 0;
    double delta = 0;
  };

  void frame();
  // Folds the changes that have finished easing into settled_.
  void settle();

  const platform::Clock& clock_;
  double settled_ = 0;
  double target_ = 0;
  std::vector<Change> changes_;
  FrameTicker ticker_;
};

}  // namespace dictello::Kit
