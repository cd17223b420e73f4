#include "app/Composition/DictelloApp.hpp"

#include "app/Composition/OnboardingWindow.hpp"
#include "app/Composition/SingleInstance.hpp"
#include "app/Models/SettingsKeys.hpp"
#include "app/Models/SharedNames.hpp"
#include "app/Services/TranscriptionService.hpp"
#include "app/Views/MenuBar/TrayScene.hpp"
#include "app/Views/Onboarding/OnboardingView.hpp"
#include "app/Views/Overlay/OverlayPanelController.hpp"
#include "app/Views/Settings/SettingsView.hpp"

namespace dictello {

// A relaunch marks this instance as quitting kQuitDelaySeconds after the new one started,
// before the wait for the dictation and the stop of the engine's work: the new instance
// must find the mark before it gives up, and then waits for the whole quit, which must end
// well inside that wait.
static_assert(Relauncher::kQuitDelaySeconds < Relauncher::kRelaunchWaitSeconds);
static_assert(QuitSequence::processEndBound + 5 < SingleInstance::kQuitWaitSeconds);

DictelloApp::DictelloApp(platform::DesktopServices desktop, SpeechEngine& engine)
    : DictelloApp(desktop, std::make_shared<TranscriptionService>(engine, desktop.userDefaults,
                                                                  desktop.clock)) {}

DictelloApp::DictelloApp(platform::DesktopServices desktop,
                         std::shared_ptr<TranscriptionServiceProtocol> transcriptionService)
    : desktop_(desktop), transcriptionService_(std::move(transcriptionService)) {
  relauncher_ =
      std::make_unique<Relauncher>(desktop_.application, desktop_.mainQueue, [this] { quit(); });
  accessibilityStep_ = std::make_unique<AccessibilityStepModel>(
      desktop_.accessibilityAccess, desktop_.mainQueue, desktop_.userDefaults, *relauncher_);
  delegate_ =
      std::make_unique<AppDelegate>(desktop_, transcriptionService_, [this](AppState& state) {
        return std::make_unique<OverlayPanelController>(state, desktop_.clock, desktop_.mainQueue,
                                                        desktop_.application);
      });
  QuitSequence::Steps quitSteps{
      .started =
          [this] {
            if (onQuitStarted_) onQuitStarted_();
          },
      .finishDictation =
          [this](std::function<void()> done) { delegate_->quitAfterDictation(std::move(done)); },
      .abandonDictation = [this] { return delegate_->abandonDictationForQuit(); },
      .stopWork = [this] { return delegate_->stopWork(0); },
      .runningWork = [this] { return delegate_->runningWork(); },
      .giveClipboardBack =
          [this](std::function<void()> done) {
            delegate_->applicationWillTerminate(std::move(done));
          },
      .end = [this] { desktop_.application.terminate(); },
  };
  quit_ = std::make_unique<QuitSequence>(desktop_.mainQueue, std::move(quitSteps));
  stateSignals_ = std::make_unique<AppStateSignals>(delegate_->appState(), desktop_.mainQueue);
  scenes_ = std::make_unique<SceneManager>(desktop_.application);
  registerScenes();
  MenuBarActions actions;
  actions.openSettings = [this] { scenes_->openSettings(); };
  actions.terminate = [this] {
    // The window hung from the icon holds the keyboard while open: the paste the quit may
    // wait for could not reach the user's window.
    if (StatusBarPopup* popup = tray_->popup()) popup->close();
    quit();
  };
  tray_ = std::make_unique<TrayScene>(*stateSignals_, desktop_, std::move(actions));
  relauncher_->noteRunningValue(SettingsKeys::menuBarIconStyle, rawValue(tray_->drawnStyle()));
}

DictelloApp::~DictelloApp() {
  alive_.reset();
  quit_.reset();
  onboardingTrigger_.reset();
  // Windows go before the delegate whose state and services they show.
  tray_.reset();
  scenes_.reset();
  stateSignals_.reset();
  delegate_.reset();
}

void DictelloApp::registerScenes() {
  scenes_->registerWindow(std::string(SceneManager::settingsIdentifier), [this] {
    return std::make_unique<SettingsView>(*transcriptionService_, desktop_, *scenes_,
                                          relauncher_.get());
  });
  scenes_->registerWindow(std::string(WindowIdentifiers::onboarding), [this] {
    return std::make_unique<OnboardingWindow>(
        std::make_unique<OnboardingView>(*transcriptionService_, desktop_, this));
  });
}

void DictelloApp::start() {
  if (started_) return;
  started_ = true;
  // What onboarding needs is read as the tray comes up, before launching finishes.
  onboardingTrigger_ = std::make_unique<OnboardingTrigger>(
      desktop_, [this] { scenes_->openWindow(WindowIdentifiers::onboarding); },
      appState().isOnboardingComplete());
  // Without a tray the icon never shows, but onboarding comes up all the same.
  tray_->show();
  onboardingTrigger_->labelShown();
  std::weak_ptr<int> alive = alive_;
  desktop_.mainQueue.async([this, alive] {
    if (alive.lock()) delegate_->applicationDidFinishLaunching();
  });
}

void DictelloApp::completeOnboarding() {
  appState().setIsOnboardingComplete(true);
  appState().setIsInTryItMode(false);
  delegate_->finishOnboardingSetup();
  desktop_.application.setActivationPolicy(platform::ActivationPolicy::accessory);
  scenes_->dismissWindow(WindowIdentifiers::onboarding);
}

void DictelloApp::quit() {
  quit_->start();
}

bool DictelloApp::endWork() {
  // A quit that ended has waited for the stop already.
  return delegate_->stopWork(quit_->hasEnded() ? 0 : QuitSequence::stopBound).empty();
}

void DictelloApp::giveClipboardBackNow() {
  delegate_->giveClipboardBackNow();
}

void DictelloApp::finishOnboardingSetup() {
  delegate_->finishOnboardingSetup();
}

}  // namespace dictello
