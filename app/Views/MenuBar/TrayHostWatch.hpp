#pragma once
// What the tray icon learns of the tray host on the X display, through the freedesktop
// system tray protocol: the host's manager window (the owner of the screen's tray
// selection), the foreground colour it announces for icons (_NET_SYSTEM_TRAY_COLORS), a host
// that starts after the application (its MANAGER message on the root window), a host that
// goes away (its manager window destroyed, with no other host holding the selection), and a
// change of the colours it announces. Off X11 (the off-screen platform of the tests) there is
// no host to learn of: no colour, and the callbacks never run.
// The watch talks to the display over a connection of its own. X keeps one event mask per
// client and window, and Qt's tray code sets its own on the same manager window: on Qt's
// connection, whichever of the two came last would take the other's events away.
// Thread safety: main thread only; make it after the QGuiApplication.

#include <QColor>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace dictello {

class TrayHostWatch final {
 public:
  struct Callbacks {
    std::function<void()> hostAppeared;    // a tray host has taken the selection
    std::function<void()> hostGone;        // the host went and none holds the selection
    std::function<void()> coloursChanged;  // the host's announced colours changed
  };

  // Each callback runs on the main thread, from the event loop, never within a call of this.
  explicit TrayHostWatch(Callbacks callbacks);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // The colour the running host asks icons to be drawn in; nothing when no host runs or it
  // announces none.
  std::optional<QColor> foreground();

 private:
  struct X11;
  void readEvents();

  Callbacks callbacks_;
  std::unique_ptr<X11> x11_;
  // The callbacks' context: one still queued when the watch goes is dropped.
  QObject context_;
};

}  // namespace dictello
