// Dictation with the user's keys on a keyboard of their own. On a real desktop the user's
// keyboard is an X input device apart from the XTEST device our paste comes from, and the
// server keeps one key state per device. So the application runs here on a nested server
// (Xephyr, a window on the session's display): the test's keys go through XTest to the
// session's display, and the nested server gets them from its own keyboard device.
// A modifier held through a paste must leave our XTEST device holding no key, and the next
// paste must still carry its Control: both dictations land in the field.
#include "app/Composition/AppDelegate.hpp"
#include "app/Composition/LinuxDesktop.hpp"
#include "app/Extensions/Logger.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Services/TranscriptionService.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/AppOnTheDesktop.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/NestedXServer.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/forge/ToneSet.hpp"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

namespace dictello {
namespace {

using testsupport::processEventsFor;
using testsupport::processEventsUntil;

constexpr unsigned kXLeftShift = 50;

struct DisplayCloser {
  Display* display;
  ~DisplayCloser() {
    if (display) XCloseDisplay(display);
  }
};

// The window titled `title` among the root's children, and its centre on the screen.
std::optional<std::pair<int, int>> centreOfWindowTitled(Display* display,
                                                        const std::string& title) {
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return std::nullopt;
  }
  std::optional<std::pair<int, int>> centre;
  for (unsigned i = 0; i < count && !centre; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      XWindowAttributes attributes{};
      if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        centre = {attributes.x + attributes.width / 2, attributes.y + attributes.height / 2};
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return centre;
}

// The keys down on each slave keyboard of `display`, by whether the device is XTEST's.
struct KeysDown {
  std::vector<int> xtest;
  std::vector<int> others;
};
KeysDown keysDownPerDevice(Display* display) {
  KeysDown down;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].use != XISlaveKeyboard) continue;
    const bool isXtest = std::strstr(devices[i].name, "XTEST") != nullptr;
    XDevice* device = XOpenDevice(display, static_cast<XID>(devices[i].deviceid));
    if (!device) continue;
    if (XDeviceState* state = XQueryDeviceState(display, device)) {
      auto* entry = state->data;
      for (int c = 0; c < state->num_classes; ++c) {
        if (entry->c_class == KeyClass) {
          const auto* keys = reinterpret_cast<XKeyState*>(entry);
          for (int code = 8; code < keys->num_keys && code < 256; ++code) {
            if (keys->keys[code / 8] & (1 << (code % 8))) {
              (isXtest ? down.xtest : down.others).push_back(code);
            }
          }
        }
        entry = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(entry) + entry->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(display, device);
  }
  if (devices) XIFreeDeviceInfo(devices);
  return down;
}

// The application on a nested server, with the user's keys on the session's display, and
// a Qt text field with the focus.
class DictationOnANestedServer : public ::testing::Test {
 protected:
  // Starts the nested server with `serverOptions` and the application on it, up to its
  // model's being ready.
  void start(const std::vector<std::string>& serverOptions = {}) {
    if (!testsupport::desktopSessionRuns()) {
      GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
    }
    lock_.emplace();
    const std::string session = *platform::environmentValue("DISPLAY");
    nested_.emplace(800, 600, serverOptions);

    // The user's keys go to the session's display, with the pointer on the nested server's
    // window: with no window manager there, the keys follow the pointer.
    outer_.display = XOpenDisplay(session.c_str());
    ASSERT_NE(outer_.display, nullptr);
    std::optional<std::pair<int, int>> centre;
    ASSERT_TRUE(processEventsUntil(
        [&] {
          return (centre = centreOfWindowTitled(outer_.display, nested_->windowTitle()))
              .has_value();
        },
        30))
        << "the nested server's window never showed";
    XSetInputFocus(outer_.display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(outer_.display, False);
    user_.emplace(session.c_str());
    user_->moveTo(centre->first, centre->second);

    // The application, its text field and the test's checks all live on the nested display.
    auto values = testsupport::appEnvironment(home_.path());
    values["DISPLAY"] = nested_->displayName();
    environment_.emplace(values);
    qputenv("DISPLAY", nested_->displayName().c_str());
    inner_.display = XOpenDisplay(nested_->displayName().c_str());
    ASSERT_NE(inner_.display, nullptr);
    Logger::startNewRunForTesting();

    recording_ = testsupport::toneSetInTheStore(tones_);
    spoken_ = tones_.expect(testsupport::helloWorldSchedule()).text;
    source_ = testsupport::PulseTestSource::fed(48000);

    testsupport::desktopApplication();
    target_.emplace(QPoint{100, 100});
    ASSERT_TRUE(target_->focusWithClipboard("the user's clipboard"));

    desktop_.emplace(
        LinuxDesktop::Options{source_->sourceName(), home_ / "config" / "Dictello.conf"});
    auto services = desktop_->services();
    services.userDefaults.setBool("isOnboardingComplete", true);
    auto transcription =
        std::make_shared<TranscriptionService>(engine_, services.userDefaults, services.clock);
    delegate_.emplace(services, transcription);
    delegate_->applicationDidFinishLaunching();
    ASSERT_TRUE(processEventsUntil(
        [&] { return log().find("Parakeet v2 ready in") != std::string::npos; }, 60))
        << log();
  }

  std::string log() const { return testsupport::readFile(home_ / ".dictello.log"); }
  QLineEdit* field() { return target_->field; }
  // Holds the hotkey while "hello world" plays, and lets it go.
  void dictate() {
    ASSERT_TRUE(testsupport::dictateHolding(
        *user_, testsupport::kXKeyRightAlt, *source_, recording_,
        [&] { return delegate_->appState().dictationStatus() == DictationStatus::listening; }))
        << log();
  }
  bool idle() { return delegate_->appState().dictationStatus() == DictationStatus::idle; }

  std::optional<testsupport::DesktopLock> lock_;
  std::optional<testsupport::NestedXServer> nested_;
  DisplayCloser outer_{nullptr};
  std::optional<testsupport::XTestInput> user_;
  testsupport::TempDir home_;
  std::optional<testsupport::ScopedEnvironment> environment_;
  DisplayCloser inner_{nullptr};
  forge::ToneSet tones_;
  std::vector<float> recording_;
  std::string spoken_;
  std::unique_ptr<testsupport::PulseTestSource> source_;
  std::optional<testsupport::PasteTarget> target_;
  KorvaneSpeechEngine engine_;
  std::optional<LinuxDesktop> desktop_;
  std::optional<AppDelegate> delegate_;
};

TEST_F(DictationOnANestedServer, AModifierHeldThroughAPasteCostsNoLaterDictation) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  // One dictation of "hello world"; `held`, when given, goes down on the user's keyboard
  // as the hotkey comes up, and stays down until the text has landed and the clipboard is
  // back. The text lands after what the field held, a space between.
  auto dictate = [&](std::optional<unsigned> held) {
    const QString before = field()->text();
    const std::string expected = before.toStdString() + (before.isEmpty() ? "" : " ") + spoken_;
    this->dictate();
    if (HasFatalFailure()) return;
    if (held) user_->press(*held);
    EXPECT_TRUE(processEventsUntil([&] { return field()->text() != before; }, 60)) << log();
    EXPECT_TRUE(processEventsUntil(
        [&] { return QApplication::clipboard()->text() == "the user's clipboard" && idle(); }, 10))
        << log();
    EXPECT_EQ(field()->text().toStdString(), expected) << log();
    if (held) {
      user_->release(*held);
      ASSERT_TRUE(
          processEventsUntil([&] { return keysDownPerDevice(inner_.display).others.empty(); }, 10))
          << "the user's keyboard still holds a key";
    }
    EXPECT_EQ(keysDownPerDevice(inner_.display).xtest, std::vector<int>{})
        << "our paste left its device holding keys";
  };

  struct Case {
    const char* name;
    unsigned key;
  };
  const Case cases[] = {
      {"Left Control", testsupport::kXKeyLeftControl},
      {"Left Shift", kXLeftShift},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dictate(c.key);
    SCOPED_TRACE("the next dictation, with nothing held");
    dictate(std::nullopt);
  }
  viewtest::savePng(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                    "users-keyboard-dictations");
}

// A server without XTEST takes no synthetic keystroke: the paste cannot be made, and the
// dictated text stays on the clipboard for the user to paste, the log saying why. Such a
// text was not inserted, so the next one starts with no space either.
TEST_F(DictationOnANestedServer, APasteTheDesktopCannotMakeLeavesTheTextOnTheClipboard) {
  start({"-extension", "XTEST"});
  if (IsSkipped() || HasFatalFailure()) return;
  dictate();
  if (HasFatalFailure()) return;
  const std::string why =
      "[TextInjection] Paste not posted: the X server has no XTEST extension to type with; the "
      "text stays on the clipboard";
  ASSERT_TRUE(processEventsUntil([&] { return log().find(why) != std::string::npos; }, 60))
      << log();
  // Past the moment the clipboard would have been given back.
  ASSERT_TRUE(processEventsUntil([&] { return idle(); }, 10)) << log();
  processEventsFor(1.0);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), spoken_) << log();
  EXPECT_EQ(field()->text().toStdString(), "");

  QApplication::clipboard()->setText("the user's clipboard");
  dictate();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(processEventsUntil([&] { return idle(); }, 60)) << log();
  ASSERT_TRUE(processEventsUntil(
      [&] { return QApplication::clipboard()->text() != "the user's clipboard"; }, 10))
      << log();
  processEventsFor(1.0);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), spoken_) << log();
  EXPECT_EQ(field()->text().toStdString(), "");
}

}  // namespace
}  // namespace dictello
