#pragma once
// The whole application put together on a desktop: the application delegate (which owns
// the services and the shared state), the windows opened by identifier (onboarding,
// settings), the tray with the menu-bar window, the trigger that brings up onboarding, the
// relaunch routine and the overlay. main makes the desktop, the speech engine and this
// object, calls start() and runs the event loop; a test does the same on its own desktop.
// Is the onboarding window's host. The desktop's services (and the engine) are not owned
// and must outlive the application; the transcription service is shared with the tasks
// that run on it. Thread safety: main thread only; make it after the QApplication.

#include "app/Composition/AppDelegate.hpp"
#include "app/Composition/OnboardingTrigger.hpp"
#include "app/Composition/QuitSequence.hpp"
#include "app/Composition/SceneManager.hpp"
#include "app/Services/SpeechEngine.hpp"
#include "app/Services/TranscriptionServiceProtocol.hpp"
#include "app/ViewSupport/AppStateSignals.hpp"
#include "app/ViewSupport/OnboardingHost.hpp"
#include "app/ViewSupport/Relauncher.hpp"
#include "app/Views/Onboarding/AccessibilityStepModel.hpp"
#include "platform/desktop/DesktopServices.hpp"

#include <functional>
#include <memory>

namespace dictello {

class TrayScene;

class DictelloApp final : public OnboardingHost {
 public:
  // Recognises with engine through a TranscriptionService of its own.
  DictelloApp(platform::DesktopServices desktop, SpeechEngine& engine);
  DictelloApp(platform::DesktopServices desktop,
              std::shared_ptr<TranscriptionServiceProtocol> transcriptionService);
  ~DictelloApp() override;
  DictelloApp(const DictelloApp&) = delete;
  DictelloApp& operator=(const DictelloApp&) = delete;

  // Shows the tray and, at the main queue's next turn, runs the delegate's start-up
  // sequence. Call once.
  void start();

  // Ends the application, also for a relaunch or a signal, through the QuitSequence: the
  // quit-started callback runs at once, then a dictation whose key came up before is
  // finished first (AppDelegate::quitAfterDictation), then the model load and recognition
  // in progress are stopped, then the clipboard is given back (a paste already posted keeps
  // its restore, after its delay and its target's fetch), and the event loop is asked to
  // end; each step within its bound. A call while a quit runs does nothing more.
  void quit();
  // For the end of the process, once the event loop has ended: stops the work that still
  // runs (AppDelegate::stopWork), waiting for it unless the quit has. False when a call is still
  // running past its bound: the process must then end without the teardown, which would wait for
  // it.
  bool endWork();
  // Gives the clipboard back now, a posted paste's restore included, unless its target has
  // not fetched the text yet (AppDelegate::giveClipboardBackNow).
  void giveClipboardBackNow();
  // Runs once, as the first quit starts: main marks the single-instance lock as quitting
  // there, so that a start from then on waits for this instance to end.
  void setOnQuitStarted(std::function<void()> onQuitStarted) {
    onQuitStarted_ = std::move(onQuitStarted);
  }

  AppDelegate& delegate() { return *delegate_; }
  SceneManager& scenes() { return *scenes_; }
  TrayScene& tray() { return *tray_; }
  AppStateSignals& stateSignals() { return *stateSignals_; }
  TranscriptionServiceProtocol& transcriptionService() { return *transcriptionService_; }

  void completeOnboarding() override;
  void finishOnboardingSetup() override;
  AppState& appState() override { return delegate_->appState(); }
  AccessibilityStepModel* accessibilityStep() override { return accessibilityStep_.get(); }
  // The one relaunch routine of the process.
  Relauncher& relauncher() { return *relauncher_; }

 private:
  void registerScenes();

  platform::DesktopServices desktop_;
  std::shared_ptr<TranscriptionServiceProtocol> transcriptionService_;
  std::unique_ptr<Relauncher> relauncher_;
  std::unique_ptr<AccessibilityStepModel> accessibilityStep_;
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<QuitSequence> quit_;
  std::unique_ptr<AppStateSignals> stateSignals_;
  std::unique_ptr<SceneManager> scenes_;
  std::unique_ptr<TrayScene> tray_;
  std::unique_ptr<OnboardingTrigger> onboardingTrigger_;
  bool started_ = false;
  std::function<void()> onQuitStarted_;
  // Steps queued on the main queue hold this weakly; once it is gone they do nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace dictello
