/*
 * Records a hold-to-talk key from the application's own key events. captureDecision is the pure
 * rule for a single event. HotkeyCapture filters the owner's events from construction to notice
 * when the owner is hidden, and filters the whole application between start and endCapture.
 * handleKey maps each event's native scan code, feeds modifier presses and releases to its own
 * ModifierState, asks captureDecision, and writes a stored key to the user defaults before running
 * the callbacks.
 */
#include "app/Views/Kit/HotkeyCapture.hpp"

#include "app/Models/SettingsKeys.hpp"
#include "platform/desktop/LinuxKeyCodes.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/UserDefaults.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

namespace dictello {
namespace {

constexpr int kEscape = 53;
constexpr std::uint64_t kFourFlags = platform::mac::kFlagShift | platform::mac::kFlagControl |
                                     platform::mac::kFlagOption | platform::mac::kFlagCommand;

bool isRecordableModifier(int keyCode) {
  // Caps Lock counts as a modifier key for ModifierState, but it is never recorded.
  return platform::ModifierState::isModifierKey(keyCode) && keyCode != platform::mac::kCapsLock;
}

bool isAncestor(const QObject* ancestor, const QObject* of) {
  for (auto* p = of ? of->parent() : nullptr; p; p = p->parent()) {
    if (p == ancestor) return true;
  }
  return false;
}

}  // namespace

CaptureAction captureDecision(const CaptureEvent& event) {
  switch (event.kind) {
    case CaptureEvent::Kind::flagsChanged:
      // A key is stored only if at least one of the four flags remains set after the change.
      // Pressing Left Shift stores it. Releasing the only held modifier leaves no flag set, so it
      // passes.
      if (isRecordableModifier(event.keyCode) && (event.flagsAfter & kFourFlags) != 0) {
        return CaptureAction::store;
      }
      return CaptureAction::pass;
    case CaptureEvent::Kind::keyDown:
      return event.keyCode == kEscape ? CaptureAction::cancel : CaptureAction::consume;
  }
  // This covers a kind value outside the enumerators.
  return CaptureAction::pass;
}

HotkeyCapture::HotkeyCapture(platform::UserDefaults& defaults, QWidget* owner)
    : QObject(owner), defaults_(defaults), owner_(owner) {
  // This filter on the owner stays installed for the capture's whole life, so a Hide is seen even
  // when capture is off.
  if (owner_) owner_->installEventFilter(this);
}

HotkeyCapture::~HotkeyCapture() {
  if (capturing_) qApp->removeEventFilter(this);
}

void HotkeyCapture::start() {
  if (capturing_) return;
  capturing_ = true;
  // Modifier state from an earlier capture is dropped, so only keys pressed from now on count.
  modifiers_.clear();
  passedEvent_ = nullptr;
  passedTo_ = nullptr;
  qApp->installEventFilter(this);
  if (onCapturingChanged) onCapturingChanged();
}

void HotkeyCapture::stop() {
  if (!capturing_) return;
  endCapture();
  if (onCapturingChanged) onCapturingChanged();
}

void HotkeyCapture::toggle() {
  if (capturing_) {
    stop();
  } else {
    start();
  }
}

void HotkeyCapture::endCapture() {
  capturing_ = false;
  qApp->removeEventFilter(this);
}

bool HotkeyCapture::eventFilter(QObject* watched, QEvent* event) {
  // A Hide of the owner ends capture. The event itself still goes on to the owner.
  if (watched == owner_ && event->type() == QEvent::Hide) {
    stop();
    return false;
  }
  if (!capturing_ || !watched->isWidgetType()) return false;
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
      return handleKey(watched, *static_cast<QKeyEvent*>(event));
    default:
      return false;
  }
}

bool HotkeyCapture::handleKey(QObject* receiver, QKeyEvent& event) {
  // Qt offers an unhandled event to each parent in turn. When the same event reaches an ancestor
  // of the widget it was passed to, it passes again, and passedTo_ follows it up the chain.
  if (&event == passedEvent_ && isAncestor(receiver, passedTo_)) {
    passedTo_ = receiver;
    return false;
  }
  auto mapped = platform::macKeyCodeForX11Keycode(static_cast<int>(event.nativeScanCode()));
  int keyCode = mapped.value_or(-1);
  // A key with no mapped code that Qt reports as Escape still counts as Escape.
  if (keyCode < 0 && event.key() == Qt::Key_Escape) keyCode = kEscape;
  bool isModifier = platform::ModifierState::isModifierKey(keyCode);

  auto swallow = [&] {
    event.accept();
    return true;
  };
  auto passOn = [&] {
    passedEvent_ = &event;
    passedTo_ = receiver;
    return false;
  };

  // A shortcut must not fire while a key is being recorded; the press itself follows.
  if (event.type() == QEvent::ShortcutOverride) return isModifier ? false : swallow();

  if (!isModifier) {
    // Non-modifier releases are swallowed too, so that no half of a keystroke reaches the widgets.
    if (event.type() == QEvent::KeyRelease) return swallow();
    auto action = captureDecision({CaptureEvent::Kind::keyDown, keyCode, 0});
    if (action == CaptureAction::cancel) stop();
    return swallow();
  }

  auto change =
      event.type() == QEvent::KeyPress ? modifiers_.press(keyCode) : modifiers_.release(keyCode);
  if (!change) return passOn();  // a repeat, or the release of a key held before capture
  auto action = captureDecision({CaptureEvent::Kind::flagsChanged, change->keyCode, change->flags});
  if (action != CaptureAction::store) return passOn();

  int stored = change->keyCode;
  defaults_.setInteger(SettingsKeys::hotkeyKeyCode, stored);
  // Capture is ended and the event accepted before the callbacks run. A callback may start capture
  // again or delete this object.
  endCapture();
  event.accept();
  // The callbacks come last: they may tear down the view that owns this capture.
  QPointer<HotkeyCapture> alive(this);
  if (onStored) onStored(stored);
  if (alive && onCapturingChanged) onCapturingChanged();
  return true;
}

}  // namespace dictello
