#pragma once
// The window of onboarding: titled "Welcome to Dictello", identifier "onboarding", with no
// title bar of the desktop's (frameless) and the fixed size of its content. In place of
// the title bar it has a strip along its top edge that moves the window when dragged, and
// a small close control in its top-left corner.
// Owns its content. Thread safety: main thread only.

#include <QWidget>

#include <memory>

namespace dictello {

class OnboardingWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int moveStripHeight = 28;

  // content is shown at its fixed (or else its preferred) size.
  explicit OnboardingWindow(std::unique_ptr<QWidget> content, QWidget* parent = nullptr);

  QWidget* content() const { return content_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QWidget* content_;
  bool dragging_ = false;
  QPoint dragOffset_;
};

}  // namespace dictello
