#pragma once
// Cross-fades a widget through a change of what it shows, in place: begin() takes a
// picture of the widget as it stands, the caller then changes the widget, and the widget
// fades in while the picture fades out where the widget stood. The widget stays the
// same object throughout (its children keep their state). Nothing animates while the
// widget is not on screen. The widget must have a parent (the picture is shown over it
// as the parent's child); the clock and main queue are not owned and must outlive this.
// Thread safety: GUI thread only.

#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/FrameTicker.hpp"

#include <QPointer>
#include <QWidget>

class QGraphicsOpacityEffect;

namespace dictello::Kit {

class ContentFade {
 public:
  ContentFade(QWidget& target, const platform::Clock& clock, platform::MainQueue& mainQueue);
  ~ContentFade();
  ContentFade(const ContentFade&) = delete;
  ContentFade& operator=(const ContentFade&) = delete;

  // Call right before changing the widget. A fade still running ends at once first.
  void begin(const Animation& animation);

  bool isFading() const { return picture_ != nullptr; }
  // The widget's opacity now: from 0 at begin() to 1; 1 when no fade runs. The picture
  // stands at 1 minus this.
  double progress() const;

 private:
  class Picture;

  void frame();
  void end();

  QPointer<QWidget> target_;
  QPointer<QWidget> picture_;  // a Picture
  QPointer<QGraphicsOpacityEffect> effect_;
  AnimatedValue progress_;
  FrameTicker ticker_;
};

}  // namespace dictello::Kit
