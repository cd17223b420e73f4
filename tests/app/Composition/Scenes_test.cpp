// The windows opened by identifier, the onboarding trigger and the application's own
// steps, on the fake desktop with the virtual clock and off-screen widgets.
// First: the fake modifier tap's emit() must come before Qt's macro of that name.
#include "platform/desktop/fake/FakeDesktop.hpp"

#include "app/Composition/DictelloApp.hpp"
#include "app/Composition/OnboardingTrigger.hpp"
#include "app/Composition/SceneManager.hpp"
#include "app/Models/SharedNames.hpp"
#include "tests/app/LogSandbox.hpp"
#include "tests/support/WidgetApplication.hpp"

#include <QApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include <algorithm>

namespace dictello {
namespace {

using platform::ActivationPolicy;

// A service that loads nothing and recognises nothing: the scenes only hand it on. It
// counts the cancellations quitting asks for, and its calls named in `running` never end.
class IdleTranscription final : public TranscriptionServiceProtocol {
 public:
  // The scenes only pass the service on, so these do nothing and report no model current or
  // loading.
  void loadModel(StatusCallback, ProgressCallback) override {}
  std::string transcribe(const std::vector<std::uint8_t>&, double) override { return {}; }
  void switchModel(AsrModelInfo, StatusCallback, ProgressCallback) override {}
  std::optional<AsrModelInfo> currentModel() const override { return std::nullopt; }
  std::optional<AsrModelInfo> loadingModel() const override { return std::nullopt; }
  // Returning `running` makes the quit see those calls as still going after their stop.
  std::vector<std::string> cancelAll(double) override {
    ++cancellations;
    return running;
  }
  std::vector<std::string> runningCalls() const override { return running; }
  int cancellations = 0;
  std::vector<std::string> running;
};

// Runs pending deleteLater requests, so QPointers to dismissed windows turn null and no widget
// outlives its test.
void deletePendingWidgets() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Counts only visible top-level widgets carrying the name, to show one window per identifier.
int openWindowsNamed(const QString& name) {
  auto widgets = QApplication::topLevelWidgets();
  return static_cast<int>(std::count_if(widgets.begin(), widgets.end(), [&](QWidget* widget) {
    return widget->objectName() == name && widget->isVisible();
  }));
}

class Scenes : public ::testing::Test {
 protected:
  // The widget application must exist before any widget or fake desktop widget is made.
  Scenes() { testsupport::widgetApplication(); }
  ~Scenes() override { deletePendingWidgets(); }

  testing::LogSandbox log;
  platform::FakeDesktop desktop;
};

TEST_F(Scenes, OneWindowPerIdentifierPlacedInTheMiddleAndMadeAnewAfterClosing) {
  SceneManager scenes(desktop.application);
  int made = 0;
  scenes.registerWindow("sample", [&] {
    ++made;
    auto window = std::make_unique<QWidget>();
    window->setFixedSize(481, 300);
    return window;
  });

  QPointer<QWidget> first = scenes.openWindow("sample");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->objectName(), "sample");
  EXPECT_TRUE(first->isVisible());
  // (1280 - 481) / 2 = 399.5 and (800 - 300) / 2 = 250 in the default 1280 × 800 frame.
  EXPECT_EQ(first->pos(), QPoint(399, 250));

  first->move(10, 20);
  // A second open returns the same widget without calling the factory, so made stays 1.
  EXPECT_EQ(scenes.openWindow("sample"), first.data());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(first->pos(), QPoint(10, 20));  // brought to the front where it was

  scenes.dismissWindow("sample");
  deletePendingWidgets();
  EXPECT_FALSE(first);
  EXPECT_EQ(scenes.window("sample"), nullptr);
  // Dismissing with no window open must leave the registry as is.
  scenes.dismissWindow("sample");  // nothing open: nothing happens

  QPointer<QWidget> second = scenes.openWindow("sample");
  EXPECT_TRUE(second);
  EXPECT_EQ(made, 2);
  // An unregistered identifier yields null rather than a window.
  EXPECT_EQ(scenes.openWindow("unknown"), nullptr);
}

TEST_F(Scenes, FirstLaunchOpensOnboardingHalfASecondAfterTheIconShows) {
  std::vector<std::string> steps;
  OnboardingTrigger trigger(
      desktop.services(),
      [&] {
        // Records the policy set just before the open callback; the check below shows activation
        // comes after it.
        steps.push_back(desktop.application.policyHistory().empty() ? "open"
                        : desktop.application.policyHistory().back() == ActivationPolicy::regular
                            ? "open as regular"
                            : "open as accessory");
        EXPECT_EQ(desktop.application.activationCount(), 0u);
      },
      /*isOnboardingComplete=*/false);
  trigger.labelShown();
  // At 0.49 s neither the window nor the activation policy has been touched.
  desktop.mainQueue.advanceTo(0.49);
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(desktop.application.policyHistory().empty());
  desktop.mainQueue.advanceTo(0.5);
  EXPECT_EQ(steps, std::vector<std::string>{"open as regular"});
  EXPECT_EQ(desktop.application.activationCount(), 1u);
  // Later time adds no second opening: the trigger fires once.
  desktop.mainQueue.advanceTo(5);
  EXPECT_EQ(steps.size(), 1u);
}

TEST_F(Scenes, APostingOpensOnboardingAndActivatesWithoutTouchingThePolicy) {
  int opened = 0;
  OnboardingTrigger trigger(
      desktop.services(), [&] { ++opened; },
      /*isOnboardingComplete=*/true);
  trigger.labelShown();
  desktop.mainQueue.advanceTo(5);
  // With onboarding complete the trigger schedules nothing after the label shows.
  EXPECT_EQ(opened, 0);  // onboarding done: only the icon shows

  desktop.notificationCenter.post(Notifications::openOnboarding);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(desktop.application.activationCount(), 1u);
  // A posted request activates but leaves the policy history empty.
  EXPECT_TRUE(desktop.application.policyHistory().empty());
}

TEST_F(Scenes, AFirstLaunchAsksTwiceAndGetsOneOnboardingWindow) {
  DictelloApp app(desktop.services(), std::make_shared<IdleTranscription>());
  app.start();
  desktop.mainQueue.advanceTo(1.0);
  QWidget* window = app.scenes().window(WindowIdentifiers::onboarding);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Welcome to Dictello");
  EXPECT_EQ(window->size(), QSize(480, 480));
  EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
  // The delegate's posting at launch and the trigger's step at 0.5 s.
  EXPECT_EQ(desktop.application.activationCount(), 2u);
  EXPECT_EQ(openWindowsNamed("onboarding"), 1);

  desktop.notificationCenter.post(Notifications::openOnboarding);
  // A further posting brings back the same widget, not a new one.
  EXPECT_EQ(app.scenes().window(WindowIdentifiers::onboarding), window);
  EXPECT_EQ(openWindowsNamed("onboarding"), 1);
}

TEST_F(Scenes, CompletingOnboardingRecordsItThenFinishesSetUpThenClosesTheWindow) {
  DictelloApp app(desktop.services(), std::make_shared<IdleTranscription>());
  app.start();
  desktop.mainQueue.advanceTo(1.0);
  QPointer<QWidget> window = app.scenes().window(WindowIdentifiers::onboarding);
  ASSERT_TRUE(window);
  app.appState().setIsInTryItMode(true);

  const std::string setupLine = "[Dictello] Onboarding setup complete \u2014 services ready";
  auto logged = [&] {
    auto lines = desktop.systemLog.lines();
    return std::find(lines.begin(), lines.end(), setupLine) != lines.end();
  };
  bool completeBeforeTryItOff = false;
  bool setupBeforeTryItOff = true;
  // The observer samples state the moment try-it mode changes, showing what was already done by
  // then.
  auto token = app.appState().observe(AppState::Field::isInTryItMode, [&] {
    completeBeforeTryItOff = app.appState().isOnboardingComplete();
    setupBeforeTryItOff = logged();
  });
  app.completeOnboarding();
  // Cancelling stops the observer before the test's locals it captures go out of scope.
  token->cancel();

  EXPECT_TRUE(completeBeforeTryItOff);
  // Set-up is logged only after try-it mode is switched off.
  EXPECT_FALSE(setupBeforeTryItOff);
  EXPECT_TRUE(desktop.userDefaults.boolean(AppState::isOnboardingCompleteKey));
  EXPECT_FALSE(app.appState().isInTryItMode());
  EXPECT_TRUE(logged());
  // Closing onboarding leaves the application as an accessory.
  EXPECT_EQ(desktop.application.policyHistory().back(), ActivationPolicy::accessory);
  deletePendingWidgets();
  EXPECT_FALSE(window);
}

// A call that ignores its stop is waited for up to the stop's bound, then named, and the
// application is told that its work did not end: the process then ends without the
// teardown that would wait for it.
TEST_F(Scenes, QuitEndsTheWorkInProgressThenAsksTheEventLoopToEnd) {
  const std::string overdue =
      "[Dictello] Quit: still running 2 s after the stop was asked: a model load; the process "
      "ends without waiting for it";
  struct Case {
    const char* name;
    std::vector<std::string> running;
    double terminatedAt;
  } cases[] = {{"work that stops", {}, 0}, {"a call that ignores its stop", {"a model load"}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeDesktop desktop;
    auto service = std::make_shared<IdleTranscription>();
    service->running = c.running;
    {
      DictelloApp app(desktop.services(), service);
      app.start();
      // Lets start-up work settle so the quit starts from an idle queue.
      desktop.mainQueue.runUntilIdle();
      app.quit();
      EXPECT_EQ(service->cancellations, 1);
      // Just before the deadline: with no running work the terminate already happened within
      // quit(), so the count is 1.
      desktop.mainQueue.advanceTo(c.terminatedAt - 0.001);
      EXPECT_EQ(desktop.application.terminateCount(), c.terminatedAt > 0 ? 0u : 1u);
      desktop.mainQueue.advanceTo(c.terminatedAt);
      EXPECT_EQ(desktop.application.terminateCount(), 1u);
      const auto lines = desktop.systemLog.lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), overdue), c.running.empty() ? 0 : 1);
      // endWork() is true only when every cancelled call ended.
      EXPECT_EQ(app.endWork(), c.running.empty());
    }
    deletePendingWidgets();
  }
}

TEST_F(Scenes, TheSettingsWindowCarriesTheNamesTheSettingsCommandLooksFor) {
  DictelloApp app(desktop.services(), std::make_shared<IdleTranscription>());
  QWidget* settings = app.scenes().openSettings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->windowTitle(), "Dictello Settings");
  EXPECT_EQ(settings->objectName(), "settings");
  // Opening settings again returns the same window.
  EXPECT_EQ(app.scenes().openSettings(), settings);
}

}  // namespace
}  // namespace dictello
