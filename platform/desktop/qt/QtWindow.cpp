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

bool QtWindow::isVisible() const { return widget_ && widget_->isVisible(); }

void QtWindow::makeKeyAndOrderFront() {
  if (!widget_) return;
  widget_->setAttribute(Qt::WA_ShowWithoutActivating, false);
  widget_->show();
  widget_->raise();
  widget_->activateWindow();
}

void QtWindow::orderFrontRegardless() {
  if (!widget_) return;
  widget_->setAttribute(Qt::WA_ShowWithoutActivating, true);
  widget_->show();
  widget_->raise();
}

void QtWindow::center() {
  if (!widget_) return;
  QScreen* screen = widget_->screen() ? widget_->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect frame = widget_->frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  widget_->move(frame.topLeft());
}

void QtWindow::close() {
  if (widget_) widget_->close();
}

}  // namespace platform
