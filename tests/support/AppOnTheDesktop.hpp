#pragma once
// For desktop tests that run the whole application on the session's display: whether a
// session runs, the environment of an application in a home of the test's own, finding
// the controls a user would press, real keyboard and pointer input through XTest, and a
// hold-to-talk dictation of a recording played into a fed capture source. Waits poll the
// Qt event loop with bounds of real time that only a broken run reaches.
// Header only: include it only from tests that link the application.

#include "app/Models/AsrModelInfo.hpp"
#include "platform/base/Environment.hpp"
#include "tests/support/DesktopEvents.hpp"
#include "tests/support/PulseTestSource.hpp"
#include "tools/desktopdrive/XTestKeyboard.hpp"
#include "tools/desktopdrive/XTestPointer.hpp"
#include "tools/forge/ToneSet.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPoint>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// X key codes under the evdev rules.
constexpr unsigned kXKeyRightAlt = desktopdrive::XTestKeyboard::rightAlt;
constexpr unsigned kXKeyLeftControl = 37;

inline bool desktopSessionRuns() {
  return platform::environmentValue("DISPLAY") && platform::environmentValue("PULSE_SERVER");
}

// What the application reads of its environment: a home, model store and settings folder
// under `home`, the model registry at registryURL (none when empty), and the session's
// display and sound server.
inline std::map<std::string, std::string> appEnvironment(const std::filesystem::path& home,
                                                         const std::string& registryURL = {}) {
  std::map<std::string, std::string> values{{"HOME", home.string()},
                                            {"XDG_DATA_HOME", (home / "data").string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()}};
  if (!registryURL.empty()) values["REGISTRY_URL"] = registryURL;
  // The sanitizers' settings too, so that a sanitizer build's application reads the
  // suppressions its tests do.
  for (const char* name : {"DISPLAY", "PULSE_SERVER", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH",
                           "TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (auto value = platform::environmentValue(name)) values[name] = *value;
  }
  return values;
}

// The first visible, enabled button of that object name under root.
inline QAbstractButton* visibleButton(QWidget* root, const char* name) {
  for (auto* button : root->findChildren<QAbstractButton*>(QString::fromLatin1(name))) {
    if (button->isVisible() && button->isEnabled()) return button;
  }
  return nullptr;
}

// A window of the test's own with one text field, where dictations are pasted.
struct PasteTarget {
  explicit PasteTarget(QPoint at) : field(new QLineEdit(&window)) {
    window.setWindowTitle("Paste target");
    (new QVBoxLayout(&window))->addWidget(field);
    window.move(at);
    window.show();
  }
  // Gives the field the keyboard focus and puts `clipboard` on the clipboard, as the
  // user's own; false when the focus never came.
  bool focusWithClipboard(const QString& clipboard) {
    window.activateWindow();
    field->setFocus();
    if (!processEventsUntil([&] { return QApplication::focusWidget() == field; }, 10)) return false;
    QApplication::clipboard()->setText(clipboard);
    return true;
  }
  QWidget window;
  QLineEdit* field;
};

// "hello world" in the tone sets' pieces, and its recording by a set at 48 kHz, the rate of
// a fed source made with PulseTestSource::fed(48000).
inline forge::Schedule helloWorldSchedule() {
  return forge::Schedule::parse("_:4 hel:4 _:3 lo:4 _:5 wor:4 _:3 ld:4 _:6");
}
inline std::vector<float> recordingAt48k(const forge::ToneSet& tones,
                                         const forge::Schedule& schedule) {
  forge::SynthesisOptions at48k;
  at48k.sampleRate = 48000;
  return tones.synthesize(schedule, at48k);
}
// The tone set written into the model store of the environment in effect, and its
// recording of "hello world" (helloWorldSchedule) at 48 kHz.
inline std::vector<float> toneSetInTheStore(const forge::ToneSet& tones) {
  tones.write(dictello::AsrModelInfo::modelsDirectory());
  return recordingAt48k(tones, helloWorldSchedule());
}

// Keys and clicks as the X server's own input: they reach whatever window would get the
// user's. Keys still held when this goes are released.
class XTestInput {
 public:
  // display: the X display name to drive; nullptr for DISPLAY.
  explicit XTestInput(const char* display = nullptr) : keyboard_(display), pointer_(display) {}
  void press(unsigned keycode) { keyboard_.press(keycode); }
  void release(unsigned keycode) { keyboard_.release(keycode); }
  // A left click at `point` of widget (its own coordinates; the centre when none).
  void click(QWidget* widget, std::optional<QPoint> point = std::nullopt) {
    const QPoint global = widget->mapToGlobal(point.value_or(widget->rect().center()));
    pointer_.click(global.x(), global.y());
  }
  void moveTo(int x, int y) { pointer_.moveTo(x, y); }

 private:
  desktopdrive::XTestKeyboard keyboard_;
  desktopdrive::XTestPointer pointer_;
};

// Holds `key` while `recording` (mono at `rate`) plays into `source`: presses it, waits until
// `listening()` holds, plays a lead-in of silence (the capture's first moments), the
// recording and a tail of silence, waits until the source has written all of it, and
// releases. False when the application never listened or the source stalled.
inline bool dictateHolding(XTestInput& input, unsigned key, PulseTestSource& source,
                           const std::vector<float>& recording,
                           const std::function<bool()>& listening, double rate = 48000) {
  input.press(key);
  if (!processEventsUntil(listening, 10)) {
    input.release(key);
    return false;
  }
  std::vector<float> played(static_cast<std::size_t>(0.3 * rate), 0.0f);
  played.insert(played.end(), recording.begin(), recording.end());
  played.resize(played.size() + static_cast<std::size_t>(1.0 * rate), 0.0f);
  source.play(played);
  const double seconds = static_cast<double>(played.size()) / rate;
  const bool playedOut =
      processEventsUntil([&] { return source.queuedFrames() == 0; }, seconds + 10);
  input.release(key);
  return playedOut;
}

}  // namespace testsupport
