#pragma once
// The onboarding's last step. It takes the user forward through four panels: microphone
// access, the choice of a speech model, the model's download and preparation through the
// transcription service with its live status, and a try-it panel with a practice box, the
// hold-to-talk key (which can be recorded anew) and "Get Started", which runs onReady.
//
// The step's state lives as long as the view. The load runs on the task pool through
// ModelLoadRunner; when the view is gone before it ends, its reports reach nothing, while
// a success still finishes the application's onboarding setup and records onboarding as
// complete. A failure is said on the try-it panel, with the error's description and a way
// to run the load again. Try-it mode (dictations go into the practice box instead of the
// focused application) is on exactly while the try-it panel is on screen.
//
// The service and the desktop's services are not owned and must outlive the view; the
// host, when not null, is the application's and must outlive every load the view starts.
// With a null host the step changes no application state of its own.
// Thread safety: main thread only.

#include "app/Models/AsrModelInfo.hpp"
#include "app/ViewSupport/ModelLoadRunner.hpp"
#include "app/Views/Onboarding/WarmupRules.hpp"
#include "platform/desktop/DesktopServices.hpp"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dictello {

class AppStateSignals;
class HotkeyCapture;
class OnboardingHost;
class TranscriptionServiceProtocol;

namespace Kit {
class CrossFade;
}

class WarmupView : public QWidget {
 public:
  // The load runs on desktop.taskPool; the view's own timings on desktop.mainQueue.
  WarmupView(TranscriptionServiceProtocol& transcriptionService, platform::DesktopServices desktop,
             OnboardingHost* host, std::function<void()> onReady, QWidget* parent = nullptr);
  ~WarmupView() override;

  // The state the panels show.
  Warmup::Panel panel() const { return panel_; }
  bool micGranted() const { return micGranted_; }
  bool micRefused() const { return micRefused_; }
  AsrModelInfo selectedModel() const { return selectedModel_; }
  bool isDownloading() const { return isDownloading_; }
  bool modelReady() const { return modelReady_; }
  // The service's last status word (the status line says the engine's step in its place
  // while a download's word stands, Warmup::statusLine).
  const std::string& statusText() const { return statusText_; }
  const std::string& statusDetail() const { return statusDetail_; }
  // The largest fraction reported in the running (or last) preparation, or 1.0 once the
  // engine is being set up: the bar never goes back within one preparation.
  double downloadProgress() const { return downloadProgress_; }
  // The description of the error that ended the last preparation, if it failed.
  const std::optional<std::string>& failure() const { return failure_; }
  std::string testText() const;
  std::int64_t hotkeyKeyCode() const { return hotkeyKeyCode_; }
  bool isRecordingHotkey() const;
  std::string hotkeyName() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void requestMicrophone();
  void selectModel(AsrModelInfo model);
  void startDownload();
  void startLoad();
  void applyStatus(const std::string& status);
  void applyProgress(const ModelLoadProgress& progress);
  void loadEnded(const ModelLoadOutcome& outcome);
  void tryAgain();
  void transcriptionChanged();
  void toggleHotkeyRecording();

  // Puts up the panel the state asks for (a new one when the kind changes), then brings
  // the shown panel's texts up to date and try-it mode with them.
  void refresh();
  QWidget* makePanel(Warmup::Panel panel);
  QWidget* makeMicrophonePanel();
  QWidget* makeModelChoicePanel();
  QWidget* makePreparationPanel();
  QWidget* makeTryItPanel();
  void updatePanel();
  void updateTryItMode();

  TranscriptionServiceProtocol& transcriptionService_;
  platform::DesktopServices desktop_;
  OnboardingHost* host_;
  std::function<void()> onReady_;
  ModelLoadRunner runner_;

  bool micGranted_ = false;
  bool micRefused_ = false;
  Warmup::MicrophoneRefusal micRefusal_ = Warmup::microphoneRefusal(std::nullopt);
  AsrModelInfo selectedModel_ = AsrModelInfo::v2;
  bool isDownloading_ = false;
  bool modelReady_ = false;
  std::string statusText_;
  std::string statusDetail_;
  double downloadProgress_ = 0;
  // The latest step reported in the running preparation (it never goes back either).
  ModelLoadStep shownStep_ = ModelLoadStep::downloading;
  std::optional<std::string> failure_;
  std::string testText_;
  std::int64_t hotkeyKeyCode_;
  // The last transcription the try-it panel has seen, so only a change is copied.
  std::string lastSeenTranscription_;
  bool tryItModeOn_ = false;

  Warmup::Panel panel_ = Warmup::Panel::microphone;
  bool panelShown_ = false;
  Kit::CrossFade* stage_;
  HotkeyCapture* capture_;
  AppStateSignals* appStateSignals_ = nullptr;
  struct PanelParts;
  std::unique_ptr<PanelParts> parts_;
};

}  // namespace dictello
