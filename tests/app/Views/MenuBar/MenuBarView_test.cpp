// The menu-bar window's content on the fake desktop: what it shows, how its status row
// springs, its hover surface, and its three commands against fake window lists.
#include "platform/desktop/fake/FakeDesktop.hpp"

#include "app/Models/AppState.hpp"
#include "app/Theme/Theme.hpp"
#include "app/ViewSupport/AppStateSignals.hpp"
#include "app/Views/MenuBar/MenuBarButton.hpp"
#include "app/Views/MenuBar/MenuBarView.hpp"
#include "app/Views/MenuBar/StatusIndicatorView.hpp"
#include "app/Views/Onboarding/PermissionsStepView.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QLabel>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dictello {
namespace {

// Each action records a step in order; dismiss also records how many checks the fake updater had
// seen at that moment, which shows whether a check came before the dismissal.
class MenuBarViewTest : public ::testing::Test {
 protected:
  MenuBarViewTest() {
    viewtest::application();
    actions.openSettings = [this] { steps.push_back("open settings"); };
    actions.dismiss = [this] {
      steps.push_back("dismiss after " + std::to_string(desktop.updater.checkCount()) + " checks");
    };
    actions.terminate = [this] { steps.push_back("terminate"); };
  }

  // Built on first use, so a test can change state or defaults before the view reads them;
  // adjustSize gives it the size its hint asks for.
  MenuBarView& view() {
    if (!view_) {
      view_ =
          std::make_unique<MenuBarView>(stateSignals, desktop.updater, desktop.services(), actions);
      view_->adjustSize();
    }
    return *view_;
  }
  // Finds a MenuBarButton by object name and fails the test, naming it, when there is none.
  MenuBarButton& button(const char* name) {
    auto* found = view().findChild<MenuBarButton*>(name);
    EXPECT_NE(found, nullptr) << name;
    return *found;
  }
  QString wordCount() { return view().findChild<QLabel*>("wordCount")->text(); }

  platform::FakeDesktop desktop;
  // Members are built in declaration order, so state can read desktop's userDefaults and
  // stateSignals can wrap state with desktop's main queue.
  AppState state{desktop.userDefaults};
  AppStateSignals stateSignals{state, desktop.mainQueue};
  MenuBarActions actions;
  std::vector<std::string> steps;

 private:
  // Declared last so it is destroyed first, before the signals, updater and services it was built
  // from.
  std::unique_ptr<MenuBarView> view_;
};

TEST_F(MenuBarViewTest, ShowsTheWordsTheStatusTheCommandsAndTheFixedHint) {
  // The view fixes its own width at 260, whatever its content.
  EXPECT_EQ(view().width(), 260);
  EXPECT_EQ(wordCount(), "0 words");
  // Counts are written as plain digits with no grouping, and the word stays "words" even for 1.
  for (auto [words, text] : {std::pair<std::int64_t, const char*>{1, "1 words"},
                             {1234, "1234 words"},
                             {12345678, "12345678 words"}}) {
    state.setWordsToday(words);
    // The signals were built on desktop.mainQueue, so it is drained before the label is read.
    desktop.mainQueue.runUntilIdle();
    EXPECT_EQ(wordCount(), text);
  }
  EXPECT_EQ(button("settingsButton").text(), "Settings");
  EXPECT_EQ(button("checkForUpdatesButton").text(), "Check for Updates");
  EXPECT_EQ(button("quitButton").text(), "Quit");
  MenuBarButton& hint = button("hintRow");
  EXPECT_EQ(hint.text(), "Hold Right Alt to dictate");
  EXPECT_FALSE(hint.isEnabled());
  // Changing the stored hotkey code after the view is built leaves the hint's text as it was, and
  // the disabled row runs no action on a click.
  desktop.userDefaults.setInteger("hotkeyKeyCode", 54);
  hint.click();  // takes no clicks
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(hint.text(), "Hold Right Alt to dictate");

  QImage image = viewtest::render(view());
  viewtest::savePng(image, "menu-bar-view");
  // The window's background, and the row's surface 6 in from the left only while hovered.
  EXPECT_EQ(viewtest::pixelAt(image, 2, 2).rgb(), Theme::background().rgb());
  MenuBarButton& settings = button("settingsButton");
  // x = 10 lies past the 6-pixel inset, so it is on the row's surface when hovered; x = 3 lies in
  // the margin that stays background.
  QPointF inside = settings.mapTo(&view(), QPointF(10, settings.height() / 2.0));
  EXPECT_EQ(viewtest::pixelAt(image, inside.x(), inside.y()).rgb(), Theme::background().rgb());
  // Enter and Leave events sent straight to the button drive its hover look without a real
  // pointer.
  QEnterEvent enter(QPointF(10, 5), QPointF(10, 5), QPointF(10, 5));
  QApplication::sendEvent(&settings, &enter);
  QImage hovered = viewtest::render(view());
  viewtest::savePng(hovered, "menu-bar-view-hover");
  EXPECT_EQ(viewtest::pixelAt(hovered, inside.x(), inside.y()).rgb(), Theme::surface().rgb());
  QPointF margin = settings.mapTo(&view(), QPointF(3, settings.height() / 2.0));
  EXPECT_EQ(viewtest::pixelAt(hovered, margin.x(), margin.y()).rgb(), Theme::background().rgb());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&settings, &leave);
  QImage left = viewtest::render(view());
  EXPECT_EQ(viewtest::pixelAt(left, inside.x(), inside.y()).rgb(), Theme::background().rgb());
}

TEST_F(MenuBarViewTest, AStatusChangeShowsItsLabelAndSpringsToItsOpacity) {
  // statusIndicator() gives the row inside the view, so its opacity and label can be read
  // directly.
  StatusIndicatorView& status = *view().statusIndicator();
  EXPECT_EQ(status.status(), DictationStatus::idle);
  // Idle shows at 0.3 opacity; listening aims at 0.9, a distance of 0.6 for the spring to cover.
  EXPECT_NEAR(status.opacity(), 0.3, 1e-9);
  state.setDictationStatus(DictationStatus::listening);
  desktop.mainQueue.runUntilIdle();
  EXPECT_EQ(status.status(), DictationStatus::listening);
  // The theme's spring is at 0.509 of the way 0.1 s in.
  desktop.mainQueue.advance(0.1);
  // 0.1 s of the fake clock puts the spring at 0.509 of the way: 0.3 + 0.6 × 0.509 ≈ 0.605.
  EXPECT_NEAR(status.opacity(), 0.3 + 0.6 * 0.509, 0.005);
  // The dot stays 6 × 6 while the opacity springs.
  EXPECT_EQ(status.dotRect().size(), QSizeF(6, 6));
  desktop.mainQueue.advance(2.0);
  EXPECT_NEAR(status.opacity(), 0.9, 1e-6);
  // With the spring settled no timer is left on the queue, so the animation costs nothing at rest.
  EXPECT_EQ(desktop.mainQueue.pendingCount(), 0u);  // nothing ticks once it has settled
  viewtest::savePng(viewtest::render(view()), "menu-bar-view-listening");

  // A quit waiting for the dictation says so.
  state.setDictationStatus(DictationStatus::finishing);
  desktop.mainQueue.advance(2.0);
  EXPECT_EQ(status.labelText(), "FINISHING BEFORE QUIT");
  // The longer label must fit: the row's x plus its width hint stays within the 260-wide view.
  EXPECT_LE(status.x() + status.sizeHint().width(), view().width());
  viewtest::savePng(viewtest::render(view()), "menu-bar-view-finishing");
}

TEST_F(MenuBarViewTest, AHotkeyThatCannotBeWatchedIsSaidInTheStatusAndInThePlaceOfTheHint) {
  using Cause = platform::UntrustedReason::Cause;
  struct Case {
    const char* name;
    platform::UntrustedReason reason;
  };
  // Each cause once, some carrying extra text in the reason; all of them give the same status
  // word.
  const Case cases[] = {
      {"wayland", {Cause::waylandSession, {}}},
      {"no-display", {Cause::noDisplay, {}}},
      {"display-unavailable", {Cause::displayUnavailable, "remote-host:12.0"}},
      {"no-xinput", {Cause::noXInput21, ":3"}},
      {"watch-failed",
       {Cause::keyWatchFailed,
        {},
        "XISelectEvents failed: BadAccess (attempt to access private resource denied)"}},
  };
  MenuBarView& menu = view();
  // The height with the hint showing, compared after the advice takes its place and again once it
  // goes.
  const int readyHeight = menu.sizeHint().height();
  MenuBarButton& hint = button("hintRow");
  auto* advice = menu.findChild<QLabel*>("hotkeyAdvice");
  ASSERT_NE(advice, nullptr);
  // The advice label exists from the start but is hidden while the hotkey can be watched.
  EXPECT_FALSE(advice->isVisibleTo(&menu));
  // The change shown, and the view at the size its window would give it.
  auto settle = [&] {
    desktop.mainQueue.runUntilIdle();
    QCoreApplication::sendPostedEvents();
    menu.adjustSize();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.setHotkeyUnavailableReason(c.reason);
    settle();
    // The status word replaces READY whatever the cause.
    EXPECT_EQ(menu.statusIndicator()->labelText(), "HOTKEY UNAVAILABLE");
    EXPECT_FALSE(hint.isVisibleTo(&menu));
    ASSERT_TRUE(advice->isVisibleTo(&menu));
    // The Accessibility step's words for the same reason.
    EXPECT_EQ(advice->text(), PermissionsStepView::advice(c.reason));
    // Every line whole, inside the window and above the commands below it.
    const QRect shown(advice->mapTo(&menu, QPoint(0, 0)), advice->size());
    EXPECT_GE(shown.left(), 0);
    EXPECT_LE(shown.right(), menu.width() - 1);
    // The box the text needs when wrapped at the label's width, with a 10000 height limit so
    // nothing is cut off; the label must be at least that tall and that wide.
    const QRect needed =
        QFontMetrics(advice->font())
            .boundingRect(QRect(0, 0, advice->width(), 10000), Qt::TextWordWrap, advice->text());
    EXPECT_LE(needed.width(), shown.width());
    EXPECT_GE(shown.height(), needed.height());
    // The advice ends at or above the top of the Check for Updates row, so it never covers a
    // command.
    EXPECT_LE(shown.bottom(), button("checkForUpdatesButton").mapTo(&menu, QPoint(0, 0)).y());
    // The wrapped advice makes the view taller than with the one-line hint.
    EXPECT_GT(menu.sizeHint().height(), readyHeight);
    viewtest::savePng(viewtest::render(menu), std::string("menu-bar-view-hotkey-") + c.name);
  }
  // A status change keeps the word; a watch that starts again brings the hint back.
  state.setDictationStatus(DictationStatus::processing);
  desktop.mainQueue.runUntilIdle();
  EXPECT_EQ(menu.statusIndicator()->labelText(), "HOTKEY UNAVAILABLE");
  state.setDictationStatus(DictationStatus::idle);
  // The status goes back to idle before the reason clears, so the label then reads READY.
  state.setHotkeyUnavailableReason(std::nullopt);
  settle();
  EXPECT_EQ(menu.statusIndicator()->labelText(), "READY");
  EXPECT_TRUE(hint.isVisibleTo(&menu));
  EXPECT_FALSE(advice->isVisibleTo(&menu));
  // With the hint back the view returns to exactly its first height.
  EXPECT_EQ(menu.sizeHint().height(), readyHeight);
}

TEST_F(MenuBarViewTest, SettingsBringsTheFirstVisibleSettingsLikeWindowToTheFront) {
  struct Listed {
    const char* identifier;
    const char* title;
    bool visible;
  };
  struct Case {
    const char* name;
    std::vector<Listed> windows;
    int taken;  // index into windows, or -1
  };
  // A window matches when its identifier contains "settings" or "Settings", or its title contains
  // "Settings"; lower-case "settings" in a title alone does not count, hidden windows are skipped
  // and the first match in list order wins.
  const Case cases[] = {
      {"identifier in lower case", {{"settings", "Preferences", true}}, 0},
      {"title only in lower case", {{"", "settings", true}}, -1},
      {"title with the word", {{"", "Dictello Settings", true}}, 0},
      {"identifier with the capital", {{"MySettingsWindow", "x", true}}, 0},
      {"a hidden match is skipped",
       {{"settings", "Dictello Settings", false}, {"", "Dictello Settings", true}},
       1},
      {"the first of two matches",
       {{"onboarding", "Welcome to Dictello", true},
        {"settings", "", true},
        {"", "Dictello Settings", true}},
       1},
      {"no match", {{"onboarding", "Welcome to Dictello", true}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A desktop of its own per case, so windows from one case never reach another.
    platform::FakeDesktop local;
    std::vector<std::shared_ptr<platform::FakeWindow>> windows;
    for (auto& w : c.windows)
      windows.push_back(local.application.addWindow(w.identifier, w.title, "Window", w.visible));
    AppState localState(local.userDefaults);
    AppStateSignals localSignals(localState, local.mainQueue);
    std::vector<std::string> order;
    MenuBarActions localActions;
    localActions.openSettings = [&] { order.push_back("open"); };
    localActions.dismiss = [&] { order.push_back("dismiss"); };
    // Built on the stack with this case's desktop, not through the fixture's view().
    MenuBarView menu(localSignals, local.updater, local.services(), localActions);
    menu.findChild<MenuBarButton*>("settingsButton")->click();
    // The click runs openSettings, then dismiss, both at once.
    EXPECT_EQ(order, (std::vector<std::string>{"open", "dismiss"}));
    // Nothing is raised up to 0.19 s and the matching window is by 0.2 s, so the raise waits 0.2 s
    // on the main queue after the click.
    local.mainQueue.advanceTo(0.19);
    for (auto& window : windows) EXPECT_EQ(window->makeKeyCalls(), 0u);
    local.mainQueue.advanceTo(0.2);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      // Only the expected window is made key and ordered front, once each; every other window is
      // untouched.
      bool taken = static_cast<int>(i) == c.taken;
      EXPECT_EQ(windows[i]->makeKeyCalls(), taken ? 1u : 0u) << i;
      EXPECT_EQ(windows[i]->orderFrontCalls(), taken ? 1u : 0u) << i;
    }
    // The application is activated only when some window was raised.
    EXPECT_EQ(local.application.activationCount(), c.taken >= 0 ? 1u : 0u);
  }
}

TEST_F(MenuBarViewTest, CheckForUpdatesAsksFirstAndQuitEndsWithoutDismissing) {
  button("checkForUpdatesButton").click();
  // "after 1 checks" shows the updater's check ran before the view dismissed itself.
  EXPECT_EQ(steps, std::vector<std::string>{"dismiss after 1 checks"});
  steps.clear();
  button("quitButton").click();
  // Quit runs terminate alone, with no dismiss step before it.
  EXPECT_EQ(steps, std::vector<std::string>{"terminate"});
}

}  // namespace
}  // namespace dictello
