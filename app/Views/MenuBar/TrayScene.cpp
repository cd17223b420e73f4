/*
 * Builds the tray icon, its context menu and the host watch, then keeps the icon and the fallback
 * window in step with the tray host. The watch's three callbacks lead to trayHostAppeared,
 * trayHostGone and updateIcon. show() and trayHostGone open the fallback window, and
 * trayHostAppeared retires it. The popup and the fallback are held through QPointer, so a window
 * deleted elsewhere reads as null here and the next request builds a new one.
 */
#include "app/Views/MenuBar/TrayScene.hpp"

#include "app/Extensions/Logger.hpp"
#include "app/Theme/Theme.hpp"
#include "app/Views/MenuBar/MenuBarIcon.hpp"
#include "app/Views/MenuBar/StatusBarPopup.hpp"
#include "app/Views/MenuBar/TrayHostWatch.hpp"
#include "platform/desktop/qt/QtOwnWindows.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

namespace dictello {

TrayScene::TrayScene(AppStateSignals& state, platform::DesktopServices desktop,
                     MenuBarActions actions, QObject* parent)
    : QObject(parent),
      state_(state),
      desktop_(desktop),
      actions_(std::move(actions)),
      style_(iconStyle(desktop.userDefaults)) {
  trayIcon_ = std::make_unique<QSystemTrayIcon>();
  trayIcon_->setObjectName("trayIcon");
  // hostWatch_ is declared last among the members, so it is destroyed first, and its callbacks,
  // which capture this, cannot outlive the members they touch.
  hostWatch_ = std::make_unique<TrayHostWatch>(TrayHostWatch::Callbacks{
      [this] { trayHostAppeared(); }, [this] { trayHostGone(); }, [this] { updateIcon(); }});
  // hostWatch_ must already exist here, because updateIcon asks it for the host's colour.
  updateIcon();
  trayIcon_->setToolTip("Dictello");
  connect(trayIcon_.get(), &QSystemTrayIcon::activated, this, &TrayScene::activated);

  // The same commands, labelled as the window labels them.
  contextMenu_ = std::make_unique<QMenu>();
  contextMenu_->setObjectName("trayMenu");
  platform::QtOwnWindows::mark(*contextMenu_);
  contextMenu_->addAction("Settings", this, [this] {
    MenuBarView::openSettingsWindow(actions_.openSettings, desktop_);
  });
  contextMenu_->addAction("Check for Updates", this,
                          [this] { desktop_.updater.checkForUpdates(); });
  contextMenu_->addSeparator();
  contextMenu_->addAction("Quit", this, [this] {
    // An empty terminate action leaves Quit doing nothing.
    if (actions_.terminate) actions_.terminate();
  });
  trayIcon_->setContextMenu(contextMenu_.get());
}

// Both windows are created with new and given no parent here, so the scene deletes them itself;
// deleting through a QPointer that is already null is a no-op.
TrayScene::~TrayScene() {
  delete popup_.data();
  delete fallback_.data();
}

MenuBarIconStyle TrayScene::iconStyle(const platform::UserDefaults& defaults) {
  return MenuBarIconStyles::stored(defaults);
}

void TrayScene::updateIcon() {
  // White is used when no host runs, when the host announces no colour, and off X11.
  tint_ = hostWatch_->foreground().value_or(Theme::white(1.0));
  // A new tray host or colour redraws the icon, in the style of the run still.
  trayIcon_->setIcon(MenuBarIcon::trayIcon(style_, tint_));
}

void TrayScene::trayHostAppeared() {
  // While Qt still reports no tray, nothing changes and any fallback window stays open.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  updateIcon();
  if (!fallback_) return;
  Logger::log("[Dictello] A system tray appeared \u2014 the menu-bar window opens from its icon");
  // deleteLater leaves the deletion to the event loop, while clearing fallback_ at once makes
  // later calls take the tray path straight away.
  fallback_->deleteLater();
  fallback_ = nullptr;
}

void TrayScene::trayHostGone() {
  // A second loss while the fallback is open is ignored, so the log line and the window come once
  // per loss.
  if (fallback_) return;
  Logger::log("[Dictello] The system tray went away \u2014 the menu-bar window opens as a window");
  // The window hung from the icon, which is gone with the tray.
  if (popup_) popup_->close();
  showFallbackWindow();
}

void TrayScene::showFallbackWindow() {
  if (!fallback_)
    fallback_ = new StatusBarFallbackWindow(state_, desktop_.updater, desktop_, actions_);
  fallback_->show();
}

void TrayScene::showMenuBarWindow() {
  if (fallback_) {
    // Clears only the minimised bit, so a maximised or full-screen state survives.
    fallback_->setWindowState(fallback_->windowState() & ~Qt::WindowMinimized);
    fallback_->show();
    fallback_->raise();
    fallback_->activateWindow();
    return;
  }
  // With nothing open, togglePopup can only open, because popup_ is null.
  if (!popup_) {
    togglePopup();
    return;
  }
  popup_->raise();
  popup_->activateWindow();
}

bool TrayScene::show() {
  trayIcon_->show();
  if (QSystemTrayIcon::isSystemTrayAvailable()) return true;
  Logger::log("[Dictello] No system tray \u2014 the menu-bar window opens as a window");
  showFallbackWindow();
  return false;
}

void TrayScene::activated(QSystemTrayIcon::ActivationReason reason) {
  // A click that closed the window went to the window, yet it still counts towards a
  // double click: a click soon after it arrives as DoubleClick, and must open the window
  // as any click does.
  if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) togglePopup();
}

void TrayScene::togglePopup() {
  if (popup_) {
    popup_->close();
    return;
  }
  popup_ = new StatusBarPopup(state_, desktop_.updater, desktop_, actions_);
  // The size must be final before placement, since placement reads popup_->size().
  popup_->adjustSize();
  QRect icon = trayIcon_->geometry();
  QPoint pointer = QCursor::pos();
  // An empty icon rectangle (the platform gives no geometry) picks the screen under the pointer
  // instead, and with no screen found at all the area is just the popup's own size at the origin.
  QScreen* screen = QGuiApplication::screenAt(icon.isEmpty() ? pointer : icon.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), popup_->size());
  popup_->move(StatusBarPopup::placement(icon, popup_->size(), available, pointer));
  popup_->show();
  popup_->activateWindow();
}

}  // namespace dictello
