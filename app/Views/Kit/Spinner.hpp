#pragma once
// The small indeterminate progress indicator: twelve spokes round a centre, the brightest
// one stepping round once a second, in one colour (a tint at some opacity). It animates
// only while shown, reading the injected clock, so tests step it on a virtual clock.
// The clock and main queue are not owned and must outlive this.
// Thread safety: GUI thread only.

#include "app/Views/Kit/FrameTicker.hpp"
#include "platform/desktop/Clock.hpp"

#include <QColor>
#include <QWidget>

namespace dictello::Kit {

class Spinner : public QWidget {
 public:
  static constexpr int kSmallSize = 16;
  static constexpr int kSpokes = 12;
  static constexpr double kPeriodSeconds = 1.0;

  Spinner(const platform::Clock& clock, platform::MainQueue& mainQueue, QColor color,
          QWidget* parent = nullptr, int size = kSmallSize);

  void setColor(QColor color);
  QColor color() const { return color_; }
  bool isTicking() const { return ticker_.isRunning(); }
  QSize sizeHint() const override { return QSize(size_, size_); }

  // Paints the spokes in box at a phase in [0, 1) of one turn.
  static void paint(QPainter& painter, const QRectF& box, double phase, const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  const platform::Clock& clock_;
  QColor color_;
  int size_;
  FrameTicker ticker_;
};

}  // namespace dictello::Kit
