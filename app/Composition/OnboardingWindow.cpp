/*
 * Builds the frameless onboarding window around its content and stands in for the missing title
 * bar. A left press in the top moveStripHeight pixels moves the window, through the window manager
 * when it accepts a system move, and otherwise by following the pointer in mouseMoveEvent until
 * release. A private close control, painted in the top-left corner, closes the window.
 */
#include "app/Composition/OnboardingWindow.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWindow>

namespace dictello {

namespace {

// A round control that closes its window: a faint ring with a cross, brighter under the
// pointer.
class CloseControl : public QWidget {
 public:
  static constexpr int diameter = 12;

  explicit CloseControl(QWidget* parent) : QWidget(parent) {
    setObjectName("onboardingClose");
    setFixedSize(diameter, diameter);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover, true);
    setToolTip("Close");
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // WA_Hover, set in the constructor, makes entering and leaving repaint, so the opacity follows
    // the pointer.
    double opacity = underMouse() ? 0.6 : 0.25;
    QColor line = QColor::fromRgbF(1, 1, 1, opacity);
    painter.setPen(QPen(line, 1.0));
    painter.setBrush(Qt::NoBrush);
    // The ring is inset by half the 1-pixel pen so its stroke stays inside the 12-pixel widget.
    QRectF ring(0.5, 0.5, diameter - 1.0, diameter - 1.0);
    painter.drawEllipse(ring);
    double inset = 3.75;
    painter.drawLine(QPointF(inset, inset), QPointF(diameter - inset, diameter - inset));
    painter.drawLine(QPointF(diameter - inset, inset), QPointF(inset, diameter - inset));
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // The window closes only when the left button is released over the control, so a press dragged
    // off it does nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
      window()->close();
  }
};

}  // namespace

OnboardingWindow::OnboardingWindow(std::unique_ptr<QWidget> content, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), content_(content.release()) {
  setObjectName("onboarding");
  setWindowTitle("Welcome to Dictello");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(content_);
  // Equal minimum and maximum sizes mean the content is fixed, so that size is used; otherwise its
  // size hint is used.
  QSize size = content_->minimumSize() == content_->maximumSize() ? content_->minimumSize()
                                                                  : content_->sizeHint();
  setFixedSize(size);
  auto* close = new CloseControl(this);
  close->move(12, 12);
  close->raise();
}

void OnboardingWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || event->position().y() >= moveStripHeight) {
    QWidget::mousePressEvent(event);
    return;
  }
  // The window manager moves the window when it can; without one we move it ourselves.
  if (windowHandle() && windowHandle()->startSystemMove()) return;
  dragging_ = true;
  // This is the pointer's offset from the frame's top-left, so mouseMoveEvent keeps the same point
  // of the window under the pointer.
  dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void OnboardingWindow::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_)
    move(event->globalPosition().toPoint() - dragOffset_);
  else
    QWidget::mouseMoveEvent(event);
}

void OnboardingWindow::mouseReleaseEvent(QMouseEvent* event) {
  dragging_ = false;
  QWidget::mouseReleaseEvent(event);
}

}  // namespace dictello
