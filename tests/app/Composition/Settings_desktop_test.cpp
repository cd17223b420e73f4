// Settings on the real desktop, with onboarding done and Parakeet v2 in use: the Models
// pane downloads v3 from the hub double with its status and a rising bar, switches back
// and forth, a Right Alt dictation with v3 lands in a Qt field, and v2 is deleted after
// the confirmation; then the Hotkey pane records Left Control and a dictation held on it
// lands too. Settings opens from the menu-bar window's command; clicks and keys go through
// the X server, as a user's would.
#include "app/Composition/DictelloApp.hpp"
#include "app/Composition/LinuxDesktop.hpp"
#include "app/Extensions/Logger.hpp"
#include "app/Models/AppState.hpp"
#include "app/Models/AsrModelInfo.hpp"
#include "app/Models/SettingsKeys.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Views/MenuBar/StatusBarPopup.hpp"
#include "app/Views/MenuBar/TrayScene.hpp"
#include "app/Views/Settings/HotkeySettingsView.hpp"
#include "app/Views/Settings/ModelSettingsView.hpp"
#include "app/Views/Settings/SettingsView.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/AppOnTheDesktop.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/PulseTestSource.hpp"
#include "tests/support/ScriptedConfirmer.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/forge/Layout.hpp"
#include "tools/forge/ToneSet.hpp"
#include "tools/hubdouble/HubDouble.hpp"

#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace dictello {
namespace {

using testsupport::processEventsUntil;
using testsupport::visibleButton;

constexpr std::int64_t kMacLeftControl = 59;

// What the Models pane showed during an action, read at every turn of the event loop
// (reports that come within one turn are seen only as the last of them).
struct ActionSeen {
  std::vector<std::string> statuses;      // each change, in order
  std::vector<double> downloadFractions;  // each change of the download's share, up to 0.5
};

// Runs until the pane's action has ended: no row busy and the model active, or a failure.
bool watchAction(ModelSettingsView& pane, AsrModelInfo model, ActionSeen& seen, double seconds) {
  return processEventsUntil(
      [&] {
        const std::string& status = pane.downloadStatus();
        if (seen.statuses.empty() || seen.statuses.back() != status)
          seen.statuses.push_back(status);
        const double fraction = pane.downloadProgress();
        auto& fractions = seen.downloadFractions;
        // The download fills the first half; loading then moves between 0.5 and 1.
        if (status.starts_with("DOWNLOADING") && fraction <= 0.5 &&
            (fractions.empty() || (fractions.back() < 0.5 && fractions.back() != fraction))) {
          fractions.push_back(fraction);
        }
        if (pane.downloadingModel()) return false;
        return pane.activeModel() == model || status.find("failed") != std::string::npos;
      },
      seconds);
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Opens Settings as a user does, from the menu-bar window (as a click on the tray icon
// opens it) and its Settings command, and moves it to (40, 40), away from other windows.
void openSettings(DictelloApp& app, testsupport::XTestInput& input, SettingsView*& settings) {
  app.tray().togglePopup();
  // (The popup goes once dismissed.)
  QPointer<QWidget> menuBar = app.tray().popup();
  if (menuBar.isNull()) menuBar = app.tray().fallbackWindow();
  ASSERT_FALSE(menuBar.isNull());
  ASSERT_TRUE(processEventsUntil([&] { return menuBar->isVisible(); }, 10));
  auto* settingsCommand = menuBar->findChild<QWidget*>("settingsButton");
  ASSERT_NE(settingsCommand, nullptr);
  input.click(settingsCommand);
  QWidget* window = nullptr;
  ASSERT_TRUE(processEventsUntil(
      [&] {
        window = app.scenes().window("settings");
        return window != nullptr && window->isVisible() && window->windowHandle()->isExposed();
      },
      10));
  settings = dynamic_cast<SettingsView*>(window);
  ASSERT_NE(settings, nullptr);
  window->move(40, 40);
  ASSERT_TRUE(processEventsUntil(
      [&] {
        return window->pos() == QPoint(40, 40) && (menuBar.isNull() || !menuBar->isVisible());
      },
      10));
}

// Clicks the tab bar's tab `index`; true once it is selected. A click that the server
// delivers before the window has settled at its place is lost, so it is made again (a
// second click on the tab selects nothing else).
bool selectSettingsTab(SettingsView& settings, testsupport::XTestInput& input, int index) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto rects = settings.tabBar()->itemRects();
    input.click(settings.tabBar(), rects[index].center().toPoint());
    if (processEventsUntil([&] { return settings.selectedTab() == index; }, 2)) return true;
  }
  return false;
}

TEST(SettingsOnTheDesktop, ModelsDownloadSwitchDeleteAndARecordedHotkeyDictate) {
  if (!testsupport::desktopSessionRuns())
    GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
  testsupport::DesktopLock lock;
  testsupport::TempDir home;
  const AsrModelInfo v2(AsrModelInfo::v2), v3(AsrModelInfo::v3);

  // The hub double serves the v3 tone set, slowly enough that the download is seen.
  forge::ToneSet tonesV2;
  forge::ToneSet tonesV3(forge::ToneSetOptions{forge::Layout::v3()});
  tonesV3.build().writeRepository(home / "hub" / v3.korvaneVersion().repo().remotePath());
  hubdouble::HubDouble hub(home / "hub");
  hub.dripFile("*", 16 * 1024, std::chrono::milliseconds(20));

  testsupport::ScopedEnvironment environment(
      testsupport::appEnvironment(home.path(), hub.baseURL()));
  Logger::startNewRunForTesting();
  const auto logFile = home / ".dictello.log";
  tonesV2.write(AsrModelInfo::modelsDirectory());

  const auto schedule = testsupport::helloWorldSchedule();
  const std::string expected = tonesV3.expect(schedule).text;
  ASSERT_EQ(expected, "hello world");
  const std::vector<float> recording = testsupport::recordingAt48k(tonesV3, schedule);
  auto source = testsupport::PulseTestSource::fed(48000);

  testsupport::desktopApplication();
  // Away from the settings window, so that no click meant for it lands here.
  testsupport::PasteTarget target(QPoint(760, 480));
  QLineEdit* field = target.field;

  KorvaneSpeechEngine engine;
  LinuxDesktop desktop({source->sourceName(), home / "config" / "Dictello.conf"});
  desktop.services().userDefaults.setBool(AppState::isOnboardingCompleteKey, true);
  DictelloApp app(desktop.services(), engine);
  app.start();
  // Onboarding is done: v2 loads at start-up and no onboarding window comes.
  ASSERT_TRUE(
      processEventsUntil([&] { return app.transcriptionService().currentModel() == v2; }, 60))
      << testsupport::readFile(logFile);
  EXPECT_EQ(app.scenes().window("onboarding"), nullptr);

  testsupport::XTestInput input;
  SettingsView* settings = nullptr;
  ASSERT_NO_FATAL_FAILURE(openSettings(app, input, settings));
  QWidget* window = settings;
  testsupport::ScriptedConfirmer confirmer;
  settings->setConfirmer(&confirmer);
  auto selectTab = [&](int index) { return selectSettingsTab(*settings, input, index); };
  ASSERT_TRUE(selectTab(1));
  auto* models = dynamic_cast<ModelSettingsView*>(settings->pane());
  ASSERT_NE(models, nullptr);
  EXPECT_TRUE(models->isDownloaded(v2));
  EXPECT_FALSE(models->isDownloaded(v3));
  EXPECT_EQ(models->activeModel(), v2);

  // Download v3: the opening text, the hub's bytes, the load, and v3 active at the end.
  auto* download = visibleButton(models, "download-parakeet-v3");
  ASSERT_NE(download, nullptr);
  input.click(download);
  ActionSeen seen;
  ASSERT_TRUE(watchAction(*models, v3, seen, 120)) << testsupport::readFile(logFile);
  EXPECT_TRUE(contains(seen.statuses, "DOWNLOADING PARAKEET V3")) << testsupport::readFile(logFile);
  EXPECT_EQ(models->downloadStatus(), "") << testsupport::readFile(logFile);
  ASSERT_GE(seen.downloadFractions.size(), 3u);
  EXPECT_TRUE(std::is_sorted(seen.downloadFractions.begin(), seen.downloadFractions.end()));
  EXPECT_GT(seen.downloadFractions.back(), seen.downloadFractions.front());
  EXPECT_LE(seen.downloadFractions.back(), 0.5);
  EXPECT_EQ(models->activeModel(), v3);
  EXPECT_TRUE(models->isDownloaded(v3));
  EXPECT_EQ(app.transcriptionService().currentModel(), v3);
  EXPECT_EQ(AsrModelInfo::activeModel(desktop.services().userDefaults), v3);

  // Use v2, then Use v3: each switch loads the files on disk (too fast for its reports to
  // be seen one by one here; the pane's own tests go through them).
  for (AsrModelInfo model : {v2, v3}) {
    SCOPED_TRACE(model.id());
    auto* use = visibleButton(models, ("use-" + model.id()).c_str());
    ASSERT_NE(use, nullptr);
    input.click(use);
    ActionSeen switched;
    ASSERT_TRUE(watchAction(*models, model, switched, 60)) << testsupport::readFile(logFile);
    EXPECT_EQ(models->downloadStatus(), "");
    EXPECT_EQ(models->activeModel(), model);
    EXPECT_EQ(app.transcriptionService().currentModel(), model);
  }

  // A dictation held on Right Alt, recognised by v3, is pasted into the field; a later
  // one comes with a space before it.
  auto dictateInto = [&](unsigned key, const std::string& text) {
    field->clear();
    target.window.activateWindow();
    field->setFocus();
    EXPECT_TRUE(processEventsUntil([&] { return QApplication::focusWidget() == field; }, 10));
    EXPECT_TRUE(testsupport::dictateHolding(input, key, *source, recording, [&] {
      return app.appState().dictationStatus() == DictationStatus::listening;
    }));
    return processEventsUntil([&] { return field->text().toStdString() == text; }, 60);
  };
  EXPECT_TRUE(dictateInto(testsupport::kXKeyRightAlt, expected))
      << "field: " << field->text().toStdString() << "\n"
      << testsupport::readFile(logFile);

  // Delete v2 once the confirmation says so.
  auto* trash = visibleButton(models, "delete-parakeet-v2");
  ASSERT_NE(trash, nullptr);
  input.click(trash);
  ASSERT_TRUE(processEventsUntil([&] { return confirmer.pending != nullptr; }, 10));
  EXPECT_EQ(confirmer.requests.back().message.toStdString(),
            "Delete Parakeet v2? You can re-download it later.");
  confirmer.answer(true);
  ASSERT_TRUE(processEventsUntil([&] { return !models->isDownloaded(v2); }, 20))
      << models->downloadStatus();
  EXPECT_FALSE(std::filesystem::exists(v2.modelDirectory()));
  EXPECT_EQ(models->downloadStatus(), "");
  EXPECT_NE(visibleButton(models, "download-parakeet-v2"), nullptr);

  // Hotkey: a click on the pill, then Left Control pressed and released.
  ASSERT_TRUE(selectTab(2));
  auto* hotkey = dynamic_cast<HotkeySettingsView*>(settings->pane());
  ASSERT_NE(hotkey, nullptr);
  auto* pill = hotkey->findChild<QWidget*>("keyPill");
  ASSERT_NE(pill, nullptr);
  window->activateWindow();
  ASSERT_TRUE(processEventsUntil([&] { return QApplication::activeWindow() == window; }, 10));
  input.click(pill);
  ASSERT_TRUE(processEventsUntil([&] { return hotkey->isRecording(); }, 10));
  input.press(testsupport::kXKeyLeftControl);
  input.release(testsupport::kXKeyLeftControl);
  ASSERT_TRUE(processEventsUntil([&] { return !hotkey->isRecording(); }, 10));
  EXPECT_EQ(hotkey->hotkeyKeyCode(), kMacLeftControl);
  EXPECT_EQ(desktop.services().userDefaults.integer(SettingsKeys::hotkeyKeyCode), kMacLeftControl);

  // The new key applies without a restart, and the pane asks for none.
  EXPECT_EQ(hotkey->findChild<QWidget*>("restartButton"), nullptr);
  EXPECT_TRUE(dictateInto(testsupport::kXKeyLeftControl, " " + expected))
      << "field: " << field->text().toStdString() << "\n"
      << testsupport::readFile(logFile);
}

// A switch to a model whose folder the loader finds at fault, with no hub to fetch it
// again from: the loader removes the folder, the fetch fails, and the pane shows what the
// store now holds, Download on that row, with no bar left behind. A folder that lacks a
// model's data file offers Download from the start.
TEST(SettingsOnTheDesktop, AFailedSwitchLeavesTheRowOfferingDownload) {
  if (!testsupport::desktopSessionRuns())
    GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
  testsupport::DesktopLock lock;
  testsupport::TempDir home;
  const AsrModelInfo v2(AsrModelInfo::v2), v3(AsrModelInfo::v3);
  const std::string closed = "http://127.0.0.1:" + std::to_string(hubdouble::unusedLoopbackPort());
  testsupport::ScopedEnvironment environment(testsupport::appEnvironment(home.path(), closed));
  Logger::startNewRunForTesting();
  const auto logFile = home / ".dictello.log";
  forge::ToneSet().write(AsrModelInfo::modelsDirectory());
  forge::ToneSet(forge::ToneSetOptions{forge::Layout::v3()}).write(AsrModelInfo::modelsDirectory());
  // A vocabulary without tokens: the loader refuses the folder's contents.
  testsupport::writeFile(v3.modelDirectory() / "parakeet_vocab.json", "[]");

  testsupport::desktopApplication();
  KorvaneSpeechEngine engine;
  auto source = testsupport::PulseTestSource::fed(48000);
  LinuxDesktop desktop({source->sourceName(), home / "config" / "Dictello.conf"});
  desktop.services().userDefaults.setBool(AppState::isOnboardingCompleteKey, true);
  DictelloApp app(desktop.services(), engine);
  app.start();
  ASSERT_TRUE(
      processEventsUntil([&] { return app.transcriptionService().currentModel() == v2; }, 60))
      << testsupport::readFile(logFile);

  testsupport::XTestInput input;
  SettingsView* settings = nullptr;
  ASSERT_NO_FATAL_FAILURE(openSettings(app, input, settings));
  ASSERT_TRUE(selectSettingsTab(*settings, input, 1));
  auto* models = dynamic_cast<ModelSettingsView*>(settings->pane());
  ASSERT_NE(models, nullptr);
  auto shows = [&](const std::string& control) {
    return models->findChild<QWidget*>(QString::fromStdString(control))->isVisible();
  };

  auto* use = visibleButton(models, "use-parakeet-v3");
  ASSERT_NE(use, nullptr) << "the folder holds every file of the set";
  input.click(use);
  ActionSeen seen;
  ASSERT_TRUE(watchAction(*models, v3, seen, 60)) << testsupport::readFile(logFile);
  EXPECT_EQ(models->downloadStatus().rfind("Switch failed: Could not connect to the server.", 0),
            0u)
      << models->downloadStatus();
  EXPECT_EQ(app.transcriptionService().currentModel(), std::nullopt);
  EXPECT_FALSE(models->isDownloaded(v3));
  EXPECT_FALSE(shows("active-parakeet-v3"));
  EXPECT_NE(visibleButton(models, "download-parakeet-v3"), nullptr);
  EXPECT_FALSE(shows("progressBar"));
  // The rows have sprung to their looks: the stored choice, v3, is marked.
  EXPECT_TRUE(processEventsUntil(
      [&] { return models->rowActiveLook(v3) == 1 && models->rowActiveLook(v2) == 0; }, 5));
  viewtest::savePng(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                    "desktop-settings-models-failed-switch");

  // A folder that lost a model's data file offers Download when the pane opens again.
  forge::ToneSet(forge::ToneSetOptions{forge::Layout::v3()}).write(AsrModelInfo::modelsDirectory());
  std::filesystem::remove(v3.modelDirectory() / "Encoder.mlmodelc" / "coremldata.bin");
  ASSERT_TRUE(selectSettingsTab(*settings, input, 0));
  ASSERT_TRUE(selectSettingsTab(*settings, input, 1));
  models = dynamic_cast<ModelSettingsView*>(settings->pane());
  ASSERT_NE(models, nullptr);
  EXPECT_FALSE(models->isDownloaded(v3));
  EXPECT_NE(visibleButton(models, "download-parakeet-v3"), nullptr);
  EXPECT_EQ(visibleButton(models, "use-parakeet-v3"), nullptr);
}

// The tray draws the icon style chosen at start. A new one chosen in General keeps
// "Restart to apply" while the chosen style is not the one the tray draws: after another
// tab and back, and in a settings window opened again; choosing the drawn style again
// takes it away, there and in the next window.
TEST(SettingsOnTheDesktop, RestartToApplyShowsWhileTheChosenStyleIsNotTheDrawnOne) {
  if (!testsupport::desktopSessionRuns())
    GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
  testsupport::DesktopLock lock;
  testsupport::TempDir home;
  testsupport::ScopedEnvironment environment(testsupport::appEnvironment(home.path()));
  Logger::startNewRunForTesting();
  testsupport::desktopApplication();
  KorvaneSpeechEngine engine;
  LinuxDesktop desktop({{}, home / "config" / "Dictello.conf"});
  desktop.services().userDefaults.setBool(AppState::isOnboardingCompleteKey, true);
  DictelloApp app(desktop.services(), engine);
  app.start();

  testsupport::XTestInput input;
  SettingsView* settings = nullptr;
  ASSERT_NO_FATAL_FAILURE(openSettings(app, input, settings));
  auto reopenSettings = [&] {
    settings->close();
    ASSERT_TRUE(processEventsUntil(
        [&] {
          return app.scenes().window("settings") == nullptr ||
                 !app.scenes().window("settings")->isVisible();
        },
        10));
    ASSERT_NO_FATAL_FAILURE(openSettings(app, input, settings));
  };
  auto restartShows = [&] {
    auto* button = settings->pane()->findChild<QWidget*>("restartButton");
    return button != nullptr && button->isVisible();
  };
  ASSERT_EQ(settings->selectedTab(), 0);
  EXPECT_FALSE(restartShows());
  auto picker = [&] { return settings->pane()->findChild<QComboBox*>("menuBarIconStyle"); };
  ASSERT_NE(picker(), nullptr);
  const int drawn = picker()->currentIndex();
  picker()->setCurrentIndex(drawn == 0 ? 1 : 0);
  EXPECT_TRUE(restartShows());

  ASSERT_TRUE(selectSettingsTab(*settings, input, 2));
  ASSERT_TRUE(selectSettingsTab(*settings, input, 0));
  EXPECT_TRUE(restartShows()) << "the button went with the pane, the style still not drawn";
  testsupport::processEventsFor(0.5);
  const QRect frame = settings->frameGeometry();
  viewtest::savePng(QGuiApplication::primaryScreen()
                        ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                        .toImage(),
                    "desktop-settings-general-restart-after-tabs");

  ASSERT_NO_FATAL_FAILURE(reopenSettings());
  EXPECT_TRUE(restartShows()) << "a new settings window forgot the style not yet drawn";

  picker()->setCurrentIndex(drawn);
  EXPECT_FALSE(restartShows()) << "the drawn style chosen again still offers a restart";
  ASSERT_NO_FATAL_FAILURE(reopenSettings());
  EXPECT_FALSE(restartShows()) << "a new settings window offers a restart for the drawn style";
}

}  // namespace
}  // namespace dictello
