#pragma once
// The spine of the application. Owns the one AppState, the services of the dictation
// pipeline (hotkey, audio capture, transcription, text insertion) and the overlay's
// controller, starts the updater, runs the start-up sequence once launching has finished,
// and runs every dictation: key down → capture; key up → length check → recognition on
// the task pool → on the main thread the result (words counted, the text inserted 0.05 s
// later into the window the user was typing in as the key came up, whichever of our
// windows was clicked since) or the failure. It also brings the onboarding window up on a first run
// and returns the application to accessory mode when its last window has closed.
//
// The desktop's services are not owned and must outlive the delegate; the transcription
// service is shared with the tasks that run on it (the application passes a
// TranscriptionService; tests may pass a scripted one). At construction the delegate
// makes the desktop's system log and clock the application log's (Logger.hpp).
// Thread safety: main thread only. Recognitions and loads run on the task pool and hand
// their outcomes back through the main queue; a step that arrives after the delegate is
// gone does nothing.

#include "app/Composition/QuitSequence.hpp"
#include "app/Models/AppState.hpp"
#include "app/Services/AudioService.hpp"
#include "app/Services/HotkeyService.hpp"
#include "app/Services/TextInjectionService.hpp"
#include "app/Services/TranscriptionServiceProtocol.hpp"
#include "app/ViewSupport/OverlayControlling.hpp"
#include "platform/desktop/Cancellable.hpp"
#include "platform/desktop/DesktopServices.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dictello {

class AppDelegate {
 public:
  // Shortest recording that is recognised, in seconds.
  static constexpr double minimumDuration = 0.3;
  static constexpr double insertionDelay = 0.05;
  static constexpr int startupLoadAttempts = 3;
  static constexpr double startupLoadRetryDelay = 2.0;
  static constexpr double windowCheckDelay = 0.5;
  static constexpr double onboardingPollInterval = 0.3;

  AppDelegate(platform::DesktopServices desktop,
              std::shared_ptr<TranscriptionServiceProtocol> transcriptionService,
              OverlayFactory makeOverlay = {});
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The start-up sequence; call once, on the main thread, when launching has finished.
  void applicationDidFinishLaunching();
  // Prepares the audio input when the microphone may be used, then logs that the
  // services are ready. Called by onboarding; it starts no load and no pipeline.
  void finishOnboardingSetup();
  // The quit's wait for the dictation (QuitSequence): runs `quit` once the dictation whose
  // key came up before this call has finished (its recognition, its insertion and its
  // clipboard restore), inside this call when there is none. A dictation still listening
  // whose key the watch knows is up already (its key-up is on its way) is stopped and
  // recognised as that key-up would; one whose key is still down is dropped at once, its
  // capture stopped, and the log says so. Meanwhile the status is finishing, which the
  // overlay and the menu-bar window show, and the hotkey starts no dictation. A call while
  // a quit waits does nothing.
  void quitAfterDictation(std::function<void()> quit);
  // The quit goes on without the dictation it waits for: `quit` will not run. Says what it
  // leaves: a text not posted yet that goes with it (still recognised, waiting for its
  // insertion, or for the clipboard, or on the clipboard with its paste not posted), a
  // posted paste whose target has not fetched the text yet, or a text fetched whose
  // clipboard is due back.
  QuitSequence::Abandoned abandonDictationForQuit();
  // Ends the model load or download and the recognition that run on the task pool: asks
  // them to stop (they stop between two operations of the model runtime, a transfer
  // within about a second), makes later ones fail at once, and waits up to `seconds` for
  // them. The calls still running then, named. The destructor waits up to
  // QuitSequence::stopBound.
  std::vector<std::string> stopWork(double seconds);
  std::vector<std::string> runningWork() const;
  // The application is about to end: an insertion whose paste is not posted yet is dropped
  // and the clipboard given back at once; a paste already posted keeps its restore, which
  // runs after its own delay (TextInjectionService::restoreDelay) once its target has
  // fetched the text (within TextInjectionService::fetchWaitBound of the paste; past it the
  // text stays on the clipboard). Then `terminate` runs: once that restore has run, or
  // inside this call when none is due. No result is inserted from here on.
  void applicationWillTerminate(std::function<void()> terminate);
  // Gives the clipboard back now, a posted paste's restore included, unless its target has
  // not fetched the text yet: the text then stays on the clipboard
  // (TextInjectionService::restorePendingPasteboard).
  void giveClipboardBackNow();

  AppState& appState() { return *appState_; }
  TranscriptionServiceProtocol& transcriptionService() { return *transcriptionService_; }
  platform::Updater& updaterController() { return desktop_.updater; }

 private:
  void startPipeline();
  void openOnboardingWhenReady();
  void startDictation();
  void stopDictationAndTranscribe();
  void hotkeyChanged(bool held);
  void startupLoad(int attempt);
  void recognitionResult(const std::string& text);
  void missingModel();
  void recognitionFailed(const std::string& description);
  // A recognition ended without a text to insert: back to idle, or on with a waiting quit.
  void dictationOver();
  // Whether a dictation whose key came up is still being recognised or inserted.
  bool dictationUnderWay() const;
  // Runs the waiting quit once no dictation is under way any more.
  void quitWhenDictationOver();
  void setupOverlayObservation();
  void handleOverlayChange();
  void prepareAudio();
  void showOverlay();
  void hideOverlay();
  // The window that typing goes to now, when it is not one of ours.
  platform::FocusWindow focusOutsideTheApplication() const;

  platform::DesktopServices desktop_;
  // Closures scheduled on the queues hold this weakly; once it is gone they do nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  std::unique_ptr<AppState> appState_;
  OverlayFactory makeOverlay_;
  std::unique_ptr<OverlayControlling> overlayController_;
  std::unique_ptr<HotkeyService> hotkeyService_;
  std::unique_ptr<AudioService> audioService_;
  // Shared with the recognition and load tasks, which may outlive a step of the delegate.
  std::shared_ptr<TranscriptionServiceProtocol> transcriptionService_;
  std::unique_ptr<TextInjectionService> textInjectionService_;
  std::vector<platform::CancelToken> cancellables_;
  platform::CancelToken windowCloseObserver_;
  platform::CancelToken onboardingPoll_;
  bool recognizing_ = false;
  // Where the dictation's text goes: the window typing went to as its key came up, or
  // as it went down when one of ours had the focus by then.
  platform::FocusWindow focusAtKeyDown_ = platform::kNoWindow;
  platform::FocusWindow pasteTarget_ = platform::kNoWindow;
  // Results waiting the insertion delay.
  int insertionsDue_ = 0;
  bool quitAsked_ = false;
  bool terminating_ = false;
  std::function<void()> terminateWhenInserted_;
  std::function<void()> waitingQuit_;
};

}  // namespace dictello
