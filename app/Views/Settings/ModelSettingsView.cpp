/*
 * Builds the Models pane, with one ModelRow per model above a status block that holds a progress
 * bar and wrapped text. The pane drives both from its own fields. Every change to those fields
 * ends in render(): action start, each runner report, an action's end, and a delete's result.
 * render() passes each row its busy, downloaded and active flags through apply() and redraws the
 * status block. It animates only when the status text differs from the one last rendered. Download
 * and Use both go through startAction(), which counts the running actions per model and numbers
 * each action. Deletion asks the confirmer, checks refusals again, then deletes on the task pool
 * and hands the result back on the main queue.
 */
#include "app/Views/Settings/ModelSettingsView.hpp"

#include "app/Services/TranscriptionServiceProtocol.hpp"
#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "app/Views/Kit/PlainButton.hpp"
#include "app/Views/Kit/ProgressBar.hpp"
#include "app/Views/Kit/Spinner.hpp"
#include "app/Views/Settings/Confirmer.hpp"
#include "app/Views/Settings/SettingsRow.hpp"
#include "engine/DownloadUtils.hpp"
#include "platform/base/Error.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace dictello {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// The shared look of the row's text buttons; the Download button starts from it and adds an
// outline and padding.
Kit::PlainButton::Look textButtonLook() {
  Kit::PlainButton::Look look;
  look.font = Theme::systemFont(10, QFont::Medium);
  look.textColor = Theme::white(0.6);
  look.paddingY = 0;
  return look;
}

}  // namespace

// One model's row: dot, name and subtitle, size, and the trailing control.
class ModelSettingsView::ModelRow final : public QWidget {
 public:
  // All four trailing controls are built once and stay; apply() only toggles which one is visible.
  // The button lambdas capture the pane by reference and the model by value. Their connections use
  // the pane as the Qt context object, so they are broken when the pane is destroyed.
  ModelRow(ModelSettingsView& pane, AsrModelInfo model, QWidget* parent)
      : QWidget(parent),
        model_(model),
        activeLook_(pane.desktop_.clock, pane.desktop_.mainQueue, 0.0),
        ticker_(pane.desktop_.mainQueue, [this] { frame(); }) {
    const QString id = qs(model.id());
    setObjectName("row-" + id);
    auto* layout = new QHBoxLayout(this);
    // The sum is the 14-px inset of the dot, its 6-px width (see paintEvent), and a 12-px gap
    // before the text.
    layout->setContentsMargins(14 + 6 + 12, 10, 14, 10);  // the dot is painted in the margin
    layout->setSpacing(12);

    auto* names = new QVBoxLayout();
    names->setSpacing(2);
    name_ = makeText(qs(model.displayName()), Theme::systemFont(13), Theme::white(0.6), this);
    name_->setObjectName("name-" + id);
    names->addWidget(name_);
    names->addWidget(
        makeText(qs(model.subtitle()), Theme::systemFont(10), Theme::white(0.3), this));
    layout->addLayout(names);
    layout->addStretch(1);
    layout->addWidget(
        makeText(qs(model.sizeDescription()), Theme::systemFont(10), Theme::white(0.2), this));

    spinner_ =
        new Kit::Spinner(pane.desktop_.clock, pane.desktop_.mainQueue, Theme::white(0.4), this);
    spinner_->setObjectName("spinner-" + id);
    layout->addWidget(spinner_);

    active_ = makeText("ACTIVE", Kit::trackedFont(Theme::systemFont(9, QFont::Medium), 1),
                       Theme::white(0.4), this);
    active_->setObjectName("active-" + id);
    layout->addWidget(active_);

    useAndDelete_ = new QWidget(this);
    auto* pair = new QHBoxLayout(useAndDelete_);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(8);
    auto* use = new Kit::PlainButton("Use", textButtonLook(), useAndDelete_);
    use->setObjectName("use-" + id);
    connect(use, &QAbstractButton::clicked, &pane, [&pane, model] { pane.switchTo(model); });
    pair->addWidget(use);
    Kit::PlainButton::Look trashLook;
    trashLook.glyph = Kit::Glyph::trash;
    trashLook.glyphSize = 9;
    trashLook.glyphFrameWidth = 10;
    trashLook.glyphColor = Theme::white(0.2);
    trashLook.paddingY = 0;
    trashLook.spacing = 0;
    auto* trash = new Kit::PlainButton("", trashLook, useAndDelete_);
    trash->setObjectName("delete-" + id);
    connect(trash, &QAbstractButton::clicked, &pane, [&pane, model] { pane.requestDelete(model); });
    pair->addWidget(trash);
    layout->addWidget(useAndDelete_);

    Kit::PlainButton::Look downloadLook = textButtonLook();
    downloadLook.style = Kit::PlainButton::Style::outlined;
    downloadLook.stroke = Theme::white(0.15);
    downloadLook.strokeWidth = 0.5;
    downloadLook.cornerRadius = 4;
    downloadLook.paddingX = 10;
    downloadLook.paddingY = 4;
    download_ = new Kit::PlainButton("Download", downloadLook, this);
    download_->setObjectName("download-" + id);
    connect(download_, &QAbstractButton::clicked, &pane, [&pane, model] { pane.download(model); });
    layout->addWidget(download_);
  }

  // Stops the ticker, whose callback calls frame() on this row, before the row's members are
  // destroyed.
  ~ModelRow() override { ticker_.stop(); }

  // With `animated` the row springs to its active or inactive look; the controls and the
  // name's weight change at once.
  void apply(bool downloading, bool downloaded, bool active, bool animated) {
    const double to = active ? 1.0 : 0.0;
    // Without animation the look jumps straight to 0 or 1. With animation, only a changed target
    // restarts the spring and the ticker, so repeated renders in the same state leave a running
    // animation alone.
    if (!animated) {
      activeLook_.set(to);
    } else if (activeLook_.target() != to) {
      activeLook_.animate(to, Theme::spring);
      ticker_.start();
    }
    name_->setFont(Theme::systemFont(13, active ? QFont::Medium : QFont::Normal));
    paintName();
    auto control = trailingControl(downloading, downloaded, active);
    // Exactly one of the four controls is visible, the one trailingControl picks.
    spinner_->setVisible(control == TrailingControl::spinner);
    active_->setVisible(control == TrailingControl::activeLabel);
    useAndDelete_->setVisible(control == TrailingControl::useAndDelete);
    download_->setVisible(control == TrailingControl::download);
    update();
  }

  // 0 for the plain look, 1 for the active one (the spring may overshoot a little).
  double activeLook() const { return activeLook_.value(); }

 protected:
  // The look is clamped so that a spring overshoot cannot push an alpha past 1 or below 0. At look
  // 0 no background is drawn and the dot is white at 0.1. At 1 the surface shows fully and the dot
  // is white at 0.8. At 0.5 the surface has half its own alpha and the dot is 0.45.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF box(rect());
    const double look = std::clamp(activeLook(), 0.0, 1.0);
    if (look > 0) {
      QColor surface = Theme::surface();
      surface.setAlphaF(surface.alphaF() * look);
      Kit::fillRoundedRect(painter, box, 8, surface);
      Kit::strokeRoundedRectInside(painter, box, 8, Theme::white(0.08 * look), 0.5);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::white(0.1 + 0.7 * look));
    // A 6-px dot at x 14, centred vertically, which fills the left margin set in the constructor.
    painter.drawEllipse(QRectF(14, box.center().y() - 3, 6, 6));
  }

 private:
  // Tints the name from 0.6 white (plain) to 0.9 (active) following the animated look. It runs on
  // every frame, so the colour tracks the spring.
  void paintName() {
    QPalette palette = name_->palette();
    palette.setColor(QPalette::WindowText,
                     Theme::white(0.6 + 0.3 * std::clamp(activeLook(), 0.0, 1.0)));
    name_->setPalette(palette);
  }
  // The ticker callback repaints the name and the dot, then stops the ticker once the spring is at
  // rest.
  void frame() {
    paintName();
    update();
    if (!activeLook_.isAnimating()) ticker_.stop();
  }

  AsrModelInfo model_;
  Kit::AnimatedValue activeLook_;
  Kit::FrameTicker ticker_;
  QLabel* name_ = nullptr;
  Kit::Spinner* spinner_ = nullptr;
  QLabel* active_ = nullptr;
  QWidget* useAndDelete_ = nullptr;
  Kit::PlainButton* download_ = nullptr;
};

// The precedence is downloading, then not downloaded, then active. A busy row shows the spinner
// whatever else holds, and only a downloaded row can show ACTIVE or Use and delete.
ModelSettingsView::TrailingControl ModelSettingsView::trailingControl(bool downloading,
                                                                      bool downloaded,
                                                                      bool active) {
  if (downloading) return TrailingControl::spinner;
  if (!downloaded) return TrailingControl::download;
  return active ? TrailingControl::activeLabel : TrailingControl::useAndDelete;
}

// 0 and 1 themselves hide the bar, so the start of an action (fraction 0) and a full fraction show
// the text alone.
bool ModelSettingsView::showsProgressBar(double fraction) {
  return fraction > 0 && fraction < 1;  // false for NaN
}

// For example, with step preparing and name "X" the result is "Preparing X..." whatever status
// was.
std::string ModelSettingsView::stepStatus(ModelLoadStep step, const std::string& status,
                                          const std::string& displayName) {
  switch (step) {
    case ModelLoadStep::downloading:
      return status.starts_with("DOWNLOADING") ? status : "Downloading " + displayName + "...";
    case ModelLoadStep::preparing:
      return "Preparing " + displayName + "...";
    case ModelLoadStep::loading:
      // break sends loading, and any value outside the three cases, to the shared final return.
      break;
  }
  return status == "LOADING MODEL" ? status : "Loading " + displayName + "...";
}

// The checks run in the order loading, installed, stored active, so a model that is both loaded
// and stored as active reports "it is loaded". An empty optional compares unequal to any model.
std::optional<std::string> ModelSettingsView::deleteRefusal(AsrModelInfo model,
                                                            AsrModelInfo storedActive,
                                                            std::optional<AsrModelInfo> installed,
                                                            std::optional<AsrModelInfo> loading) {
  std::string name = model.displayName();
  if (loading == model) return "Cannot delete " + name + ": it is being loaded.";
  if (installed == model) return "Cannot delete " + name + ": it is loaded.";
  if (storedActive == model) return "Cannot delete " + name + ": it is the active model.";
  return std::nullopt;
}

// ownConfirmer_ is created only when no confirmer is passed. It is declared before confirmer_, so
// it already exists when confirmer_ is initialised from it. activeModel_ starts from the choice
// stored in user defaults.
ModelSettingsView::ModelSettingsView(TranscriptionServiceProtocol& transcriptionService,
                                     platform::DesktopServices desktop, Confirmer* confirmer,
                                     QWidget* parent)
    : QWidget(parent),
      transcriptionService_(transcriptionService),
      desktop_(desktop),
      runner_(transcriptionService, desktop.taskPool, desktop.mainQueue),
      ownConfirmer_(confirmer ? nullptr : std::make_unique<MessageBoxConfirmer>()),
      confirmer_(confirmer ? confirmer : ownConfirmer_.get()),
      activeModel_(AsrModelInfo::activeModel(desktop.userDefaults)),
      statusBlockOpacity_(desktop.clock, desktop.mainQueue, 0.0),
      statusTicker_(desktop.mainQueue, [this] {
        // Each tick applies the current fade opacity, then stops the ticker once the spring is at
        // rest.
        applyStatusOpacity();
        if (!statusBlockOpacity_.isAnimating()) statusTicker_.stop();
      }) {
  setObjectName("modelsPane");
  auto* layout = paneLayout(this, 20);
  layout->addWidget(
      makeText("Speech Models", Theme::systemFont(14, QFont::Medium), Theme::white(0.7), this));

  auto* list = new QVBoxLayout();
  list->setSpacing(8);
  // rows_ is keyed by the model's value, and render and rowActiveLook look rows up by the same
  // key.
  for (auto model : AsrModelInfo::allCases()) {
    auto* row = new ModelRow(*this, model, this);
    rows_[model.value()] = row;
    list->addWidget(row);
  }
  layout->addLayout(list);

  statusBlock_ = new QWidget(this);
  statusBlock_->setObjectName("statusBlock");
  auto* block = new QVBoxLayout(statusBlock_);
  block->setContentsMargins(0, 0, 0, 0);
  block->setSpacing(6);
  progressBar_ = new Kit::ProgressBar(desktop_.clock, desktop_.mainQueue, 0, statusBlock_);
  progressBar_->setObjectName("progressBar");
  progressBar_->setFixedHeight(3);
  block->addWidget(progressBar_);
  // Word wrap is on so that a long failure message spans several lines; fitStatusText then grows
  // the block to hold them.
  statusText_ = makeText("", Theme::systemFont(10), Theme::white(0.3), statusBlock_, true);
  statusText_->setObjectName("statusText");
  block->addWidget(statusText_);
  layout->addWidget(statusBlock_);

  layout->addWidget(makeDivider(this));
  auto* footer = new QHBoxLayout();
  footer->setSpacing(6);
  footer->addWidget(makeGlyph(Kit::Glyph::lockFill, 8, Theme::white(0.25), this));
  footer->addWidget(makeText("All models run entirely on your device.", Theme::systemFont(11),
                             Theme::white(0.25), this));
  footer->addStretch(1);
  layout->addLayout(footer);
  layout->addStretch(1);

  // rendered_ is still false here, so everything is set without animation, and an empty status
  // leaves the block hidden at opacity 0.
  refreshStates();
}

ModelSettingsView::~ModelSettingsView() {
  statusTicker_.stop();
}

// A model with no entry, or whose count has fallen back to 0, is not busy. Counts rise in
// startAction and fall in the finished report.
bool ModelSettingsView::isBusy(AsrModelInfo model) const {
  auto found = running_.find(model.value());
  return found != running_.end() && found->second > 0;
}

// Uses the disk state cached by the last refreshStates, and asks the model directly for one that
// was never cached.
bool ModelSettingsView::isDownloaded(AsrModelInfo model) const {
  auto found = modelStates_.find(model.value());
  return found != modelStates_.end() ? found->second : model.isDownloaded();
}

void ModelSettingsView::refreshStates() {
  // Reads the disk state again for every model before rendering; this runs at construction and at
  // the end of each action and each delete.
  for (auto model : AsrModelInfo::allCases()) modelStates_[model.value()] = model.isDownloaded();
  render();
}

void ModelSettingsView::render() {
  // An update that changes the status line springs; any other takes effect at once.
  const bool animated = rendered_ && downloadStatus_ != renderedStatus_;
  // The next render animates only if the status text has changed since this one. For example, a
  // progress report that moves only the fraction keeps the same text and renders at once.
  rendered_ = true;
  renderedStatus_ = downloadStatus_;
  for (auto model : AsrModelInfo::allCases()) {
    // Every row gets the same animated flag, so rows spring only on renders that change the status
    // line.
    rows_[model.value()]->apply(isBusy(model), isDownloaded(model), activeModel_ == model,
                                animated);
  }
  renderStatusBlock(animated);
}

void ModelSettingsView::renderStatusBlock(bool animated) {
  const bool present = !downloadStatus_.empty();
  // The block is made visible before the fade-in starts, so it is seen rising from opacity 0.
  if (present) {
    progressBar_->setVisible(showsProgressBar(downloadProgress_));
    // A fraction that is not finite empties the bar.
    progressBar_->setFraction(std::isfinite(downloadProgress_) ? downloadProgress_ : 0.0);
    statusText_->setText(qs(downloadStatus_));
    fitStatusText();
    // With the bar the text centres under it; alone it sits at the leading edge.
    statusText_->setAlignment(showsProgressBar(downloadProgress_) ? Qt::AlignHCenter
                                                                  : Qt::AlignLeft);
    statusBlock_->setVisible(true);
  }
  // A block that leaves keeps what it showed while it fades out.
  const double to = present ? 1.0 : 0.0;
  // Without animation, the opacity and the visibility jump to their end state together.
  if (!animated) {
    statusBlockOpacity_.set(to);
    statusBlock_->setVisible(present);
  } else if (statusBlockOpacity_.target() != to) {
    // The callback hides the block only when the animation reports finished, the status was
    // absent, and the QPointer shows the block still exists.
    QPointer<QWidget> block(statusBlock_);
    statusBlockOpacity_.animate(to, Theme::spring, [block, present](bool finished) {
      if (finished && !present && block) block->setVisible(false);
    });
    statusTicker_.start();
  }
  // This runs even without a tick, so a jump to 0 or 1 takes effect at once.
  applyStatusOpacity();
}

// A width change rewraps the status text, so the block's minimum height is computed again.
void ModelSettingsView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitStatusText();
}

void ModelSettingsView::fitStatusText() {
  // A pane short of room gives the block no more than its size hint's height, which cuts
  // a wrapped text of more lines (a failure's cause) short: the block asks for the height
  // it needs at the width the pane gives it.
  const QMargins margins = layout()->contentsMargins();
  // For example, a 500-px pane with the 32-px side margins of paneLayout gives heightForWidth 436
  // px.
  statusBlock_->setMinimumHeight(
      statusBlock_->heightForWidth(width() - margins.left() - margins.right()));
}

void ModelSettingsView::applyStatusOpacity() {
  const double opacity = statusBlockOpacity();
  // Drawn plainly when opaque; the effect is there only while the block is faded.
  if (opacity >= 1.0) {
    if (statusOpacity_) statusBlock_->setGraphicsEffect(nullptr);  // deletes the effect
    return;
  }
  // statusOpacity_ is a QPointer, so once setGraphicsEffect(nullptr) deletes the effect it reads
  // null, and the next fade makes a fresh effect.
  if (!statusOpacity_) {
    statusOpacity_ = new QGraphicsOpacityEffect(statusBlock_);
    statusBlock_->setGraphicsEffect(statusOpacity_);  // the block owns the effect
  }
  statusOpacity_->setOpacity(opacity);
}

// The spring may overshoot, so the reading is clamped to 0..1 before it reaches the opacity
// effect.
double ModelSettingsView::statusBlockOpacity() const {
  return std::clamp(statusBlockOpacity_.value(), 0.0, 1.0);
}

double ModelSettingsView::progressBarFill() const {
  return progressBar_->shownFraction();
}

double ModelSettingsView::rowActiveLook(AsrModelInfo model) const {
  return rows_.at(model.value())->activeLook();
}

void ModelSettingsView::download(AsrModelInfo model) {
  startAction(model, true);
}

void ModelSettingsView::switchTo(AsrModelInfo model) {
  startAction(model, false);
}

// The action number captured here lets the finished report tell whether a later action has started
// since; only the latest clears downloadingModel_. The progress is reset to 0 and the step to
// downloading, so furthest() measures from the start of this action.
void ModelSettingsView::startAction(AsrModelInfo model, bool isDownload) {
  const int action = ++latestAction_;
  ++running_[model.value()];
  downloadingModel_ = model;
  downloadStatus_ = (isDownload ? "Downloading " : "Switching to ") + model.displayName() + "...";
  downloadProgress_ = 0;
  shownStep_ = ModelLoadStep::downloading;
  render();

  ModelLoadRunner::Reports reports;
  reports.status = [this](const std::string& status) {
    downloadStatus_ = status;
    render();
  };
  reports.progress = [this, model](const ModelLoadProgress& progress) {
    // furthest() keeps whichever of the report and the shown state is further along, so a late or
    // smaller report never moves the bar or the step back.
    const ModelLoadProgress shown = progress.furthest({downloadProgress_, shownStep_});
    downloadProgress_ = shown.fraction;
    shownStep_ = shown.step;
    // The status is rebuilt from the step on each report, keeping a service text that already
    // names that step.
    downloadStatus_ = stepStatus(shownStep_, downloadStatus_, model.displayName());
    render();
  };
  reports.finished = [this, model, isDownload, action](const ModelLoadOutcome& outcome) {
    // Decremented for every outcome, so a row's spinner stops only when its last running action
    // ends.
    --running_[model.value()];
    if (action == latestAction_) downloadingModel_.reset();
    if (outcome.succeeded()) {
      activeModel_ = model;
      downloadStatus_.clear();
    } else {
      downloadStatus_ = (isDownload ? "Download failed: " : "Switch failed: ") + *outcome.failure;
      // Nothing is under way any more: no bar stays part-filled.
      downloadProgress_ = 0;
      // The service released the old model and stored the new choice before it failed:
      // mark what now holds, the installed model if any, else the stored choice.
      activeModel_ = transcriptionService_.currentModel().value_or(
          AsrModelInfo::activeModel(desktop_.userDefaults));
    }
    // The load may have fetched the folder, or removed one whose contents were at fault.
    refreshStates();
  };
  runner_.switchModel(model, this, std::move(reports));
}

// The confirmer answers through a callback. The QPointer covers the pane being gone by then, and
// the model is read from modelToDelete_ at the time of the answer.
void ModelSettingsView::requestDelete(AsrModelInfo model) {
  modelToDelete_ = model;
  Confirmer::Request request{
      "Delete Model", qs("Delete " + model.displayName() + "? You can re-download it later."),
      "Delete", "Cancel"};
  QPointer<ModelSettingsView> self(this);
  confirmer_->confirm(this, request, [self](bool confirmed) {
    if (self && confirmed && self->modelToDelete_) self->deleteConfirmed(*self->modelToDelete_);
  });
}

// The refusal is checked on the main thread against the stored choice and the service's installed
// and loading models. isBusy also refuses a model that still has an action of this pane running.
void ModelSettingsView::deleteConfirmed(AsrModelInfo model) {
  auto refusal =
      deleteRefusal(model, AsrModelInfo::activeModel(desktop_.userDefaults),
                    transcriptionService_.currentModel(), transcriptionService_.loadingModel());
  if (!refusal && isBusy(model)) {
    refusal = "Cannot delete " + model.displayName() + ": it is being loaded.";
  }
  // A refusal goes to the status line, and nothing is deleted.
  if (refusal) {
    downloadStatus_ = *refusal;
    render();
    return;
  }
  // insert's second is false for a model already in deleting_, so a second confirmation while a
  // delete runs does nothing.
  if (!deleting_.insert(model.value()).second) return;  // already under way

  // The worker holds only what lives as long as the application, and the pane weakly.
  QPointer<ModelSettingsView> self(this);
  auto& service = transcriptionService_;
  auto& defaults = desktop_.userDefaults;
  auto& mainQueue = desktop_.mainQueue;
  desktop_.taskPool.spawn([self, model, &service, &defaults, &mainQueue] {
    std::optional<std::string> message;
    try {
      // The lock is held across the re-check and the deletion, and is released at the end of the
      // try block, before the result is posted.
      korvane::DownloadUtils::RepositoryFolderLock lock(model.modelDirectory());
      // A load may have begun between the question and the lock.
      message = deleteRefusal(model, AsrModelInfo::activeModel(defaults), service.currentModel(),
                              service.loadingModel());
      if (!message) model.deleteCache();
    } catch (...) {
      // Any exception, from the lock or from the deletion, becomes a status message instead of
      // leaving the worker.
      message = "Delete failed: " + platform::describeCurrentException();
    }
    // The result is handed back on the main queue, where the pane's state is touched; the QPointer
    // drops it if the pane is gone.
    mainQueue.async([self, model, message] {
      if (self) self->deleteEnded(model, message);
    });
  });
}

// Clears the in-progress mark and reads the disk state again. A successful delete carries no
// message, so the status line keeps what it showed.
void ModelSettingsView::deleteEnded(AsrModelInfo model, std::optional<std::string> message) {
  deleting_.erase(model.value());
  if (message) downloadStatus_ = *message;
  refreshStates();
}

}  // namespace dictello
