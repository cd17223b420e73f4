#pragma once
// The Models pane: the two speech models, each row showing whether its files are on disk,
// whether it is being fetched or prepared, and whether it is the active one, with the one
// action that fits (Download, Use, or delete after a confirmation); below them a status
// line with a thin progress bar while a download or switch runs. An update that changes
// the status line springs (Theme.spring): the status block fades in or out and the rows
// move to their active or plain look; the bar's fill eases to each new fraction over 0.3 s.
//
// Download and Use hand the row's model to the service's switch through the load runner:
// every status is shown as it comes, and the step of each progress report in words where
// the service's status does not name it; the bar shows the largest fraction reported in
// the action and the line its latest step, so neither goes back; at the end the model is marked
// active, or the failure text stays, without a bar, and the pane marks what is true (the installed
// model, else the stored choice). Every end, success or failure, reads the store again, as
// a load may have fetched a folder or removed one it found at fault. Nothing cancels an
// action: a pane destroyed meanwhile is simply no longer written to. Actions may overlap;
// the service gives each its own model. A row shows its spinner for as long as an action
// for its model runs; the latest action owns downloadingModel.
//
// Deleting runs on the task pool under the repository folder's lock and is refused for
// the model stored as active, installed, or being loaded; a refusal or a failure shows in
// the status line.
//
// The service and the desktop's services are not owned and must outlive the pane; so
// must the confirmer when one is given (the default is a message box).
// Thread safety: main thread only.

#include "app/Models/AsrModelInfo.hpp"
#include "app/ViewSupport/ModelLoadRunner.hpp"
#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/FrameTicker.hpp"
#include "platform/desktop/DesktopServices.hpp"

#include <QLabel>
#include <QPointer>
#include <QWidget>

class QGraphicsOpacityEffect;

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace dictello {

class Confirmer;
class TranscriptionServiceProtocol;
namespace Kit {
class ProgressBar;
}

class ModelSettingsView : public QWidget {
 public:
  enum class TrailingControl { spinner, activeLabel, useAndDelete, download };

  // The control at the end of a model's row, by its flags.
  static TrailingControl trailingControl(bool downloading, bool downloaded, bool active);
  // Whether the progress bar shows for fraction: strictly between 0 and 1.
  static bool showsProgressBar(double fraction);
  // The status line for a progress report of the step under the status line `status`, for
  // the model named displayName: `status` itself where it names the step ("DOWNLOADING ..."
  // while downloading, "LOADING MODEL" while loading), else "Downloading <name>...",
  // "Preparing <name>..." or "Loading <name>...".
  static std::string stepStatus(ModelLoadStep step, const std::string& status,
                                const std::string& displayName);
  // Why the model's folder must stay, or nothing when it may be deleted.
  static std::optional<std::string> deleteRefusal(AsrModelInfo model, AsrModelInfo storedActive,
                                                  std::optional<AsrModelInfo> installed,
                                                  std::optional<AsrModelInfo> loading);

  ModelSettingsView(TranscriptionServiceProtocol& transcriptionService,
                    platform::DesktopServices desktop, Confirmer* confirmer = nullptr,
                    QWidget* parent = nullptr);
  ~ModelSettingsView() override;

  AsrModelInfo activeModel() const { return activeModel_; }
  // The model of the latest action while it runs.
  std::optional<AsrModelInfo> downloadingModel() const { return downloadingModel_; }
  const std::string& downloadStatus() const { return downloadStatus_; }
  double downloadProgress() const { return downloadProgress_; }
  bool isDownloaded(AsrModelInfo model) const;
  // What is on screen now, animations included: the status block's opacity, the bar's
  // fill (0 to 1) and a row's look (0 plain, 1 active; a spring may overshoot).
  double statusBlockOpacity() const;
  double progressBarFill() const;
  double rowActiveLook(AsrModelInfo model) const;

  // The rows' actions.
  void download(AsrModelInfo model);
  void switchTo(AsrModelInfo model);
  // Asks to delete model's files; deletes once confirmed.
  void requestDelete(AsrModelInfo model);

 private:
  class ModelRow;
  // Whether an action for model runs (its row shows the spinner).
  bool isBusy(AsrModelInfo model) const;
  void startAction(AsrModelInfo model, bool isDownload);
  void deleteConfirmed(AsrModelInfo model);
  void deleteEnded(AsrModelInfo model, std::optional<std::string> message);
  void refreshStates();
  void render();
  void renderStatusBlock(bool animated);
  void applyStatusOpacity();
  void fitStatusText();
  void resizeEvent(QResizeEvent* event) override;

  TranscriptionServiceProtocol& transcriptionService_;
  platform::DesktopServices desktop_;
  ModelLoadRunner runner_;
  std::unique_ptr<Confirmer> ownConfirmer_;
  Confirmer* confirmer_;

  AsrModelInfo activeModel_;
  std::optional<AsrModelInfo> downloadingModel_;
  // The actions running per model, and the number of the latest one started.
  std::map<AsrModelInfo::Value, int> running_;
  int latestAction_ = 0;
  std::string downloadStatus_;
  double downloadProgress_ = 0;
  ModelLoadStep shownStep_ = ModelLoadStep::downloading;  // of the latest action
  std::map<AsrModelInfo::Value, bool> modelStates_;
  std::optional<AsrModelInfo> modelToDelete_;
  std::set<AsrModelInfo::Value> deleting_;

  bool rendered_ = false;
  std::string renderedStatus_;
  Kit::AnimatedValue statusBlockOpacity_;
  Kit::FrameTicker statusTicker_;

  std::map<AsrModelInfo::Value, ModelRow*> rows_;
  QWidget* statusBlock_ = nullptr;
  QPointer<QGraphicsOpacityEffect> statusOpacity_;
  Kit::ProgressBar* progressBar_ = nullptr;
  QLabel* statusText_ = nullptr;
};

}  // namespace dictello
