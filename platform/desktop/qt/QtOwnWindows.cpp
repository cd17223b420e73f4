#include "platform/desktop/qt/QtOwnWindows.hpp"

#include <QApplication>
#include <QWidget>

namespace platform {
namespace {

constexpr const char* kOwnProperty = "platformOwnWindow";

bool isMarked(const QWidget* widget) {
  for (; widget; widget = widget->parentWidget()) {
    if (widget->property(kOwnProperty).toBool()) return true;
  }
  return false;
}

}  // namespace

void QtOwnWindows::mark(QWidget& window) {
  window.setProperty(kOwnProperty, true);
}

bool QtOwnWindows::isOwnWindow(std::uint64_t nativeWindow) {
  if (nativeWindow == 0) return false;
  return isMarked(QWidget::find(static_cast<WId>(nativeWindow)));
}

bool QtOwnWindows::menuOpen() {
  return isMarked(QApplication::activePopupWidget());
}

}  // namespace platform
