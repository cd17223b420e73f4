#pragma once
// The application's place in the system tray: the line icon in the stored style (read
// once, when the icon is built; a changed style shows after a restart), a left click that
// opens the menu-bar window under the icon or closes it, and a context menu with the
// window's commands for trays that only give menus. The icon is drawn in the foreground
// colour the tray host announces, white when it announces none. With no tray on the desktop
// the menu-bar view opens in an ordinary window instead, and one log line says so; a tray
// host that starts later takes the icon, and that window gives way to it. When the tray host
// goes away (a panel that restarts or crashes), the window comes back, until a host returns.
// The state signals and the desktop's services are not owned and must outlive the scene.
// Thread safety: main thread only.

#include "app/Models/MenuBarIconStyle.hpp"
#include "app/ViewSupport/AppStateSignals.hpp"
#include "app/Views/MenuBar/MenuBarView.hpp"
#include "app/Views/MenuBar/StatusBarPopup.hpp"
#include "platform/desktop/DesktopServices.hpp"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>

class QMenu;

namespace dictello {

class TrayHostWatch;

class TrayScene : public QObject {
  Q_OBJECT

 public:
  // actions.dismiss is the scene's own; the other two are the application's.
  TrayScene(AppStateSignals& state, platform::DesktopServices desktop, MenuBarActions actions,
            QObject* parent = nullptr);
  ~TrayScene() override;

  // Shows the icon, or the fallback window when the desktop has no tray. Returns whether
  // a tray took the icon.
  bool show();

  // Opens the menu-bar window under the icon, or closes it when it is open.
  void togglePopup();

  // Brings the menu-bar window forward: the fallback window, out of its minimised state,
  // when there is one, else the window under the icon (opened when it is not open).
  void showMenuBarWindow();

  // What the icon is drawn in: the tray host's foreground colour, else white.
  QColor iconTint() const { return tint_; }

  // The open menu-bar window, the fallback window, or nothing.
  StatusBarPopup* popup() const { return popup_; }
  StatusBarFallbackWindow* fallbackWindow() const { return fallback_; }
  QSystemTrayIcon& trayIcon() { return *trayIcon_; }
  QMenu& contextMenu() { return *contextMenu_; }

  // The style the icon is drawn in for the whole run: the one stored when it was built.
  MenuBarIconStyle drawnStyle() const { return style_; }

  // The stored "menuBarIconStyle", signatureLine when it is absent or names no style.
  static MenuBarIconStyle iconStyle(const platform::UserDefaults& defaults);

 private:
  void activated(QSystemTrayIcon::ActivationReason reason);
  void trayHostAppeared();
  void trayHostGone();
  void showFallbackWindow();
  void updateIcon();

  AppStateSignals& state_;
  platform::DesktopServices desktop_;
  MenuBarActions actions_;
  MenuBarIconStyle style_;
  std::unique_ptr<QSystemTrayIcon> trayIcon_;
  std::unique_ptr<QMenu> contextMenu_;
  QPointer<StatusBarPopup> popup_;
  QPointer<StatusBarFallbackWindow> fallback_;
  QColor tint_;
  std::unique_ptr<TrayHostWatch> hostWatch_;
};

}  // namespace dictello
