#include "app/Composition/AppDelegate.hpp"
#include "app/Composition/LinuxDesktop.hpp"
#include "app/Extensions/Logger.hpp"
#include "app/Models/AsrModelInfo.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Services/TranscriptionService.hpp"
#include "platform/base/Environment.hpp"
#include "tests/support/DesktopEvents.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/PulseTestSource.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/forge/ToneSet.hpp"
#include "tools/forge/WavFile.hpp"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace dictello {
namespace {

using Clock = std::chrono::steady_clock;

// X keycodes under the evdev rules.
constexpr unsigned kXRightAlt = 108;
constexpr unsigned kXLeftShift = 50;
constexpr unsigned kXLeftControl = 37;

using testsupport::processEventsFor;
using testsupport::processEventsUntil;

// The environment the services read: the session's display and sound server, and a home,
// model store and settings folder of the test's own.
std::map<std::string, std::string> sessionEnvironment(const testsupport::TempDir& home) {
  std::map<std::string, std::string> values{{"HOME", home.path().string()},
                                            {"XDG_DATA_HOME", (home.path() / "data").string()},
                                            {"XDG_CONFIG_HOME", (home.path() / "config").string()}};
  for (const char* name : {"DISPLAY", "PULSE_SERVER", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH"}) {
    if (auto value = platform::environmentValue(name)) values[name] = *value;
  }
  return values;
}

bool isDown(Display* display, unsigned keycode) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

// Holds Right Alt while a recording of "hello world" plays into the capture source, and
// checks that the text lands in a Qt text field and the clipboard comes back. With
// `shiftThroughThePaste`, Left Shift goes down at the release and stays down until the
// text has landed.
void dictateIntoAQtField(bool shiftThroughThePaste) {
  testsupport::DesktopLock lock;
  testsupport::TempDir home;
  testsupport::ScopedEnvironment environment(sessionEnvironment(home));
  Logger::startNewRunForTesting();

  // The tone set already in the model store, and a recording of it in a WAV file at the
  // rate of the capture source.
  forge::ToneSet tones;
  tones.write(AsrModelInfo::modelsDirectory());
  auto schedule = forge::Schedule::parse("_:4 hel:4 _:3 lo:4 _:5 wor:4 _:3 ld:4 _:6");
  const std::string expected = tones.expect(schedule).text;
  ASSERT_EQ(expected, "hello world");
  forge::SynthesisOptions at48k;
  at48k.sampleRate = 48000;
  forge::WavAudio wav;
  wav.sampleRate = 48000;
  wav.samples = tones.synthesize(schedule, at48k);
  forge::WavFile::write(home / "tones.wav", wav);
  auto recording = forge::WavFile::read(home / "tones.wav");
  auto source = testsupport::PulseTestSource::fed(48000);

  testsupport::desktopApplication();
  QWidget window;
  window.setWindowTitle("Paste target");
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit(&window);
  layout->addWidget(field);
  window.show();
  window.activateWindow();
  field->setFocus();
  ASSERT_TRUE(processEventsUntil([&] { return QApplication::focusWidget() == field; }, 10));
  QApplication::clipboard()->setText("the user's clipboard");

  KorvaneSpeechEngine engine;
  double pastedAt = 0;
  QObject::connect(field, &QLineEdit::textChanged, [&] {
    pastedAt = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  });
  {
    LinuxDesktop desktop({source->sourceName(), home / "config" / "Dictello.conf"});
    auto services = desktop.services();
    services.userDefaults.setBool("isOnboardingComplete", true);
    auto transcription =
        std::make_shared<TranscriptionService>(engine, services.userDefaults, services.clock);
    AppDelegate delegate(services, transcription);
    delegate.applicationDidFinishLaunching();
    auto logFile = home / ".dictello.log";
    auto logged = [&](const std::string& text) {
      return testsupport::readFile(logFile).find(text) != std::string::npos;
    };
    ASSERT_TRUE(processEventsUntil([&] { return logged("Parakeet v2 ready in"); }, 60))
        << testsupport::readFile(logFile);
    ASSERT_TRUE(logged("[AudioService] Engine running"));

    Display* keyboard = XOpenDisplay(platform::environmentValue("DISPLAY")->c_str());
    ASSERT_NE(keyboard, nullptr);
    // Whatever happens below, no key stays down for the tests after this one.
    struct ReleaseKeys {
      Display* display;
      ~ReleaseKeys() {
        for (unsigned key : {kXLeftShift, kXRightAlt})
          XTestFakeKeyEvent(display, key, False, CurrentTime);
        XCloseDisplay(display);
      }
    } releaseKeys{keyboard};
    auto sendRightAlt = [&](bool down) {
      XTestFakeKeyEvent(keyboard, kXRightAlt, down ? True : False, CurrentTime);
      XSync(keyboard, False);
    };
    sendRightAlt(true);
    ASSERT_TRUE(processEventsUntil(
        [&] { return delegate.appState().dictationStatus() == DictationStatus::listening; }, 10));
    processEventsFor(0.3);  // past the capture's first 0.2 s
    source->play(recording.samples);
    processEventsFor(static_cast<double>(recording.samples.size()) / 48000.0 + 0.5);
    sendRightAlt(false);
    double releasedAt = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    auto sendLeftShift = [&](bool down) {
      XTestFakeKeyEvent(keyboard, kXLeftShift, down ? True : False, CurrentTime);
      XSync(keyboard, False);
    };
    if (shiftThroughThePaste) sendLeftShift(true);

    ASSERT_TRUE(processEventsUntil([&] { return !field->text().isEmpty(); }, 60))
        << testsupport::readFile(logFile);
    EXPECT_EQ(field->text().toStdString(), expected) << testsupport::readFile(logFile);
    if (shiftThroughThePaste) {
      // Lifted for the paste and down again after it, as the user still holds it.
      EXPECT_TRUE(isDown(keyboard, kXLeftShift));
      sendLeftShift(false);
      EXPECT_FALSE(isDown(keyboard, kXLeftShift));
      EXPECT_FALSE(isDown(keyboard, kXLeftControl));
    }
    ASSERT_TRUE(processEventsUntil(
        [&] { return QApplication::clipboard()->text() == "the user's clipboard"; }, 10))
        << QApplication::clipboard()->text().toStdString();
    EXPECT_EQ(delegate.appState().dictationStatus(), DictationStatus::idle);
    EXPECT_EQ(delegate.appState().wordsToday(), 2);

    // What the pipeline adds to recognition between the release and the paste.
    std::smatch match;
    auto log = testsupport::readFile(logFile);
    double recognitionSeconds = 0;
    if (std::regex_search(log, match, std::regex("Done in ([0-9.]+)s"))) {
      recognitionSeconds = std::stod(match[1]);
    }
    std::printf("release to paste %.3f s, recognition %.3f s, pipeline overhead %.3f s\n",
                pastedAt - releasedAt, recognitionSeconds,
                pastedAt - releasedAt - recognitionSeconds);
  }
}

bool sessionRuns() {
  return platform::environmentValue("DISPLAY") && platform::environmentValue("PULSE_SERVER");
}

TEST(DictationOnTheDesktop, HoldingRightAltRecordsTonesAndPastesTheirTextIntoAQtField) {
  if (!sessionRuns())
    GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
  dictateIntoAQtField(false);
}

TEST(DictationOnTheDesktop, AShiftHeldThroughThePasteDoesNotLoseTheText) {
  if (!sessionRuns())
    GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
  dictateIntoAQtField(true);
}

}  // namespace
}  // namespace dictello
