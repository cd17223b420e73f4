// The tray scene off screen (where no tray exists): the fallback window, the popup's
// placement and toggle, and the context menu's commands.
#include "platform/desktop/fake/FakeDesktop.hpp"

#include "app/Models/AppState.hpp"
#include "app/ViewSupport/AppStateSignals.hpp"
#include "app/Views/MenuBar/MenuBarButton.hpp"
#include "app/Views/MenuBar/StatusBarPopup.hpp"
#include "app/Views/MenuBar/TrayScene.hpp"
#include "tests/app/LogSandbox.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

#include <algorithm>

namespace dictello {
namespace {

// The cases trace the placement of a popup 260 wide: it is centred by taking 130 off the icon's
// middle (600 + 11 − 130 = 481) and hangs 4 points below the icon's bottom at 1 + 22, giving y 27.
// At the right edge, 1298 would end past 1440, so x is held at 1440 − 260 = 1180; at the left,
// −117 is held at 0. In a bottom bar it sits above the icon: 877 − 4 − 200 = 673.
TEST(StatusBarPopupPlacement, HangsCentredUnderTheIconAndStaysOnTheScreen) {
  struct Case {
    const char* name;
    QRect icon;
    QPoint pointer;
    QPoint expected;
  };
  const QSize size(260, 200);
  const QRect screen(0, 0, 1440, 900);
  // An empty icon rectangle makes the placement use the pointer instead, as 300 − 130 = 170 for x.
  const Case cases[] = {
      {"in the middle of a top bar", {600, 1, 22, 22}, {}, {481, 27}},
      {"at the right edge", {1417, 1, 22, 22}, {}, {1180, 27}},
      {"at the left edge", {2, 1, 22, 22}, {}, {0, 27}},
      {"in a bottom bar: above the icon", {700, 877, 22, 22}, {}, {581, 673}},
      {"no icon geometry: under the pointer", {}, {300, 10}, {170, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusBarPopup::placement(c.icon, size, screen, c.pointer), c.expected);
  }
}

// Members are built in the order declared: the state reads the fake desktop's user defaults, and
// the signals wrap that state on the desktop's main queue, so the desktop must stay above them.
// The two commands only record their names in steps, which the cases compare.
class TraySceneTest : public ::testing::Test {
 protected:
  TraySceneTest() {
    viewtest::application();
    actions.openSettings = [this] { steps.push_back("open settings"); };
    actions.terminate = [this] { steps.push_back("terminate"); };
  }

  testing::LogSandbox log;
  platform::FakeDesktop desktop;
  AppState state{desktop.userDefaults};
  AppStateSignals stateSignals{state, desktop.mainQueue};
  MenuBarActions actions;
  std::vector<std::string> steps;
};

TEST_F(TraySceneTest, WithoutATrayTheMenuBarViewOpensInAWindowThatSaysStatusBar) {
  TrayScene tray(stateSignals, desktop.services(), actions);
  // Off screen there is no system tray, and the rest of this case depends on that.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  // show() returns false when there is no tray and opens the fallback window instead.
  EXPECT_FALSE(tray.show());
  auto lines = log.systemLog.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[Dictello] No system tray \u2014 the menu-bar window opens as a window"),
            lines.end());
  QWidget* window = tray.fallbackWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_NE(std::string(window->metaObject()->className()).find("StatusBar"), std::string::npos);
  viewtest::savePng(viewtest::render(*window), "tray-fallback-window");

  // Settings dismisses by minimising, so the commands stay within reach.
  window->findChild<MenuBarButton*>("settingsButton")->click();
  // The button ran the settings command once and minimised the window, and the scene still holds
  // that same window rather than a new one.
  EXPECT_EQ(steps, std::vector<std::string>{"open settings"});
  EXPECT_TRUE(window->isMinimized());
  EXPECT_EQ(tray.fallbackWindow(), window);
}

TEST_F(TraySceneTest, AskedToShowItsWindowItBringsItOutAndNeverClosesIt) {
  // With a tray: the window under the icon opens, and a second request leaves it open.
  {
    TrayScene tray(stateSignals, desktop.services(), actions);
    tray.showMenuBarWindow();
    // A QPointer turns null once its widget is deleted, so it shows whether the second request
    // closed the popup.
    QPointer<StatusBarPopup> popup = tray.popup();
    ASSERT_TRUE(popup);
    tray.showMenuBarWindow();
    // Runs pending deleteLater requests, so a popup closed by the second request would already be
    // gone at the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(popup && popup->isVisible());
  }
  // Without one: the window, minimised by its Settings command, comes back.
  TrayScene tray(stateSignals, desktop.services(), actions);
  ASSERT_FALSE(tray.show());
  QWidget* window = tray.fallbackWindow();
  window->findChild<MenuBarButton*>("settingsButton")->click();
  ASSERT_TRUE(window->isMinimized());
  // Asked again, the scene restores the minimised fallback window; in this mode it never makes a
  // popup.
  tray.showMenuBarWindow();
  EXPECT_FALSE(window->isMinimized());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(tray.popup(), nullptr);
}

TEST_F(TraySceneTest, AClickOpensThePopupAndTheNextClosesIt) {
  TrayScene tray(stateSignals, desktop.services(), actions);
  tray.togglePopup();
  QPointer<StatusBarPopup> popup = tray.popup();
  ASSERT_TRUE(popup);
  EXPECT_TRUE(popup->isVisible());
  EXPECT_TRUE(popup->windowFlags() & Qt::Popup);
  EXPECT_EQ(popup->width(), 260);
  EXPECT_NE(std::string(popup->metaObject()->className()).find("StatusBar"), std::string::npos);
  // The second toggle closes the popup by deferred deletion, so the pointer is null only after the
  // posted deletes run.
  tray.togglePopup();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(popup);

  // Check for Updates closes it too, after asking the updater.
  tray.togglePopup();
  popup = tray.popup();
  // The update button lives inside the popup's view; one press asks the fake updater once and
  // closes the popup the same deferred way.
  popup->view()->findChild<MenuBarButton*>("checkForUpdatesButton")->click();
  EXPECT_EQ(desktop.updater.checkCount(), 1u);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(popup);
}

TEST_F(TraySceneTest, EveryLeftClickTogglesTheWindowHoweverSoonItFollowsTheLast) {
  // The click that closes the window goes to the window, so a click soon after it reaches
  // the icon as the second half of a double click.
  struct Case {
    QSystemTrayIcon::ActivationReason reason;
    bool toggles;
  };
  const Case cases[] = {{QSystemTrayIcon::Trigger, true},
                        {QSystemTrayIcon::DoubleClick, true},
                        {QSystemTrayIcon::Context, false},
                        {QSystemTrayIcon::MiddleClick, false}};
  // Each reason gets a fresh scene with no popup, so the check sees only that one activation: a
  // trigger or a double click opens the popup, a context or middle click leaves none.
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.reason));
    TrayScene tray(stateSignals, desktop.services(), actions);
    emit tray.trayIcon().activated(c.reason);
    EXPECT_EQ(tray.popup() != nullptr, c.toggles);
  }
}

TEST_F(TraySceneTest, TheContextMenuCarriesTheWindowsCommands) {
  TrayScene tray(stateSignals, desktop.services(), actions);
  std::vector<std::string> labels;
  // Separators are skipped, so only the three commands are compared, in menu order.
  for (QAction* action : tray.contextMenu().actions())
    if (!action->isSeparator()) labels.push_back(action->text().toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"Settings", "Check for Updates", "Quit"}));
  // A settings window is registered with the fake application so the settings command has a window
  // to bring forward.
  auto settingsWindow = desktop.application.addWindow("settings", "Dictello Settings");
  for (QAction* action : tray.contextMenu().actions()) action->trigger();
  EXPECT_EQ(steps, (std::vector<std::string>{"open settings", "terminate"}));
  EXPECT_EQ(desktop.updater.checkCount(), 1u);
  // Once the main queue has run to 0.2 s, the settings window has been made key once and the
  // application activated once.
  desktop.mainQueue.advanceTo(0.2);
  EXPECT_EQ(settingsWindow->makeKeyCalls(), 1u);
  EXPECT_EQ(desktop.application.activationCount(), 1u);
}

}  // namespace
}  // namespace dictello
