/*
 * Tracks the application's own windows through a dynamic property set by mark, which also covers
 * their child widgets. A menu of its own counts as open while Qt reports a marked popup as active,
 * or for hostReportHold seconds after a marked menu is shown. Times come from the Clock given to
 * useClock, or from the steady clock when none is given.
 */
#include "platform/desktop/qt/QtOwnWindows.hpp"

#include "platform/desktop/Clock.hpp"

#include <QApplication>
#include <QMenu>
#include <QWidget>

#include <chrono>
#include <map>

namespace platform {
namespace {

constexpr const char* kOwnProperty = "platformOwnWindow";

const Clock* reportClock = nullptr;
// When each marked menu was reported opening and not closed since.
std::map<const QMenu*, double> reportedOpen;

double now() {
  if (reportClock) return reportClock->uptime();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Walks up the parent chain, so a child of a marked window also counts; null gives false.
bool isMarked(const QWidget* widget) {
  for (; widget; widget = widget->parentWidget()) {
    if (widget->property(kOwnProperty).toBool()) return true;
  }
  return false;
}

}  // namespace

void QtOwnWindows::mark(QWidget& window) {
  window.setProperty(kOwnProperty, true);
  auto* menu = qobject_cast<QMenu*>(&window);
  if (!menu) return;
  // Showing records the time; hiding or destruction removes the menu, so reportedOpen holds only
  // menus that are still shown.
  QObject::connect(menu, &QMenu::aboutToShow, menu, [menu] { reportedOpen[menu] = now(); });
  QObject::connect(menu, &QMenu::aboutToHide, menu, [menu] { reportedOpen.erase(menu); });
  QObject::connect(menu, &QObject::destroyed, [menu] { reportedOpen.erase(menu); });
}

bool QtOwnWindows::isOwnWindow(std::uint64_t nativeWindow) {
  if (nativeWindow == 0) return false;
  // An id that belongs to no widget gives null, and so false.
  return isMarked(QWidget::find(static_cast<WId>(nativeWindow)));
}

bool QtOwnWindows::menuOpen() {
  if (isMarked(QApplication::activePopupWidget())) return true;
  const double at = now();
  for (const auto& [menu, since] : reportedOpen) {
    // A menu that was reported shown counts as open only while less than hostReportHold seconds
    // have passed since it opened.
    if (at - since < hostReportHold) return true;
  }
  return false;
}

void QtOwnWindows::useClock(const Clock* clock) {
  reportClock = clock;
}

}  // namespace platform
