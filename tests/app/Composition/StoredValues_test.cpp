// What every reader of the settings file makes of a value there: the hotkey service, the
// warm-up, the settings panes, the tray and the word total, on one hand-edited file.
// First: the fake modifier tap's emit() must come before Qt's macro of that name.
#include "platform/desktop/fake/FakeDesktop.hpp"

#include "app/Composition/SceneManager.hpp"
#include "app/Models/AppState.hpp"
#include "app/ViewSupport/Relauncher.hpp"
#include "app/Views/Kit/KeyNames.hpp"
#include "app/Views/Kit/ToggleSwitch.hpp"
#include "app/Views/MenuBar/TrayScene.hpp"
#include "app/Views/Onboarding/WarmupView.hpp"
#include "app/Views/Settings/AboutSettingsView.hpp"
#include "app/Views/Settings/GeneralSettingsView.hpp"
#include "app/Views/Settings/HotkeySettingsView.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/ModifierState.hpp"
#include "platform/desktop/qt/QtUserDefaults.hpp"
#include "tests/app/PipelineRig.hpp"
#include "tests/support/ScriptedTranscriptionService.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WidgetApplication.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLocale>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace dictello {
namespace {

namespace mac = platform::mac;
using testing::Pipeline;

// The largest total: a stored total at or beyond it reads as this, and dictating two more words
// leaves it there rather than overflowing.
constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();

// One hand-edited file and what every reader should make of it. The defaults are what a file with
// nothing valid reads as: Right Option, no launch at login, the signature line icon, English (US)
// and no words.
struct Case {
  const char* name;
  const char* file;  // the [General] section of Dictello.conf, as a user left it
  std::int64_t hotkey = mac::kRightOption;
  bool launchAtLogin = false;
  MenuBarIconStyle style = MenuBarIconStyle::signatureLine;
  const char* language = "English (US)";
  // The word count shown at launch; totalAfter is the count once the test has dictated "hello
  // world", two words, so 40 becomes 42.
  std::int64_t total = 0;  // before the dictation of two words
  std::int64_t totalAfter = 2;
};

TEST(StoredValues, AValueNotOfItsKeysKindReadsAsTheDefaultForEveryReader) {
  testsupport::widgetApplication();
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // Only a value of its key's own kind and range survives. 58 reads as Left Option. 0, negatives,
  // fractions, 65536, Booleans and names fall back to Right Option. 100 and 65535 are kept as they
  // stand. Style names match with their case, so SingleWave reads as the default.
  const Case cases[] = {
      {.name = "nothing stored", .file = ""},
      {.name = "a modifier key", .file = "hotkeyKeyCode=58", .hotkey = mac::kLeftOption},
      {.name = "key code 0", .file = "hotkeyKeyCode=0"},
      {.name = "a key code beyond 64 bits", .file = "hotkeyKeyCode=1e30"},
      {.name = "a negative key code", .file = "hotkeyKeyCode=-5"},
      {.name = "beyond the key codes", .file = "hotkeyKeyCode=65536"},
      {.name = "a fraction", .file = "hotkeyKeyCode=58.5"},
      {.name = "a Boolean for a key", .file = "hotkeyKeyCode=true"},
      {.name = "a name for a key", .file = "hotkeyKeyCode=Right Alt"},
      // A key code the watch never reports: named, and no key dictates.
      {.name = "a key the watch cannot see", .file = "hotkeyKeyCode=100", .hotkey = 100},
      {.name = "the largest key code", .file = "hotkeyKeyCode=65535", .hotkey = 65535},
      {.name = "launch at login on", .file = "launchAtLogin=true", .launchAtLogin = true},
      {.name = "launch at login NaN", .file = "launchAtLogin=NaN"},
      {.name = "launch at login 2", .file = "launchAtLogin=2"},
      {.name = "launch at login text", .file = "launchAtLogin=sometimes"},
      {.name = "a style",
       .file = "menuBarIconStyle=singleWave",
       .style = MenuBarIconStyle::singleWave},
      {.name = "a style naming none", .file = "menuBarIconStyle=bogus"},
      {.name = "a style in another case", .file = "menuBarIconStyle=SingleWave"},
      {.name = "a language naming none", .file = "dictationLanguage=xx-XX"},
      {.name = "a total", .file = "totalWords=40", .total = 40, .totalAfter = 42},
      {.name = "the largest total",
       .file = "totalWords=9223372036854775807",
       .total = kMost,
       .totalAfter = kMost},
      {.name = "a total beyond 64 bits",
       .file = "totalWords=1e30",
       .total = kMost,
       .totalAfter = kMost},
      {.name = "a negative total", .file = "totalWords=-40"},
      {.name = "a total that is text", .file = "totalWords=many"},
      {.name = "a total with a fraction", .file = "totalWords=12.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pipeline for each case, so nothing stored or dictated in one case carries into the
    // next.
    Pipeline p;
    p.desktop.audioInput.setFormat({16000, 1});
    // The file as the settings backend reads it, handed to the fake desktop's store.
    const auto file = p.home.path() / "Dictello.conf";
    // Each file holds a single line under [General], so only one key at a time departs from its
    // default.
    testsupport::writeFile(file, std::string("[General]\n") + c.file + "\n");
    // Reading through the real settings backend and copying only the keys it found gives the fake
    // store the typed values the application would see. A key absent from the file is never set
    // there.
    platform::QtUserDefaults stored(file);
    for (const char* key : {"hotkeyKeyCode", "launchAtLogin", "menuBarIconStyle",
                            "dictationLanguage", "totalWords"}) {
      if (auto value = stored.value(key)) p.desktop.storedDefaults.setValue(key, *value);
    }
    auto desktop = p.desktop.services();

    testsupport::ScriptedTranscriptionService service{p.desktop.userDefaults};
    WarmupView warmup(service, desktop, nullptr, {});
    EXPECT_EQ(warmup.hotkeyKeyCode(), c.hotkey);
    // The warm-up and the hotkey pane name keys from different tables, so each name is checked
    // against its own table.
    EXPECT_EQ(warmup.hotkeyName(), keyName(c.hotkey, KeyNameTable::warmup));
    HotkeySettingsView hotkeyPane(desktop);
    EXPECT_EQ(hotkeyPane.hotkeyKeyCode(), c.hotkey);
    EXPECT_EQ(hotkeyPane.findChild<KeyPill*>("keyPill")->text().toStdString(),
              keyName(c.hotkey, KeyNameTable::hotkeyPane));

    SceneManager scenes(p.desktop.application);
    GeneralSettingsView general(desktop, scenes, nullptr);
    EXPECT_EQ(general.findChild<Kit::ToggleSwitch*>("launchAtLogin")->isChecked(), c.launchAtLogin);
    EXPECT_EQ(general.findChild<QComboBox*>("menuBarIconStyle")->currentText().toStdString(),
              displayName(c.style));
    // The tray reads the style straight from the defaults, apart from the pane, so both are
    // checked.
    EXPECT_EQ(TrayScene::iconStyle(p.desktop.userDefaults), c.style);
    LanguageSettingsView language(desktop);
    EXPECT_EQ(language.findChild<QComboBox*>("language")->currentText().toStdString(), c.language);

    // The hotkey service: Right Alt dictates only when it is the key read.
    p.launch(true);
    // Right Option is pressed whatever key was read. Listening must follow only when it is the
    // stored hotkey, so no fallen-back or out-of-range value makes it dictate.
    p.at(1.0, [&] { p.desktop.modifierTap.press(mac::kRightOption); });
    EXPECT_EQ(p.state().dictationStatus() == DictationStatus::listening,
              c.hotkey == mac::kRightOption);
    p.at(1.5, [&] { p.desktop.modifierTap.release(mac::kRightOption); });

    EXPECT_EQ(p.state().totalWords(), c.total);
    {
      AboutSettingsView about(desktop);
      // The About pane formats the total with the default locale, set to English (US) above, so
      // the label is compared with wordsLine rather than a fixed string.
      EXPECT_EQ(about.findChild<QLabel*>("wordsDictated")->text(),
                AboutSettingsView::wordsLine(c.total, QLocale()));
    }
    // A key code that is not a modifier, such as 100, gets no dictation at all. Pressing Left
    // Option must leave the status idle, and the case ends before the dictation checks.
    if (!platform::ModifierState::isModifierKey(static_cast<int>(c.hotkey))) {
      p.at(2.0, [&] { p.desktop.modifierTap.press(mac::kLeftOption); });
      EXPECT_EQ(p.state().dictationStatus(), DictationStatus::idle) << "no key dictates";
      continue;
    }
    const int key = static_cast<int>(c.hotkey);
    p.at(2.0, [&] { p.desktop.modifierTap.press(key); });
    // 8000 samples at the 16000 Hz mono format set above is half a second of audio, fed between
    // the press at 2.0 and the release at 3.0.
    p.at(2.25, [&] { p.feed(8000); });
    p.at(3.0, [&] { p.desktop.modifierTap.release(key); });
    EXPECT_EQ(p.state().lastTranscription(), "hello world");
    // With a stored total of kMost, the count stays at kMost after the two words.
    EXPECT_EQ(p.state().totalWords(), c.totalAfter);
  }
}

}  // namespace
}  // namespace dictello
