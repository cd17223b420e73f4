/*
 * Wires the dictation pipeline together and drives it from the main queue. Hotkey changes from
 * HotkeyService start capture on key down; on key up they stop it, check its length and send the
 * audio to the transcription service on the task pool. The outcome comes back through the main
 * queue to recognitionResult, missingModel or recognitionFailed, and a text is handed to
 * TextInjectionService after insertionDelay. recognizing_, insertionsDue_ and the injector's own
 * state together say whether a dictation is under way, which the quit path reads before it lets
 * the application end. Every queued closure holds alive_ weakly and returns at once when the
 * delegate is gone.
 */
#include "app/Composition/AppDelegate.hpp"

#include "app/Composition/QuitSequence.hpp"
#include "app/Extensions/Logger.hpp"
#include "app/Extensions/ObservationRegistrar.hpp"
#include "app/Extensions/StringExtensions.hpp"
#include "app/Models/SharedNames.hpp"
#include "app/Models/StoredSettings.hpp"
#include "app/Models/TranscriptionError.hpp"
#include "platform/base/Error.hpp"

#include <algorithm>
#include <utility>

namespace dictello {

AppDelegate::AppDelegate(platform::DesktopServices desktop,
                         std::shared_ptr<TranscriptionServiceProtocol> transcriptionService,
                         OverlayFactory makeOverlay)
    : desktop_(desktop), makeOverlay_(std::move(makeOverlay)) {
  // The logger is installed before any service is made, and the destructor uninstalls it only
  // after every service has gone.
  Logger::install(&desktop_.systemLog, &desktop_.clock);
  appState_ = std::make_unique<AppState>(desktop_.userDefaults);
  hotkeyService_ =
      std::make_unique<HotkeyService>(desktop_.modifierTap, desktop_.accessibilityAccess,
                                      desktop_.clock, desktop_.userDefaults, desktop_.mainQueue);
  audioService_ =
      std::make_unique<AudioService>(desktop_.audioInput, desktop_.clock, desktop_.mainQueue);
  transcriptionService_ = std::move(transcriptionService);
  textInjectionService_ = std::make_unique<TextInjectionService>(
      desktop_.pasteboard, desktop_.keyEventPoster, desktop_.mainQueue, desktop_.keyboardFocus);
  // After each finished insertion a waiting quit may run; then the terminate stored by
  // applicationWillTerminate runs at most once, because std::exchange clears it before the call.
  textInjectionService_->setOnFinished([this] {
    quitWhenDictationOver();
    if (auto terminate = std::exchange(terminateWhenInserted_, nullptr)) terminate();
  });
  // The overlay may be absent (an empty factory), so each use of overlayController_ checks it
  // first.
  textInjectionService_->setOnLeftOnClipboard([this] {
    if (overlayController_)
      overlayController_->showNotice("NOT PASTED", "The text is on the clipboard");
  });
  desktop_.updater.start();
}

// Pool work is stopped first, then subscriptions and timers are cancelled so nothing new is
// delivered.
AppDelegate::~AppDelegate() {
  // Work on the task pool must end before the pool (and what it touches) goes.
  stopWork(QuitSequence::stopBound);
  for (auto& token : cancellables_) token->cancel();
  if (windowCloseObserver_) windowCloseObserver_->cancel();
  if (onboardingPoll_) onboardingPoll_->cancel();
  // With alive_ reset, every closure still queued fails its lock and returns without touching the
  // destroyed members.
  alive_.reset();
  hotkeyService_.reset();
  audioService_.reset();
  textInjectionService_.reset();
  overlayController_.reset();
  Logger::install(nullptr, nullptr);
}

void AppDelegate::quitAfterDictation(std::function<void()> quit) {
  // Only the first call counts: quitAsked_ is never cleared, so a later call is ignored even after
  // the first quit has run.
  if (quitAsked_) return;
  quitAsked_ = true;
  if (appState_->dictationStatus() == DictationStatus::listening) {
    // The key-up may still be on its way to the main queue: the watch knows better.
    if (hotkeyService_->isKeyDownNow()) {
      // A dictation whose key is still down has no text to wait for, and its key-up
      // would not end it once the quit waits: its capture stops now.
      audioService_->stopCapture();
      Logger::log("[Dictello] Quit: the dictation still held is dropped");
      appState_->setDictationStatus(DictationStatus::idle);
      hideOverlay();
    } else {
      stopDictationAndTranscribe();
    }
  }
  // With nothing recognising or inserting, the quit runs inside this call; otherwise it is stored
  // and the status becomes finishing, which hotkeyChanged treats as neither idle nor listening, so
  // no new dictation starts.
  if (!dictationUnderWay()) return quit();
  waitingQuit_ = std::move(quit);
  Logger::log("[Dictello] Quit: finishing the dictation first");
  appState_->setDictationStatus(DictationStatus::finishing);
  showOverlay();
}

QuitSequence::Abandoned AppDelegate::abandonDictationForQuit() {
  // Clearing waitingQuit_ means quitWhenDictationOver can no longer run the abandoned quit.
  waitingQuit_ = nullptr;
  // Text still recognising, waiting its insertion delay or not yet posted by the injector counts
  // as dropped.
  if (recognizing_ || insertionsDue_ > 0 || textInjectionService_->hasUnpostedText()) {
    return QuitSequence::Abandoned::textDropped;
  }
  // Until its target has fetched the text, a posted paste is not known to have pasted it.
  return textInjectionService_->awaitsFetch() ? QuitSequence::Abandoned::fetchDue
                                              : QuitSequence::Abandoned::textPasted;
}

bool AppDelegate::dictationUnderWay() const {
  return recognizing_ || insertionsDue_ > 0 || textInjectionService_->isInserting();
}

void AppDelegate::quitWhenDictationOver() {
  // The quit is taken out before it is called, so it runs once even if it leads back here.
  if (waitingQuit_ && !dictationUnderWay()) std::exchange(waitingQuit_, nullptr)();
}

std::vector<std::string> AppDelegate::stopWork(double seconds) {
  return transcriptionService_->cancelAll(seconds);
}

std::vector<std::string> AppDelegate::runningWork() const {
  return transcriptionService_->runningCalls();
}

void AppDelegate::giveClipboardBackNow() {
  textInjectionService_->restorePendingPasteboard();
}

void AppDelegate::applicationDidFinishLaunching() {
  Logger::log("[Dictello] App launched");
  desktop_.application.setActivationPolicy(platform::ActivationPolicy::accessory);
  // The overlay is made only now, from the AppState built in the constructor.
  if (makeOverlay_) overlayController_ = makeOverlay_(*appState_);

  if (appState_->isOnboardingComplete()) {
    Logger::log("[Dictello] Onboarding complete \u2014 starting services");
    prepareAudio();
    // On a first run no model load starts here; the pipeline starts in both branches, so the
    // hotkey is watched either way.
    startupLoad(1);
    startPipeline();
  } else {
    Logger::log("[Dictello] First launch \u2014 deferring to onboarding");
    startPipeline();
    openOnboardingWhenReady();
  }

  std::weak_ptr<int> alive = alive_;
  // At will-close the closing window is still open, so the check runs windowCheckDelay later;
  // windows whose class name contains StatusBar are ignored, and with none of the rest visible the
  // app returns to accessory mode.
  windowCloseObserver_ = desktop_.application.onWindowWillClose([this, alive](platform::Window&) {
    if (!alive.lock()) return;
    desktop_.mainQueue.asyncAfter(windowCheckDelay, [this, alive] {
      if (!alive.lock()) return;
      auto windows = desktop_.application.windows();
      bool anyVisible = std::any_of(windows.begin(), windows.end(), [](const auto& window) {
        return window->isVisible() && window->className().find("StatusBar") == std::string::npos;
      });
      if (!anyVisible)
        desktop_.application.setActivationPolicy(platform::ActivationPolicy::accessory);
    });
  });
}

void AppDelegate::prepareAudio() {
  // Without microphone authorisation the audio engine is not prepared; a failure to prepare is
  // logged and swallowed so launching goes on.
  if (desktop_.microphoneAccess.authorizationStatus() !=
      platform::MicrophoneAuthorization::authorized) {
    return;
  }
  try {
    audioService_->prepare();
  } catch (...) {
    Logger::log("[Dictello] Audio engine failed: %@", platform::describeCurrentException());
  }
}

void AppDelegate::finishOnboardingSetup() {
  prepareAudio();
  Logger::log("[Dictello] Onboarding setup complete \u2014 services ready");
}

void AppDelegate::applicationWillTerminate(std::function<void()> terminate) {
  // From here on a delayed insertion drops its text.
  terminating_ = true;
  // When giveBackForQuit reports no restore due, terminate runs at once; otherwise it waits for
  // the injector's finished callback.
  if (!textInjectionService_->giveBackForQuit()) return terminate();
  terminateWhenInserted_ = std::move(terminate);
}

void AppDelegate::startupLoad(int attempt) {
  std::weak_ptr<int> alive = alive_;
  auto service = transcriptionService_;
  auto* mainQueue = &desktop_.mainQueue;
  // The task captures its own copy of the shared service and a pointer to the main queue, so it
  // touches nothing of the delegate before the alive check on the main queue.
  desktop_.taskPool.spawn([this, alive, service, mainQueue, attempt] {
    std::string failure;
    try {
      service->loadModel(nullptr, nullptr);
      // A successful load reports nothing back.
      return;
    } catch (...) {
      failure = platform::describeCurrentException();
    }
    mainQueue->async([this, alive, attempt, failure] {
      if (!alive.lock()) return;
      Logger::log("[Dictello] Model load attempt %d failed: %@", attempt, failure);
      // Retries go every startupLoadRetryDelay: attempt 1 fails, 2 follows 2 s later, then 3;
      // after attempt 3 fails, 3 >= 3 and loading stops.
      if (attempt >= startupLoadAttempts) return;
      desktop_.mainQueue.asyncAfter(startupLoadRetryDelay, [this, alive, attempt] {
        if (alive.lock()) startupLoad(attempt + 1);
      });
    });
  });
}

void AppDelegate::openOnboardingWhenReady() {
  desktop_.application.setActivationPolicy(platform::ActivationPolicy::regular);
  desktop_.notificationCenter.post(Notifications::openOnboarding);
  // The counter sits in a shared_ptr because the non-mutable closure cannot change a captured int.
  auto attempts = std::make_shared<int>(0);
  std::weak_ptr<int> alive = alive_;
  onboardingPoll_ = desktop_.mainQueue.every(onboardingPollInterval, [this, alive, attempts] {
    if (!alive.lock()) return;
    ++*attempts;
    for (auto& window : desktop_.application.windows()) {
      // A window matches by the onboarding identifier or by a title containing Welcome.
      bool matches =
          window->identifier().find(WindowIdentifiers::onboarding) != std::string::npos ||
          window->title().find("Welcome") != std::string::npos;
      if (!matches) continue;
      window->makeKeyAndOrderFront();
      window->center();
      desktop_.application.activateIgnoringOtherApps();
      onboardingPoll_->cancel();
      return;
    }
    // The poll gives up on its 16th tick, about 4.8 s at 0.3 s apart, and still activates the app.
    if (*attempts > 15) {
      onboardingPoll_->cancel();
      desktop_.application.activateIgnoringOtherApps();
    }
  });
}

void AppDelegate::startPipeline() {
  std::weak_ptr<int> alive = alive_;
  cancellables_.push_back(hotkeyService_->isHotkeyHeld().sink([this, alive](const bool& held) {
    // Each change is re-posted to the main queue, so hotkeyChanged always runs there and only
    // while the delegate lives.
    desktop_.mainQueue.async([this, alive, held] {
      if (alive.lock()) hotkeyChanged(held);
    });
  }));
  hotkeyService_->start();
  setupOverlayObservation();
  if (hotkeyService_->isListening()) {
    Logger::log("[Dictello] Pipeline ready. Hold Right \u2325 to dictate.");
    return;
  }
  // The menu-bar window says why instead of the hold hint.
  appState_->setHotkeyUnavailableReason(hotkeyService_->unavailableReason());
  Logger::log(
      "[Dictello] Pipeline not ready: the hotkey cannot be watched, so no dictation "
      "can start");
}

void AppDelegate::hotkeyChanged(bool held) {
  auto status = appState_->dictationStatus();
  // Only idle starts and only listening stops; a change during processing or finishing is ignored.
  if (held && status == DictationStatus::idle) {
    startDictation();
  } else if (!held && status == DictationStatus::listening) {
    stopDictationAndTranscribe();
  }
}

platform::FocusWindow AppDelegate::focusOutsideTheApplication() const {
  auto* focus = desktop_.keyboardFocus;
  // Without a keyboard focus service, or when one of our windows has the focus, there is no
  // outside window.
  if (!focus) return platform::kNoWindow;
  const platform::FocusWindow focused = focus->focusedWindow();
  return focus->isOwnWindow(focused) ? platform::kNoWindow : focused;
}

void AppDelegate::showOverlay() {
  if (overlayController_) overlayController_->show();
}

void AppDelegate::hideOverlay() {
  if (overlayController_) overlayController_->hide();
}

void AppDelegate::startDictation() {
  Logger::log("[Dictello] >>> START");
  focusAtKeyDown_ = focusOutsideTheApplication();
  appState_->setDictationStatus(DictationStatus::listening);
  showOverlay();
  audioService_->startCapture();
}

void AppDelegate::stopDictationAndTranscribe() {
  Logger::log("[Dictello] >>> STOP");
  // A click on one of our windows as the key came up may already have taken the focus.
  pasteTarget_ = focusOutsideTheApplication();
  // When no outside window has the focus at key-up, the one seen at key-down is used.
  if (pasteTarget_ == platform::kNoWindow) pasteTarget_ = focusAtKeyDown_;
  auto audio = audioService_->stopCapture();
  if (!audio) {
    Logger::log("[Dictello] No audio data");
    appState_->setDictationStatus(DictationStatus::idle);
    hideOverlay();
    return;
  }
  // The rate of the stream that produced these very bytes.
  double rate = audio->sampleRate;
  // Duration is bytes over four times the rate: 57600 bytes at 48000 Hz give 57600 / 192000 = 0.3
  // s, which is not below minimumDuration and is recognised. std::max keeps a zero rate from
  // dividing by zero.
  double duration = static_cast<double>(audio->data.size()) / (4.0 * std::max(rate, 1.0));
  if (duration < minimumDuration) {
    Logger::log("[Dictello] Too short (%.1fs)", duration);
    appState_->setDictationStatus(DictationStatus::idle);
    hideOverlay();
    return;
  }
  Logger::log("[Dictello] Audio: %.1fs \u2014 transcribing...", duration);
  appState_->setDictationStatus(DictationStatus::processing);
  recognizing_ = true;

  std::weak_ptr<int> alive = alive_;
  auto service = transcriptionService_;
  // The bytes move into a shared buffer that the task captures, so they are not copied.
  auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(audio->data));
  auto* mainQueue = &desktop_.mainQueue;
  desktop_.taskPool.spawn([this, alive, service, mainQueue, data, rate] {
    std::function<void()> step;
    try {
      auto text = service->transcribe(*data, rate);
      // Exactly one step is chosen on the pool: the text, a missing model, or a failure with its
      // description.
      step = [this, text] { recognitionResult(text); };
    } catch (const TranscriptionError& error) {
      if (error.errorCase() == TranscriptionError::Case::modelNotLoaded) {
        step = [this] { missingModel(); };
      } else {
        step = [this, description = error.localizedDescription()] {
          recognitionFailed(description);
        };
      }
    } catch (...) {
      step = [this, description = platform::describeCurrentException()] {
        recognitionFailed(description);
      };
    }
    mainQueue->async([this, alive, step] {
      if (!alive.lock()) return;
      // recognizing_ is cleared before the step runs, so the step's check for a waiting quit sees
      // the recognition as over.
      recognizing_ = false;
      step();
    });
  });
}

void AppDelegate::recognitionResult(const std::string& text) {
  // An empty text counts as no result and inserts nothing.
  if (text.empty()) return dictationOver();
  // While a quit waits, the overlay stays up, saying so, until the text is in.
  if (!waitingQuit_) {
    hideOverlay();
    appState_->setDictationStatus(DictationStatus::idle);
  }
  appState_->setLastTranscription(text);
  auto words = countWords(text);
  appState_->setWordsToday(appState_->wordsToday() + words);
  appState_->setTotalWords(StoredSettings::addingWords(appState_->totalWords(), words));
  Logger::log("[Dictello] \u2713 \"%@\"", text);
  // In try-it mode the text is counted and shown but never inserted.
  if (appState_->isInTryItMode()) return quitWhenDictationOver();
  std::weak_ptr<int> alive = alive_;
  // The count rises before the delay, so dictationUnderWay stays true until the insertion is
  // handed over.
  ++insertionsDue_;
  // The target is captured by value, so a later dictation cannot redirect this text.
  desktop_.mainQueue.asyncAfter(insertionDelay, [this, alive, text, target = pasteTarget_] {
    if (!alive.lock()) return;
    --insertionsDue_;
    // Past the quit's bound the text is dropped, as the log said.
    if (terminating_) return;
    textInjectionService_->injectText(text, target);
  });
}

void AppDelegate::missingModel() {
  Logger::log("[Dictello] No model \u2014 opening settings");
  dictationOver();
  // Onboarding is not reopened once a quit has been asked for.
  if (!quitAsked_) desktop_.notificationCenter.post(Notifications::openOnboarding);
}

void AppDelegate::recognitionFailed(const std::string& description) {
  Logger::log("[Dictello] Transcription error: %@", description);
  dictationOver();
}

void AppDelegate::dictationOver() {
  // With a quit waiting the status is left as finishing; the quit runs if nothing else is under
  // way.
  if (waitingQuit_) return quitWhenDictationOver();
  appState_->setDictationStatus(DictationStatus::idle);
  hideOverlay();
}

void AppDelegate::setupOverlayObservation() {
  std::weak_ptr<int> alive = alive_;
  // Reading showOverlay inside the tracking closure is what makes its changes observed; the change
  // is handled on the main queue.
  withObservationTracking([this] { (void)appState_->showOverlay(); },
                          [this, alive] {
                            desktop_.mainQueue.async([this, alive] {
                              if (alive.lock()) handleOverlayChange();
                            });
                          });
}

void AppDelegate::handleOverlayChange() {
  if (appState_->showOverlay()) {
    showOverlay();
  } else {
    hideOverlay();
  }
  // The observation is armed again after each change, so later changes are seen as well.
  setupOverlayObservation();
}

}  // namespace dictello
