#pragma once
// The dictation status as a 6 × 6 dot and its label ("READY", "LISTENING", "PROCESSING",
// or a text put in its place) in the caption font, tracked 0.8, six apart, both in white at the
// status's opacity. A new status shows its label at once and takes dot and label to its opacity
// along the theme's spring, redrawn on the frame ticker while the spring runs. The clock and the
// main queue are not owned and must outlive the view. Thread safety: main thread only.

#include "app/Models/DictationStatus.hpp"
#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/FrameTicker.hpp"

#include <QWidget>

namespace dictello {

class StatusIndicatorView : public QWidget {
  Q_OBJECT

 public:
  static constexpr double dotSize = 6;
  static constexpr double spacing = 6;
  static constexpr double tracking = 0.8;

  StatusIndicatorView(DictationStatus status, const platform::Clock& clock,
                      platform::MainQueue& mainQueue, QWidget* parent = nullptr);

  // Shows status; the same status again changes nothing.
  void setStatus(DictationStatus status);
  DictationStatus status() const { return status_; }
  // While not empty, text is shown in place of the status's label (the menu-bar window
  // says so when the hotkey cannot be watched); the opacity still follows the status.
  void setLabelOverride(const QString& text);
  // The label drawn now.
  QString labelText() const;
  // The opacity of dot and label now (clamped to [0, 1]).
  double opacity() const;
  // Where the dot is drawn, in the view's coordinates.
  QRectF dotRect() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void frame();

  DictationStatus status_;
  QString labelOverride_;
  Kit::AnimatedValue opacity_;
  Kit::FrameTicker ticker_;
};

}  // namespace dictello
