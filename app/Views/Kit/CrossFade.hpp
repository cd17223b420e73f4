#pragma once
// A container that shows one widget at a time and animates a change from one to the
// next: the new widget fades in over the container while a picture of the old one fades
// out. The old widget itself goes at once (hidden, then deleted at the event loop's next
// turn), so whatever state it held is gone, as for a view that leaves the screen.
// SlideTransition adds a move to the fade. The shown widget fills the container.
// While a change runs, the container paints both pages itself, each at its own opacity,
// and keeps the live new page out of sight in a collapsed holder: no graphics effect is
// involved, so containers nest (a fading page inside a sliding one) and paint cleanly.
// The new page takes clicks meanwhile: the container hands the mouse on to the widget
// drawn under it.
// The clock and main queue are not owned and must outlive this.
// Thread safety: GUI thread only.

#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/FrameTicker.hpp"

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace dictello::Kit {

class CrossFade : public QWidget {
 public:
  CrossFade(const platform::Clock& clock, platform::MainQueue& mainQueue,
            QWidget* parent = nullptr);
  ~CrossFade() override;

  // Shows widget (taking ownership) in place of the current one; with no animation the
  // swap is immediate. A null widget leaves the container empty.
  void setWidget(QWidget* widget, std::optional<Animation> animation = std::nullopt);
  QWidget* widget() const { return current_; }
  bool isTransitioning() const { return changing_; }
  // How far the running change has got: 0 at its start, 1 when done.
  double progress() const;
  bool isTicking() const { return ticker_.isRunning(); }

 protected:
  // Where the incoming widget and the outgoing picture stand at a progress (0 to 1).
  virtual QPointF incomingOffset(double progress) const;
  virtual QPointF outgoingOffset(double progress) const;

  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void frame();
  void endTransition();
  // Hands a mouse event that reached the container on to the shown widget's part under
  // it (or the one that took the press), as if it had gone there.
  void handOn(QMouseEvent* event);

  // Holds the shown widget: the container's size, or empty (so nothing of it reaches
  // the screen on its own) while a change runs.
  QWidget* holder_;
  QPointer<QWidget> current_;
  bool changing_ = false;
  bool handingOn_ = false;
  QPointer<QWidget> pressed_;
  std::optional<QPixmap> ghost_;
  AnimatedValue progress_;
  FrameTicker ticker_;
};

// The step change of a paged flow: the new widget moves in from the trailing edge while
// fading in, the old one moves out towards the leading edge while fading out.
class SlideTransition : public CrossFade {
 public:
  using CrossFade::CrossFade;

 protected:
  QPointF incomingOffset(double progress) const override;
  QPointF outgoingOffset(double progress) const override;
};

}  // namespace dictello::Kit
