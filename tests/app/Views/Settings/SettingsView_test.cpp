// First: the fake modifier tap's emit() must come before Qt's macro of that name.
#include "platform/desktop/fake/FakeDesktop.hpp"

#include "app/Views/Settings/SettingsView.hpp"

#include "app/Composition/SceneManager.hpp"
#include "app/ViewSupport/Relauncher.hpp"
#include "app/Views/Kit/SpringCurve.hpp"
#include "app/Views/Kit/ToggleSwitch.hpp"
#include "app/Views/Settings/AboutSettingsView.hpp"
#include "app/Views/Settings/GeneralSettingsView.hpp"
#include "app/Views/Settings/HotkeySettingsView.hpp"
#include "app/Views/Settings/ModelSettingsView.hpp"
#include "platform/desktop/Window.hpp"
#include "platform/desktop/qt/QtApplication.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/ScriptedTranscriptionService.hpp"
#include "tests/support/TempDir.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QTest>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace dictello {
namespace {

using testsupport::ScriptedTranscriptionService;

// Every test gets a fresh temporary XDG data home, a fake desktop whose user defaults back the
// scripted service, and its own scene manager and relauncher, so stored settings never leak from
// one test into another.
class SettingsViewTest : public ::testing::Test {
 protected:
  SettingsViewTest() {
    // Fixes the locale to US English so that figures such as "12,345" format the same on every
    // machine, and registers an onboarding window factory that the onboarding test looks up by
    // name.
    viewtest::application();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    scenes.registerWindow("onboarding", [] {
      auto window = std::make_unique<QWidget>();
      window->setWindowTitle("Welcome to Dictello");
      return window;
    });
  }

  std::unique_ptr<SettingsView> open() {
    // The view is shown so that the isVisible checks and the layout geometry used by clickTab are
    // real.
    auto view = std::make_unique<SettingsView>(service, desktop.services(), scenes, &relauncher);
    view->show();
    return view;
  }

  // Clicks the tab at index, 8 points above its icon (inside the item's top padding).
  void clickTab(SettingsView& view, int index) {
    auto rects = view.tabBar()->itemRects();
    QPointF point(rects[index].center().x(), rects[index].top() + SettingsTabBar::kPaddingY - 8);
    QTest::mouseClick(view.tabBar(), Qt::LeftButton, {}, point.toPoint());
  }

  // Saved once every animation has come to rest and the layouts have followed.
  void save(SettingsView& view, const std::string& name) {
    // One second of fake main-queue time is far longer than the 0.15 s tab fade and the key pill
    // spring, and processEvents then lets the pending layouts run before rendering.
    desktop.mainQueue.advance(1.0);
    QApplication::processEvents();
    viewtest::savePng(viewtest::render(view), name);
  }

  // Members are built in declaration order. The environment reads home.path(), and the service,
  // scenes and relauncher take parts of desktop, so desktop must stay declared ahead of them.
  testsupport::TempDir home;
  testsupport::ScopedEnvironment environment{{{"XDG_DATA_HOME", home.path().string()}}};
  platform::FakeDesktop desktop;
  ScriptedTranscriptionService service{desktop.userDefaults};
  SceneManager scenes{desktop.application};
  Relauncher relauncher{desktop.application, desktop.mainQueue};
};

TEST_F(SettingsViewTest, ANewWindowStartsOnGeneralAndATabClickReplacesThePane) {
  auto view = open();
  // The window is checked at 520 by 400 again after every tab, so no pane may resize it.
  EXPECT_EQ(view->size(), QSize(520, 400));
  EXPECT_EQ(view->selectedTab(), 0);
  // A QPointer becomes null when its widget is deleted, which is how the loop below detects that
  // the old pane was destroyed.
  QPointer<QWidget> general = view->pane();
  ASSERT_NE(qobject_cast<QWidget*>(general), nullptr);
  EXPECT_EQ(general->objectName(), "generalPane");
  save(*view, "settings-general");

  const char* panes[] = {"generalPane", "modelsPane", "hotkeyPane", "aboutPane"};
  const char* pngs[] = {"settings-general", "settings-models", "settings-hotkey", "settings-about"};
  // Visits every other tab and then returns to General, so General is also rebuilt from scratch
  // rather than reused.
  for (int index : {1, 2, 3, 0}) {
    SCOPED_TRACE(index);
    QPointer<QWidget> before = view->pane();
    clickTab(*view, index);
    EXPECT_EQ(view->selectedTab(), index);
    EXPECT_TRUE(before.isNull()) << "the old pane goes with its state";
    EXPECT_EQ(view->pane()->objectName(), panes[index]);
    EXPECT_EQ(view->size(), QSize(520, 400));
    save(*view, pngs[index]);
  }

  QPointer<QWidget> same = view->pane();
  clickTab(*view, 0);
  // Only a click on a different tab replaces the pane.
  EXPECT_EQ(view->pane(), same.data()) << "clicking the selected tab keeps the pane";
}

TEST_F(SettingsViewTest, TabItemsSitSideBySideEach32WiderThanIconOrLabelAndCentred) {
  // Icon widths come first and label widths second. Each item is 32 wider than the wider of its
  // icon and label, for example 40 + 32 = 72 and max(20, 10) + 32 = 52. The four items total 72 +
  // 52 + 70 + 62 = 256, which leaves (520 - 256) / 2 = 132 on each side.
  auto rects = SettingsTabBar::itemRects({40, 10, 38, 30}, 14, 520);
  ASSERT_EQ(rects.size(), 4u);
  EXPECT_DOUBLE_EQ(rects[0].width(), 72);
  EXPECT_DOUBLE_EQ(rects[1].width(), 52);  // the 20-point icon is the wider
  for (std::size_t i = 1; i < rects.size(); ++i)
    EXPECT_DOUBLE_EQ(rects[i].left(), rects[i - 1].right());
  EXPECT_DOUBLE_EQ(rects.front().left(), 520 - rects.back().right());
  EXPECT_DOUBLE_EQ(rects[0].top(), 12);
  // 10 of padding, the 20-point icon, a gap of 5, the 14-point label, then 10 of padding.
  EXPECT_DOUBLE_EQ(rects[0].height(), 10 + 20 + 5 + 14 + 10);
  EXPECT_EQ(SettingsView::tabs().size(), 4u);
  EXPECT_EQ(SettingsView::tabs()[3].name, "About");
}

TEST_F(SettingsViewTest, TheMenuBarsLookupFindsTheSettingsWindow) {
  auto view = open();
  platform::QtApplication application;
  bool found = false;
  // Matches windows as a menu-bar lookup by title or identifier would. found takes the last match,
  // so the matching window must carry exactly that title and identifier.
  for (const auto& window : application.windows()) {
    if (window->isVisible() && (window->title().find("Settings") != std::string::npos ||
                                window->identifier().find("settings") != std::string::npos)) {
      found = window->title() == "Dictello Settings" && window->identifier() == "settings";
    }
  }
  EXPECT_TRUE(found);
}

// The tray draws the style stored at start, as the application notes it in the relauncher:
// the restart is offered while the chosen style is another, in every General pane built
// meanwhile, also of a new window, and goes once the drawn one is chosen again.
TEST_F(SettingsViewTest, GeneralStoresTheStyleAndOffersARestartWhileItIsNotTheOneDrawn) {
  // Records the style the running tray drew, so the restart button shows only while the stored
  // style differs from it.
  relauncher.noteRunningValue("menuBarIconStyle", "signatureLine");
  auto view = open();
  auto* pane = view->pane();
  auto* picker = pane->findChild<QComboBox*>("menuBarIconStyle");
  auto* restart = pane->findChild<QWidget*>("restartButton");
  ASSERT_TRUE(picker && restart);
  EXPECT_EQ(picker->currentText(), "Signature Line");
  EXPECT_FALSE(restart->isVisible());

  // Index 1 stores "minimalPeaks", which differs from the style drawn, so the restart appears at
  // once.
  picker->setCurrentIndex(1);
  EXPECT_EQ(desktop.userDefaults.string("menuBarIconStyle"), "minimalPeaks");
  EXPECT_TRUE(restart->isVisible());
  save(*view, "settings-general-restart");

  auto* toggle = pane->findChild<Kit::ToggleSwitch*>("launchAtLogin");
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(desktop.userDefaults.boolean("launchAtLogin"));

  // Switching away and back rebuilds the General pane, so the restart button, the picker and the
  // toggle must all be rebuilt from the stored values and the relauncher.
  clickTab(*view, 3);
  clickTab(*view, 0);
  pane = view->pane();
  EXPECT_TRUE(pane->findChild<QWidget*>("restartButton")->isVisible());
  EXPECT_EQ(pane->findChild<QComboBox*>("menuBarIconStyle")->currentText(), "Minimal Peaks");
  EXPECT_TRUE(pane->findChild<Kit::ToggleSwitch*>("launchAtLogin")->isChecked());

  // Back to the style drawn: nothing to restart for, here and in a new window.
  pane->findChild<QComboBox*>("menuBarIconStyle")->setCurrentIndex(0);
  EXPECT_EQ(desktop.userDefaults.string("menuBarIconStyle"), "signatureLine");
  EXPECT_FALSE(pane->findChild<QWidget*>("restartButton")->isVisible());
  save(*view, "settings-general-drawn-style");
  // Destroys the window, so the new one rebuilds everything from stored state.
  view.reset();
  view = open();
  picker = view->pane()->findChild<QComboBox*>("menuBarIconStyle");
  EXPECT_EQ(picker->currentText(), "Signature Line");
  EXPECT_FALSE(view->pane()->findChild<QWidget*>("restartButton")->isVisible());

  // Picks a third style that also differs from the drawn one, so a freshly opened window must
  // offer the restart.
  picker->setCurrentIndex(2);
  view.reset();
  view = open();
  EXPECT_TRUE(view->pane()->findChild<QWidget*>("restartButton")->isVisible());
  QTest::mouseClick(view->pane()->findChild<QWidget*>("restartButton"), Qt::LeftButton);
  // The new instance starts immediately, while the old one terminates only after kQuitDelaySeconds
  // of main-queue time.
  EXPECT_EQ(desktop.application.newInstanceCount(), 1u);
  desktop.mainQueue.advance(Relauncher::kQuitDelaySeconds);
  EXPECT_EQ(desktop.application.terminateCount(), 1u);
}

TEST_F(SettingsViewTest, ShowOnboardingClearsTheFlagAndBringsUpTheOnboardingWindow) {
  // The flag is set first so that its clearing by the button can be seen.
  desktop.userDefaults.setBool("isOnboardingComplete", true);
  auto view = open();
  QTest::mouseClick(view->pane()->findChild<QWidget*>("showOnboarding"), Qt::LeftButton);
  EXPECT_FALSE(desktop.userDefaults.boolean("isOnboardingComplete"));
  EXPECT_EQ(desktop.application.policyHistory().back(), platform::ActivationPolicy::regular);
  EXPECT_NE(scenes.window("onboarding"), nullptr);
  EXPECT_EQ(desktop.application.activationCount(), 1u);
  EXPECT_TRUE(view->isVisible()) << "the settings window stays";
}

// A key event as the X11 platform makes it, sent to the focused widget.
void sendKey(QWidget* to, QEvent::Type type, quint32 x11Keycode, Qt::Key key) {
  // The X11 keycode is passed as the native scan code, which is where the key handling is expected
  // to read it.
  QKeyEvent event(type, key, Qt::NoModifier, x11Keycode, 0, 0);
  QApplication::sendEvent(to, &event);
}

TEST_F(SettingsViewTest, HotkeyRecordsRightAltAndIgnoresAAndCapsLock) {
  // Stored code 56 reads as Left Shift. The X11 keycodes sent later, 50 and 108, are stored as 56
  // and 61, so the pane translates keycodes rather than storing them raw.
  desktop.userDefaults.setInteger("hotkeyKeyCode", 56);
  auto view = open();
  clickTab(*view, 2);
  auto* pane = static_cast<HotkeySettingsView*>(view->pane());
  auto* pill = pane->findChild<KeyPill*>("keyPill");
  EXPECT_EQ(pill->text(), "Left Shift");
  // The hotkey service takes a new key at once: the pane never asks for a restart.
  auto restartAsked = [&] {
    auto* button = view->pane()->findChild<QWidget*>("restartButton");
    // The pane may have no restart button at all, and isVisibleTo also counts a button hidden by
    // an ancestor as not asked.
    return button != nullptr && button->isVisibleTo(view.get());
  };
  EXPECT_FALSE(restartAsked());

  QTest::mouseClick(pill, Qt::LeftButton);
  EXPECT_TRUE(pill->isRecording());
  save(*view, "settings-hotkey-recording");
  // A and Caps Lock are not accepted: recording goes on and the stored code stays 56.
  sendKey(pill, QEvent::KeyPress, 38, Qt::Key_A);
  sendKey(pill, QEvent::KeyRelease, 38, Qt::Key_A);
  sendKey(pill, QEvent::KeyPress, 66, Qt::Key_CapsLock);
  sendKey(pill, QEvent::KeyRelease, 66, Qt::Key_CapsLock);
  EXPECT_TRUE(pill->isRecording());
  EXPECT_EQ(desktop.userDefaults.integer("hotkeyKeyCode"), 56);

  // A press alone is enough to record; no release is sent.
  sendKey(pill, QEvent::KeyPress, 108, Qt::Key_AltGr);
  EXPECT_EQ(desktop.userDefaults.integer("hotkeyKeyCode"), 61);
  EXPECT_FALSE(pill->isRecording());
  EXPECT_EQ(pill->text(), "Right Alt");
  EXPECT_FALSE(restartAsked());
  save(*view, "settings-hotkey-recorded");

  // Mapped back to the key it had.
  QTest::mouseClick(pill, Qt::LeftButton);
  sendKey(pill, QEvent::KeyPress, 50, Qt::Key_Shift);
  EXPECT_EQ(desktop.userDefaults.integer("hotkeyKeyCode"), 56);
  EXPECT_EQ(pill->text(), "Left Shift");
  EXPECT_FALSE(restartAsked());

  // A key written elsewhere (the warm-up) shows while the pane is up.
  desktop.userDefaults.setInteger("hotkeyKeyCode", 59);
  // settle lets the defaults observers run so that the shown pane picks up the new value.
  desktop.settle();
  EXPECT_EQ(pill->text(), "Left Ctrl");

  // Leaving the tab while recording ends the recording: no later key is taken.
  QTest::mouseClick(pill, Qt::LeftButton);
  clickTab(*view, 3);
  // The Shift press goes to the window after the tab change and must leave 59 stored.
  sendKey(view.get(), QEvent::KeyPress, 50, Qt::Key_Shift);
  EXPECT_EQ(desktop.userDefaults.integer("hotkeyKeyCode"), 59);
  clickTab(*view, 2);
  EXPECT_FALSE(view->pane()->findChild<KeyPill*>("keyPill")->isRecording());
  EXPECT_FALSE(restartAsked());
}

TEST_F(SettingsViewTest, ATabChangeEasesTheTwoItemsAndFadesToTheNewPaneOver015Seconds) {
  auto view = open();
  auto* bar = view->tabBar();
  clickTab(*view, 1);
  EXPECT_EQ(view->pane()->objectName(), "modelsPane") << "the new pane is there at once";
  EXPECT_TRUE(view->paneArea()->isTransitioning());
  // Ease-in-out: slow at both ends, half way at half time.
  const double quarter = Kit::CubicBezier::easeInOut().valueAt(0.25);
  EXPECT_LT(quarter, 0.25);
  struct Instant {
    double t, eased;
  } instants[] = {{0, 0}, {0.0375, quarter}, {0.075, 0.5}, {0.15, 1}};
  double now = 0;
  for (const auto& instant : instants) {
    SCOPED_TRACE(instant.t);
    // advance takes a delta, so only the time since the previous instant is added.
    desktop.mainQueue.advance(instant.t - now);
    now = instant.t;
    EXPECT_NEAR(bar->emphasis(1), instant.eased, 1e-6);
    EXPECT_NEAR(bar->emphasis(0), 1 - instant.eased, 1e-6);
    // The tab emphasis and the pane fade share one progress, so both items and the pane must agree
    // at each instant.
    EXPECT_NEAR(view->paneArea()->progress(), instant.eased, 1e-6);
    if (instant.t == 0.075)
      viewtest::savePng(viewtest::render(*view), "settings-tab-change-halfway");
  }
  EXPECT_FALSE(view->paneArea()->isTransitioning());
  // At rest the selected icon shows at 0.7 and an unselected label at 0.25, and the midpoint value
  // 0.45 checks the opacity in between.
  EXPECT_DOUBLE_EQ(SettingsTabBar::iconOpacity(bar->emphasis(1)), 0.7);
  EXPECT_DOUBLE_EQ(SettingsTabBar::labelOpacity(bar->emphasis(0)), 0.25);
  EXPECT_NEAR(SettingsTabBar::iconOpacity(0.5), 0.45, 1e-12);
}

TEST_F(SettingsViewTest, TheKeyPillSpringsToItsRecordingLookAndBack) {
  auto view = open();
  clickTab(*view, 2);
  desktop.mainQueue.advance(1.0);
  auto* pill = static_cast<KeyPill*>(view->pane()->findChild<KeyPill*>("keyPill"));
  // Measured after the pane has settled, so the idle width carries no animation.
  const int idleWidth = pill->sizeHint().width();
  EXPECT_EQ(pill->recordingLook(), 0);

  QTest::mouseClick(pill, Qt::LeftButton);
  ASSERT_TRUE(pill->isRecording());
  // A reference curve from 0 to 1 with the theme's spring, which the pill's recording look must
  // track exactly.
  const Kit::SpringCurve spring(Theme::spring, 0.0, 1.0);
  EXPECT_EQ(pill->recordingLook(), 0);
  // At the instant of the click the width has not moved, because it follows the same spring as the
  // look.
  EXPECT_EQ(pill->sizeHint().width(), idleWidth) << "the width springs too";
  desktop.mainQueue.advance(0.1);
  EXPECT_NEAR(pill->recordingLook(), 0.509, 5e-4);
  EXPECT_NEAR(pill->recordingLook(), spring.position(0.1), 1e-9);
  // Outline opacity runs from 0.08 when idle to 0.08 + 0.22 = 0.3 while recording, scaled by the
  // look.
  EXPECT_NEAR(pill->outlineOpacity(pill->recordingLook()), 0.08 + 0.22 * spring.position(0.1),
              1e-9);
  EXPECT_GT(pill->sizeHint().width(), idleWidth);
  desktop.mainQueue.advance(1.0);
  EXPECT_EQ(pill->recordingLook(), 1);
  EXPECT_DOUBLE_EQ(pill->outlineOpacity(1), 0.3);
  EXPECT_DOUBLE_EQ(pill->outlineWidth(1), 1);
  EXPECT_DOUBLE_EQ(KeyPill::textOpacity(1), 0.4);
  const int recordingWidth = pill->sizeHint().width();
  // When recording, the width is the rounded-up advance of the prompt text plus 28.
  EXPECT_EQ(recordingWidth,
            std::ceil(QFontMetricsF(pill->font()).horizontalAdvance("Press any key...")) + 28);

  // A second click stops it: the same spring back.
  QTest::mouseClick(pill, Qt::LeftButton);
  desktop.mainQueue.advance(0.1);
  // Stopping mirrors the start: after 0.1 s the look equals 1 minus the spring's position.
  EXPECT_NEAR(pill->recordingLook(), 1 - spring.position(0.1), 1e-9);
  desktop.mainQueue.advance(1.0);
  EXPECT_EQ(pill->recordingLook(), 0);
  EXPECT_DOUBLE_EQ(pill->outlineOpacity(0), 0.08);
  EXPECT_DOUBLE_EQ(pill->outlineWidth(0), 0.5);
  EXPECT_DOUBLE_EQ(KeyPill::textOpacity(0), 0.8);
  EXPECT_EQ(pill->sizeHint().width(), idleWidth);
}

TEST_F(SettingsViewTest, AboutShowsTheTimeSavedAndFollowsTheStoredTotalWhileShown) {
  auto view = open();
  clickTab(*view, 3);
  auto* pane = view->pane();
  auto* block = pane->findChild<QWidget*>("timeSavedBlock");
  auto* timeSaved = pane->findChild<QLabel*>("timeSaved");
  auto* words = pane->findChild<QLabel*>("wordsDictated");
  // With no words stored, the time-saved block stays hidden.
  EXPECT_FALSE(block->isVisible());
  EXPECT_EQ(pane->findChild<QLabel*>("version")->text().left(1), "v");
  save(*view, "settings-about-empty");

  struct Case {
    std::int64_t total;
    const char* shown;
  } cases[] = {{1, "0s"},    {93, "59s"},     {94, "1m"},     {5599, "59m"},
               {5600, "1h"}, {5694, "1h 1m"}, {56000, "10h"}, {12345, "2h 12m"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    desktop.userDefaults.setInteger("totalWords", c.total);  // as the pipeline adds to it
    desktop.settle();
    EXPECT_TRUE(block->isVisible());
    EXPECT_EQ(timeSaved->text(), c.shown);
  }
  // The words line shows the last total, 12345, grouped for the US locale set in the fixture.
  EXPECT_EQ(words->text(), "saved \u00B7 12,345 words dictated");
  save(*view, "settings-about");

  QTest::mouseClick(pane->findChild<QWidget*>("siteLink"), Qt::LeftButton);
  EXPECT_EQ(desktop.application.openedURLs(),
            std::vector<std::string>{std::string(AboutSettingsView::siteAddress)});
}

// The models' licence asks for their attribution: one line, whole, within the window also
// when the time saved is shown.
TEST_F(SettingsViewTest, AboutNamesTheSpeechModelsAndTheirLicence) {
  // The total is stored before opening so that the time-saved block is shown, which is the taller
  // layout the licence line must still fit beside.
  desktop.userDefaults.setInteger("totalWords", 12345);
  auto view = open();
  clickTab(*view, 3);
  save(*view, "settings-about-licence");
  auto* licence = view->pane()->findChild<QLabel*>("licenceLine");
  ASSERT_NE(licence, nullptr);
  EXPECT_TRUE(licence->isVisible());
  EXPECT_EQ(licence->text(), "Speech models: NVIDIA Parakeet TDT 0.6B v2 and v3, CC-BY-4.0");
  // Every label must get at least its size hint, and its bottom edge must lie within the window's
  // height.
  for (QLabel* label : view->pane()->findChildren<QLabel*>()) {
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_GE(label->height(), label->sizeHint().height()) << "squeezed";
    EXPECT_GE(label->width(), label->sizeHint().width()) << "cut";
    EXPECT_LE(label->mapTo(view.get(), QPoint(0, label->height())).y(), SettingsView::height);
  }
}

TEST(AboutSettingsView, TheWordsLineGroupsByLocaleAndTheFigureNever) {
  EXPECT_EQ(AboutSettingsView::wordsLine(12345, QLocale(QLocale::English, QLocale::UnitedStates)),
            "saved \u00B7 12,345 words dictated");
  // The line has no singular form: one word reads "1 words".
  EXPECT_EQ(AboutSettingsView::wordsLine(1, QLocale(QLocale::English, QLocale::UnitedStates)),
            "saved \u00B7 1 words dictated");
  EXPECT_EQ(AboutSettingsView::wordsLine(12345, QLocale(QLocale::German, QLocale::Germany)),
            "saved \u00B7 12.345 words dictated");
}

TEST_F(SettingsViewTest, ThePanesNoTabShowsBuildAndTheLanguageIsStored) {
  // These panes are reached by no tab, so they are built alone at the content size 520 by 340 and
  // filled so that the saved images have a background.
  AudioSettingsView audio;
  audio.resize(520, 340);
  audio.setAutoFillBackground(true);
  std::vector<std::string> shown;
  for (const QLabel* label : audio.findChildren<QLabel*>())
    shown.push_back(QTextDocumentFragment::fromHtml(label->text()).toPlainText().toStdString());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Input device", "System default",
                       "Voice activity detection automatically detects when you start and stop "
                       "speaking. Audio is captured at 48kHz and processed locally on this "
                       "computer."}));
  EXPECT_TRUE(audio.findChildren<QAbstractButton*>().isEmpty()) << "nothing to act on";
  viewtest::savePng(viewtest::render(audio), "settings-audio");
  LanguageSettingsView language(desktop.services());
  language.resize(520, 340);
  language.setAutoFillBackground(true);
  auto* picker = language.findChild<QComboBox*>("language");
  EXPECT_EQ(picker->currentText(), "English (US)");
  // Index 3 is stored as "fr-FR" at once, without any confirming step.
  picker->setCurrentIndex(3);
  EXPECT_EQ(desktop.userDefaults.string("dictationLanguage"), "fr-FR");
  viewtest::savePng(viewtest::render(language), "settings-language");
}

}  // namespace
}  // namespace dictello
