#pragma once
// A thin determinate progress bar: a faint rounded track across the whole widget and a
// brighter fill from its leading edge to a fraction of its width. Each new fraction eases
// the fill there over 0.3 s, read against the injected clock. Fractions are kept within
// [0, 1]; one that is not a number is 0. The owner gives the bar its size.
// The clock and main queue are not owned and must outlive this.
// Thread safety: GUI thread only.

#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/FrameTicker.hpp"

#include <QWidget>

namespace dictello::Kit {

class ProgressBar : public QWidget {
 public:
  static constexpr double kEaseSeconds = 0.3;

  ProgressBar(const platform::Clock& clock, platform::MainQueue& mainQueue, double fraction,
              QWidget* parent = nullptr);

  // Eases the fill to `fraction`; the fraction it is already going to changes nothing.
  void setFraction(double fraction);
  // Where the fill stands now, and where it is going.
  double shownFraction() const { return fill_.value(); }
  double targetFraction() const { return fill_.target(); }

  // The fraction as the bar keeps it, and the fill's width in a track `trackWidth` wide.
  static double clampedFraction(double fraction);
  static double fillWidth(double trackWidth, double fraction);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void frame();

  AnimatedValue fill_;
  FrameTicker ticker_;
};

}  // namespace dictello::Kit
