// Whether another client holds the keyboard, on the real display: a grab of another
// connection is seen, and the probe's own grab, let go at once, leaves the focused field
// as it was (its focus, text, cursor and selection).
#include "platform/desktop/x11/X11KeyboardGrab.hpp"
#include "tests/support/DesktopEvents.hpp"
#include "tests/support/DesktopLock.hpp"

#include <QEvent>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

// Qt's focus events on a widget (before Xlib, whose macros take the same names).
class FocusEvents : public QObject {
 public:
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::FocusOut || event->type() == QEvent::FocusIn) ++count;
    return false;
  }
};

}  // namespace

// Xlib's macros (None, Bool...) must come after every C++ header that uses those names.
#include <X11/Xlib.h>

namespace {

using platform::X11KeyboardGrab;
using testsupport::processEventsFor;
using testsupport::processEventsUntil;

::Display* openDisplay() {
  const char* name = std::getenv("DISPLAY");
  return name ? XOpenDisplay(name) : nullptr;
}

TEST(X11KeyboardGrabTest, AnotherClientsGrabIsSeen) {
  testsupport::DesktopLock lock;
  ::Display* probe = openDisplay();
  ::Display* other = openDisplay();
  if (!probe || !other) GTEST_SKIP() << "no X display: run under scripts/test-session";
  struct Case {
    std::string name;
    std::function<void()> before;
    bool held;
  };
  auto grab = [other] {
    ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync,
                            CurrentTime),
              GrabSuccess);
    XSync(other, False);
  };
  auto ungrab = [other] {
    XUngrabKeyboard(other, CurrentTime);
    XSync(other, False);
  };
  const Case cases[] = {
      {"no grab", [] {}, false},
      {"another client grabbed it", grab, true},
      {"that client let go", ungrab, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    EXPECT_EQ(X11KeyboardGrab::heldByAnotherClient(probe), c.held);
  }
  // The probe let go of its own grabs: another client may grab it now.
  grab();
  ungrab();
  XCloseDisplay(other);
  XCloseDisplay(probe);
}

TEST(X11KeyboardGrabTest, TheProbeLeavesTheFocusedFieldAsItWas) {
  testsupport::DesktopLock lock;
  ::Display* probe = openDisplay();
  if (!probe) GTEST_SKIP() << "no X display: run under scripts/test-session";
  testsupport::desktopApplication();
  QWidget window;
  auto* field = new QLineEdit(&window);
  field->setMinimumWidth(300);
  field->setText("hello there world");
  window.move(40, 80);
  window.show();
  window.activateWindow();
  field->setFocus();
  ASSERT_TRUE(processEventsUntil([&] { return field->hasFocus() && window.isActiveWindow(); }, 10))
      << "the field never had the focus";
  field->setSelection(6, 5);  // "there", the cursor after it
  processEventsFor(0.1);
  FocusEvents focusEvents;
  field->installEventFilter(&focusEvents);
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(X11KeyboardGrab::heldByAnotherClient(probe));
    processEventsFor(0.02);
  }
  // Long enough for a focus change that toolkits defer to have taken place.
  processEventsFor(1.0);
  EXPECT_EQ(focusEvents.count, 0);
  EXPECT_TRUE(field->hasFocus());
  EXPECT_TRUE(window.isActiveWindow());
  EXPECT_EQ(field->text().toStdString(), "hello there world");
  EXPECT_EQ(field->selectedText().toStdString(), "there");
  EXPECT_EQ(field->cursorPosition(), 11);
  field->removeEventFilter(&focusEvents);
  XCloseDisplay(probe);
}

}  // namespace
