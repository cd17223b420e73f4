/*
 * Hosts MenuBarView in one of two top-level windows: a frameless popup that deletes itself on
 * close, or an ordinary window that minimises instead of closing. Both build the view through
 * holdView, and they differ only in what the view's dismiss action does to the host. placement()
 * is a pure function of the icon rectangle, popup size, available area and pointer, so it can be
 * worked out without a window.
 */
#include "app/Views/MenuBar/StatusBarPopup.hpp"

#include "platform/desktop/qt/QtOwnWindows.hpp"

#include <QCloseEvent>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>

namespace dictello {

namespace {

MenuBarView* holdView(QWidget& window, AppStateSignals& state, platform::Updater& updater,
                      platform::DesktopServices desktop, MenuBarActions actions,
                      std::function<void(QWidget&)> dismiss) {
  // A QPointer turns a dismiss after the host is deleted into a no-op, for example once the popup
  // has deleted itself on close.
  QPointer<QWidget> self(&window);
  actions.dismiss = [self, dismiss = std::move(dismiss)] {
    if (self) dismiss(*self);
  };
  auto* view = new MenuBarView(state, updater, desktop, std::move(actions), &window);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  // SetFixedSize makes the window follow the view's size hint, so it grows or shrinks when the
  // advice row shows or hides.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(view);
  return view;
}

}  // namespace

StatusBarPopup::StatusBarPopup(AppStateSignals& state, platform::Updater& updater,
                               platform::DesktopServices desktop, MenuBarActions actions)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint) {
  setObjectName("menuBarWindow");
  setWindowTitle("Dictello");
  // Every close, whether from dismiss, Escape or a click outside, deletes the popup and the view
  // with it.
  setAttribute(Qt::WA_DeleteOnClose, true);
  platform::QtOwnWindows::mark(*this);
  view_ = holdView(*this, state, updater, desktop, std::move(actions),
                   [](QWidget& window) { window.close(); });
}

QPoint StatusBarPopup::placement(const QRect& icon, const QSize& size, const QRect& available,
                                 const QPoint& pointer) {
  // An empty icon rectangle becomes a 1 × 1 rectangle at the pointer.
  QRect anchor = icon.isEmpty() ? QRect(pointer, QSize(1, 1)) : icon;
  // Twice the centre, so an odd width rounds the same way everywhere.
  int x = (2 * anchor.x() + anchor.width() - size.width()) / 2;
  int y = anchor.y() + anchor.height() + gap;
  // The popup moves above only when the space below is short and the space above fits it;
  // otherwise it stays below and the clamp pulls it up.
  if (y + size.height() > available.y() + available.height() &&
      anchor.y() - gap - size.height() >= available.y()) {
    y = anchor.y() - gap - size.height();
  }
  // When the popup is wider than available, max wins and the left edge sits at available.x.
  x = std::max(available.x(), std::min(x, available.x() + available.width() - size.width()));
  y = std::max(available.y(), std::min(y, available.y() + available.height() - size.height()));
  return QPoint(x, y);
}

StatusBarFallbackWindow::StatusBarFallbackWindow(AppStateSignals& state, platform::Updater& updater,
                                                 platform::DesktopServices desktop,
                                                 MenuBarActions actions)
    : QWidget(nullptr, Qt::Window) {
  setObjectName("menuBarWindow");
  setWindowTitle("Dictello");
  platform::QtOwnWindows::mark(*this);
  view_ = holdView(*this, state, updater, desktop, std::move(actions),
                   [](QWidget& window) { window.showMinimized(); });
}

void StatusBarFallbackWindow::closeEvent(QCloseEvent* event) {
  // A close from the window manager would leave nothing on the screen to reach the
  // application by.
  if (event->spontaneous()) {
    // Only spontaneous closes, which come from the window system, are turned into a minimise; the
    // application's own close() goes through.
    event->ignore();
    showMinimized();
    return;
  }
  QWidget::closeEvent(event);
}

}  // namespace dictello
