/*
 * Tests the pure captureDecision table for hotkey capture, then HotkeyCapture on real Qt widgets.
 * captureDecision maps one key event to store, pass, cancel or consume: flag changes that leave a
 * recognised modifier set are stored, while the last release and Caps Lock or fn changes pass.
 * Escape cancels and any other key down is consumed. The widget tests build a window with a text
 * field and an owner that parents the capture, send X11-style key events to the field, and watch
 * hotkeyKeyCode in the defaults, the stored codes and the count of capturing changes.
 */
#include "app/Views/Kit/HotkeyCapture.hpp"

#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/fake/InMemoryUserDefaults.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace dictello {
namespace {

namespace mac = platform::mac;
using Kind = CaptureEvent::Kind;

// Creates one QApplication for the whole test binary and never deletes it; argc and argv are
// static because Qt requires them to stay valid for the application's life.
QApplication& application() {
  static int argc = 1;
  static char name[] = "HotkeyCapture_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

TEST(CaptureDecision, OnlyARecognisableModifierIsStoredAndEscapeCancels) {
  const std::uint64_t shift = mac::kFlagShift | mac::kDeviceLeftShift;
  const std::uint64_t command = mac::kFlagCommand | mac::kDeviceLeftCommand;
  const std::uint64_t option = mac::kFlagOption | mac::kDeviceRightOption;
  // "Shift released with Command held" still stores because Command stays flagged, while the same
  // code with no flags passes as the last release; Caps Lock passes even with Shift held.
  struct Case {
    const char* name;
    CaptureEvent event;
    CaptureAction action;
  } cases[] = {
      {"Left Shift pressed", {Kind::flagsChanged, 56, shift}, CaptureAction::store},
      {"Right Option pressed", {Kind::flagsChanged, 61, option}, CaptureAction::store},
      {"Right Command pressed", {Kind::flagsChanged, 54, mac::kFlagCommand}, CaptureAction::store},
      {"Right Control pressed", {Kind::flagsChanged, 62, mac::kFlagControl}, CaptureAction::store},
      {"Shift released with Command held", {Kind::flagsChanged, 56, command}, CaptureAction::store},
      {"the last modifier released", {Kind::flagsChanged, 56, 0}, CaptureAction::pass},
      {"Caps Lock alone", {Kind::flagsChanged, 57, mac::kFlagAlphaShift}, CaptureAction::pass},
      {"Caps Lock with Shift held",
       {Kind::flagsChanged, 57, shift | mac::kFlagAlphaShift},
       CaptureAction::pass},
      {"fn with Shift held",
       {Kind::flagsChanged, 63, shift | mac::kFlagSecondaryFn},
       CaptureAction::pass},
      {"Escape", {Kind::keyDown, 53, 0}, CaptureAction::cancel},
      {"A", {Kind::keyDown, 0, 0}, CaptureAction::consume},
      {"Space", {Kind::keyDown, 49, 0}, CaptureAction::consume},
      {"Return", {Kind::keyDown, 36, 0}, CaptureAction::consume},
      {"a key without a code", {Kind::keyDown, -1, 0}, CaptureAction::consume},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(captureDecision(c.event), c.action);
  }
}

// X11 key codes of a PC keyboard (evdev + 8).
constexpr quint32 kX11RightAlt = 108;
constexpr quint32 kX11LeftShift = 50;
constexpr quint32 kX11LeftControl = 37;
constexpr quint32 kX11CapsLock = 66;
constexpr quint32 kX11A = 38;
constexpr quint32 kX11Escape = 9;

struct HotkeyCaptureTest : ::testing::Test {
  // A QApplication must exist before any widget, so application() runs first.
  HotkeyCaptureTest() {
    application();
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    field = new QLineEdit(window.get());
    layout->addWidget(field);
    owner = new QWidget(window.get());
    layout->addWidget(owner);
    // Parented to owner, so hiding or deleting owner reaches the capture, and window's destruction
    // frees it.
    capture = new HotkeyCapture(defaults, owner);
    capture->onStored = [this](int code) { stored.push_back(code); };
    capture->onCapturingChanged = [this] { ++changes; };
    window->show();
  }

  // Sends a key event to the text field as the X11 platform would make it.
  bool send(QEvent::Type type, quint32 scanCode, Qt::Key key = Qt::Key_unknown,
            const QString& text = {}) {
    // No modifiers, virtual key 0, and the X11 key code as the native scan code. The Right Alt
    // test arrives as AltGr yet stores 61, so capture must go by this code rather than by key.
    QKeyEvent event(type, key, Qt::NoModifier, scanCode, 0, 0, text);
    QApplication::sendEvent(field, &event);
    return event.isAccepted();
  }

  // Declared before window, so it outlives the capture that holds it when window's children are
  // destroyed.
  platform::InMemoryUserDefaults defaults;
  std::unique_ptr<QWidget> window;
  QLineEdit* field = nullptr;
  QWidget* owner = nullptr;
  HotkeyCapture* capture = nullptr;
  std::vector<int> stored;
  int changes = 0;
};

TEST_F(HotkeyCaptureTest, RightAltIsStoredAsRightOptionWhateverTheLayoutMakesOfIt) {
  capture->start();
  send(QEvent::KeyPress, kX11RightAlt, Qt::Key_AltGr);
  EXPECT_EQ(defaults.integer("hotkeyKeyCode"), 61);
  EXPECT_EQ(stored, std::vector<int>{61});
  EXPECT_FALSE(capture->isCapturing());
  // Two changes: one when capture starts and one when the store ends it.
  EXPECT_EQ(changes, 2);
}

TEST_F(HotkeyCaptureTest, LettersAreSwallowedAndCapsLockPassesWhileCaptureGoesOn) {
  field->setFocus();
  capture->start();
  // ShortcutOverride, press and release of A are all swallowed, keeping the letter out of the
  // focused field.
  send(QEvent::ShortcutOverride, kX11A, Qt::Key_A, "a");
  send(QEvent::KeyPress, kX11A, Qt::Key_A, "a");
  send(QEvent::KeyRelease, kX11A, Qt::Key_A, "a");
  send(QEvent::KeyPress, kX11CapsLock, Qt::Key_CapsLock);
  send(QEvent::KeyRelease, kX11CapsLock, Qt::Key_CapsLock);
  EXPECT_EQ(field->text(), "") << "no letter reaches the field during capture";
  EXPECT_TRUE(capture->isCapturing());
  EXPECT_FALSE(defaults.contains("hotkeyKeyCode"));

  // Left Control is the first modifier pressed, so it is stored as 59 and ends capture.
  send(QEvent::KeyPress, kX11LeftControl, Qt::Key_Control);
  EXPECT_EQ(defaults.integer("hotkeyKeyCode"), 59);
  EXPECT_FALSE(capture->isCapturing());

  // With capture over, the same press types "a", so the filter no longer intercepts keys.
  send(QEvent::KeyPress, kX11A, Qt::Key_A, "a");
  EXPECT_EQ(field->text(), "a") << "after capture, keys reach the field again";
}

TEST_F(HotkeyCaptureTest, EscapeEndsCaptureWithNothingStored) {
  defaults.setInteger("hotkeyKeyCode", 56);
  capture->start();
  send(QEvent::KeyPress, kX11Escape, Qt::Key_Escape);
  EXPECT_FALSE(capture->isCapturing());
  // Cancel leaves the earlier 56 in place and reports nothing through onStored.
  EXPECT_EQ(defaults.integer("hotkeyKeyCode"), 56);
  EXPECT_TRUE(stored.empty());
}

TEST_F(HotkeyCaptureTest, AReleaseOfAKeyHeldSinceBeforeCapturePassesAndCaptureGoesOn) {
  capture->start();
  // Its press came before capture started, so capture cannot tell the flags after it.
  send(QEvent::KeyRelease, kX11LeftControl, Qt::Key_Control);
  EXPECT_TRUE(capture->isCapturing());
  // The next modifier press is still taken and stored as 56.
  send(QEvent::KeyPress, kX11LeftShift, Qt::Key_Shift);
  EXPECT_EQ(stored, std::vector<int>{56});
}

TEST_F(HotkeyCaptureTest, HidingTheOwnerOrTogglingEndsCaptureAndLaterKeysChangeNothing) {
  // toggle starts capture when idle and ends it when running.
  capture->toggle();
  EXPECT_TRUE(capture->isCapturing());
  capture->toggle();
  EXPECT_FALSE(capture->isCapturing());

  capture->start();
  // Hiding the owner ends capture, so the Shift press after it stores nothing.
  owner->hide();
  EXPECT_FALSE(capture->isCapturing());
  send(QEvent::KeyPress, kX11LeftShift, Qt::Key_Shift);
  EXPECT_FALSE(defaults.contains("hotkeyKeyCode"));

  owner->show();
  capture->start();
  delete owner;  // the capture goes with its owner and leaves no filter behind
  send(QEvent::KeyPress, kX11LeftShift, Qt::Key_Shift);
  EXPECT_FALSE(defaults.contains("hotkeyKeyCode"));
}

}  // namespace
}  // namespace dictello
