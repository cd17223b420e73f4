/*
 * Maps each Window operation onto a QWidget call. The two ways of bringing a window forward differ
 * only in whether showing it may activate it.
 */
#include "platform/desktop/qt/QtWindow.hpp"

#include <QGuiApplication>
#include <QScreen>

namespace platform {

std::string QtWindow::identifier() const {
  return widget_ ? widget_->objectName().toStdString() : std::string();
}

std::string QtWindow::title() const {
  return widget_ ? widget_->windowTitle().toStdString() : std::string();
}

std::string QtWindow::className() const {
  return widget_ ? std::string(widget_->metaObject()->className()) : std::string();
}

bool QtWindow::isVisible() const {
  return widget_ && widget_->isVisible();
}

void QtWindow::makeKeyAndOrderFront() {
  if (!widget_) return;
  // Cleared because orderFrontRegardless sets it, and the attribute stays on the widget.
  widget_->setAttribute(Qt::WA_ShowWithoutActivating, false);
  widget_->show();
  widget_->raise();
  widget_->activateWindow();
}

void QtWindow::orderFrontRegardless() {
  if (!widget_) return;
  // Set before show so that showing does not take the focus.
  widget_->setAttribute(Qt::WA_ShowWithoutActivating, true);
  widget_->show();
  widget_->raise();
}

void QtWindow::center() {
  if (!widget_) return;
  // Uses the widget's own screen, else the primary one. With no screen at all, the window stays
  // where it is.
  QScreen* screen = widget_->screen() ? widget_->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // Whole pixels, rounded down: a pixel left over goes to the right and the bottom.
  const QRect frame = widget_->frameGeometry();
  const QRect available = screen->availableGeometry();
  // For example, with 1920 available pixels and an 801-pixel frame, x = 1119 / 2 = 559, which
  // leaves 560 pixels on the right.
  widget_->move(available.x() + (available.width() - frame.width()) / 2,
                available.y() + (available.height() - frame.height()) / 2);
}

void QtWindow::close() {
  // The widget's close event may refuse this.
  if (widget_) widget_->close();
}

}  // namespace platform
