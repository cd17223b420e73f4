#pragma once
// The menu-bar window as the tray shows it: a frameless popup holding the menu-bar view,
// hung under the tray icon (above it when the icon sits at the bottom of the screen) and
// kept on the screen. Like any popup it closes at a click outside it and on Escape; it
// deletes itself when it closes. Its class name says "StatusBar", so the rule that
// returns the application to accessory mode when its last window closes does not count it.
// Thread safety: main thread only.

#include "app/Views/MenuBar/MenuBarView.hpp"

#include <QRect>
#include <QWidget>

namespace dictello {

class StatusBarPopup : public QWidget {
  Q_OBJECT

 public:
  static constexpr int gap = 4;

  // The view's dismiss action closes this popup.
  StatusBarPopup(AppStateSignals& state, platform::Updater& updater,
                 platform::DesktopServices desktop, MenuBarActions actions);

  MenuBarView* view() const { return view_; }

  // The top-left corner of a popup of size hung at icon within available: centred under
  // the icon, gap below it (or above it when there is no room below), moved inwards to
  // stay within available. An empty icon rectangle puts the popup under the point
  // `pointer` instead.
  static QPoint placement(const QRect& icon, const QSize& size, const QRect& available,
                          const QPoint& pointer);

 private:
  MenuBarView* view_;
};

// The menu-bar view in an ordinary window, for a desktop with no tray to hang the popup
// from: titled "Dictello", its class name says "StatusBar" as well. Dismissing the view
// minimises the window, and so does the window manager's close, so Settings and Quit stay
// within reach; only the application itself closes it.
class StatusBarFallbackWindow : public QWidget {
  Q_OBJECT

 public:
  StatusBarFallbackWindow(AppStateSignals& state, platform::Updater& updater,
                          platform::DesktopServices desktop, MenuBarActions actions);

  MenuBarView* view() const { return view_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  MenuBarView* view_;
};

}  // namespace dictello
