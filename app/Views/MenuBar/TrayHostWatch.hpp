#pragma once
// What the tray icon learns of the tray host on the X display, through the freedesktop
// system tray protocol: the host's manager window (the owner of the screen's tray
// selection), the foreground colour it announces for icons (_NET_SYSTEM_TRAY_COLORS), a host
// that starts after the application (its MANAGER message on the root window), and a change
// of the colours it announces. Off X11 (the off-screen platform of the tests) there is no
// host to learn of: no colour, and the callbacks never run.
// Thread safety: main thread only; make it after the QGuiApplication.

#include <QAbstractNativeEventFilter>
#include <QColor>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace dictello {

class TrayHostWatch final : public QAbstractNativeEventFilter {
 public:
  // onHostAppeared runs when a tray host has taken the selection, onColoursChanged when the
  // host's announced colours changed; both on the main thread, after Qt has seen the event.
  TrayHostWatch(std::function<void()> onHostAppeared, std::function<void()> onColoursChanged);
  ~TrayHostWatch() override;
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // The colour the running host asks icons to be drawn in; nothing when no host runs or it
  // announces none.
  std::optional<QColor> foreground();

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  struct X11;
  std::function<void()> onHostAppeared_;
  std::function<void()> onColoursChanged_;
  std::unique_ptr<X11> x11_;
  // The callbacks' context: one still queued when the watch goes is dropped.
  QObject context_;
};

}  // namespace dictello
