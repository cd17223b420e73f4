#pragma once
// Recording a new hold-to-talk key inside the application's own windows, for the
// warm-up's try-it panel and the Hotkey pane. While capture runs, an application-wide
// event filter reads each key event's native scan code (the X11 key code), maps it to the
// application's key codes and keeps the modifier state itself (Right Alt is AltGr on many
// layouts and then carries no Alt modifier in Qt's terms), so it sees the flags-changed
// events the hotkey service will see.
//
// Only a key the hotkey service can recognise is stored: the press (or the release while
// another stays held) of one of the eight modifier keys, with a modifier flag set after
// the change. Caps Lock, fn and other keys never are. Escape ends capture with nothing
// stored; any other key press is swallowed (no letter reaches a text field) and capture
// goes on. The stored key is written under "hotkeyKeyCode" as a plain integer.
//
// Capture ends when a key is stored, on Escape, on stop(), and when its owner widget is
// hidden or destroyed. The user defaults are not owned and must outlive the capture.
// Thread safety: main thread only.

#include "platform/desktop/ModifierState.hpp"

#include <QObject>

#include <cstdint>
#include <functional>

class QKeyEvent;
class QWidget;

namespace platform {
class UserDefaults;
}

namespace dictello {

// One key event as capture judges it.
struct CaptureEvent {
  enum class Kind { flagsChanged, keyDown };
  Kind kind = Kind::keyDown;
  // The application's key code (MacKeyCode.hpp); -1 for a key that has none.
  int keyCode = -1;
  // For a flags-changed event: the modifier flag bits after the change.
  std::uint64_t flagsAfter = 0;

  friend bool operator==(const CaptureEvent&, const CaptureEvent&) = default;
};

enum class CaptureAction {
  pass,     // the event goes on to the application; capture goes on
  consume,  // the event is swallowed; capture goes on
  store,    // the event's key becomes the hold-to-talk key; capture ends
  cancel,   // capture ends with nothing stored; the event is swallowed
};

// What capture does with one event.
CaptureAction captureDecision(const CaptureEvent& event);

class HotkeyCapture final : public QObject {
 public:
  // owner bounds the capture: it ends when owner is hidden; the capture is owner's child.
  HotkeyCapture(platform::UserDefaults& defaults, QWidget* owner);
  ~HotkeyCapture() override;

  void start();
  // Ends capture; the stored key is unchanged. Nothing happens when capture is off.
  void stop();
  // Starts capture when it is off, stops it when it runs.
  void toggle();
  bool isCapturing() const { return capturing_; }

  // Called once the key code has been stored, after capture has ended.
  std::function<void(int keyCode)> onStored;
  // Called whenever capture starts or ends, for whatever reason.
  std::function<void()> onCapturingChanged;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool handleKey(QObject* receiver, QKeyEvent& event);
  void endCapture();

  platform::UserDefaults& defaults_;
  QWidget* owner_;
  bool capturing_ = false;
  platform::ModifierState modifiers_;
  // The last key event passed on, and to whom: Qt offers an unhandled key event to each
  // parent in turn, and the same press must not be counted twice.
  const QEvent* passedEvent_ = nullptr;
  QObject* passedTo_ = nullptr;
};

}  // namespace dictello
