/*
 * Runs the warm-up step as one of four panels in a cross-fade stage, chosen by Warmup::panelFor
 * from the microphone, download and ready flags. refresh rebuilds the panel only when the wanted
 * one changes and records handles to its changing widgets in PanelParts. updatePanel then pushes
 * the member state into whichever handles exist. The model load goes through runner_, whose
 * status, progress and outcome reports update that state and call updatePanel or refresh. The app
 * state's try-it mode follows the try-it panel being current and visible.
 */
#include "app/Views/Onboarding/WarmupView.hpp"

#include "app/Models/AppState.hpp"
#include "app/Models/StoredSettings.hpp"
#include "app/Theme/Theme.hpp"
#include "app/ViewSupport/AppStateSignals.hpp"
#include "app/ViewSupport/OnboardingHost.hpp"
#include "app/Views/Kit/CrossFade.hpp"
#include "app/Views/Kit/HotkeyCapture.hpp"
#include "app/Views/Kit/KeyNames.hpp"
#include "app/Views/Kit/Labels.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "app/Views/Kit/PlainButton.hpp"
#include "app/Views/Kit/ProgressBar.hpp"
#include "app/Views/Onboarding/LineDrawingView.hpp"
#include "app/Views/Onboarding/WarmupFont.hpp"
#include "app/Views/Onboarding/WarmupKeyPill.hpp"
#include "app/Views/Onboarding/WarmupModelCard.hpp"
#include "app/Views/Onboarding/WarmupPracticeBox.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace dictello {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

using Kit::makeLabel;

// An outlined button in the kit's shared look; the object name lets the button be looked up.
Kit::PlainButton* outlinedButton(const QString& text, const char* name, QWidget* parent) {
  auto* button = new Kit::PlainButton(text, Kit::outlinedButtonLook(), parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

// A white button with black text at a caller-chosen width: 220 for the download button, 200 for
// Get Started.
Kit::PlainButton* filledButton(const QString& text, double width, const char* name,
                               QWidget* parent) {
  Kit::PlainButton::Look look;
  look.style = Kit::PlainButton::Style::filled;
  look.font = warmupFont(12, QFont::Medium);
  look.textColor = Theme::black();
  look.fill = Theme::white(1.0);
  look.cornerRadius = 8;
  look.fixedWidth = width;
  look.paddingY = 10;
  auto* button = new Kit::PlainButton(text, look, parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

// The dimming differs by panel: 0.3 on the microphone panel and 1.0 during preparation.
QWidget* waveform(const platform::DesktopServices& desktop, double opacity, QWidget* parent) {
  auto* line = new LineDrawingView(desktop.clock, desktop.mainQueue, true, true, parent);
  line->setObjectName(QStringLiteral("waveform"));
  line->setFixedSize(200, 60);
  line->setDimming(opacity);
  return line;
}

// A stack of rows or columns laid out in `owner`, with its spacing and margins.
template <class Layout>
Layout* stack(QWidget* owner, int spacing, QMargins margins = {}) {
  auto* layout = new Layout(owner);
  layout->setContentsMargins(margins);
  layout->setSpacing(spacing);
  return layout;
}

// A panel's column: flexible space, the given rows centred, flexible space.
QVBoxLayout* centredColumn(QWidget* panel, int spacing) {
  // Only the leading stretch is added here; each caller adds the trailing stretch after its rows
  // so the rows stay vertically centred.
  auto* column = stack<QVBoxLayout>(panel, spacing);
  column->addStretch(1);
  return column;
}

void addCentred(QVBoxLayout* column, QWidget* widget) {
  column->addWidget(widget, 0, Qt::AlignHCenter);
}

}  // namespace

// What the shown panel holds that later state changes touch.
struct WarmupView::PanelParts {
  // The handles are QPointers, so a handle reads as null once its widget is gone, and updatePanel
  // checks each one before use.
  QPointer<QLabel> micDenied;
  QPointer<QLabel> micDeniedDetail;
  // The cards are held as plain widgets; updatePanel casts them back, which holds because only
  // WarmupModelCard instances are added.
  std::vector<QPointer<QWidget>> cards;
  QPointer<QLabel> status;
  QPointer<QLabel> detail;
  QPointer<Kit::ProgressBar> bar;
  QPointer<QLabel> percent;
  QPointer<QWidget> pill;
  QPointer<QLabel> hint;
  QPointer<QPlainTextEdit> practiceBox;
};

// The hotkey code is read from the stored settings once here; later changes arrive through
// capture_->onStored. The refresh at the end builds the first panel without animation.
WarmupView::WarmupView(TranscriptionServiceProtocol& transcriptionService,
                       platform::DesktopServices desktop, OnboardingHost* host,
                       std::function<void()> onReady, QWidget* parent)
    : QWidget(parent),
      transcriptionService_(transcriptionService),
      desktop_(desktop),
      host_(host),
      onReady_(std::move(onReady)),
      runner_(transcriptionService, desktop.taskPool, desktop.mainQueue),
      hotkeyKeyCode_(StoredSettings::hotkeyKeyCode(desktop.userDefaults)),
      parts_(std::make_unique<PanelParts>()) {
  setObjectName(QStringLiteral("warmup"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  stage_ = new Kit::CrossFade(desktop_.clock, desktop_.mainQueue, this);
  layout->addWidget(stage_);

  capture_ = new HotkeyCapture(desktop_.userDefaults, this);
  // A stored key changes the pill text and the hint line, so the panel is updated with the new
  // code.
  capture_->onStored = [this](int keyCode) {
    hotkeyKeyCode_ = keyCode;
    updatePanel();
  };
  capture_->onCapturingChanged = [this] { updatePanel(); };

  // Without a host there are no app-state signals, so dictations never reach the practice box, and
  // updateTryItMode does nothing.
  if (host_ != nullptr) {
    appStateSignals_ = new AppStateSignals(host_->appState(), desktop_.mainQueue, this);
    connect(appStateSignals_, &AppStateSignals::lastTranscriptionChanged, this,
            [this] { transcriptionChanged(); });
  }
  refresh();
}

// Try-it mode is switched off only if this view switched it on, so the app state is not left in
// try-it mode after the view goes.
WarmupView::~WarmupView() {
  if (tryItModeOn_ && host_ != nullptr) host_->appState().setIsInTryItMode(false);
}

// While the try-it panel exists its editor holds the live text; otherwise the copy saved when that
// panel was left is returned.
std::string WarmupView::testText() const {
  return parts_->practiceBox ? parts_->practiceBox->toPlainText().toStdString() : testText_;
}

bool WarmupView::isRecordingHotkey() const {
  return capture_->isCapturing();
}

std::string WarmupView::hotkeyName() const {
  return keyName(hotkeyKeyCode_, KeyNameTable::warmup);
}

// Access may have been granted outside the app while the view was hidden. The check only sets the
// flag to granted and never clears it here.
void WarmupView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (desktop_.microphoneAccess.authorizationStatus() ==
      platform::MicrophoneAuthorization::authorized) {
    micGranted_ = true;
  }
  refresh();
}

// Leaving the screen stops any hotkey capture. isVisible() is now false, so updateTryItMode turns
// try-it mode off.
void WarmupView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  capture_->stop();
  updateTryItMode();
}

// The app is made a regular, active application before the request.
void WarmupView::requestMicrophone() {
  desktop_.application.setActivationPolicy(platform::ActivationPolicy::regular);
  desktop_.application.activateIgnoringOtherApps();
  QPointer<WarmupView> self(this);
  platform::MainQueue& mainQueue = desktop_.mainQueue;
  desktop_.microphoneAccess.requestAccess([self, &mainQueue](bool granted) {
    // The answer is moved onto the main queue. The QPointer drops it if the view has been
    // destroyed while the request was open.
    mainQueue.async([self, granted] {
      if (self.isNull()) return;
      self->micGranted_ = granted;
      self->micRefused_ = !granted;
      // Not granted: the desktop may know why (no sound server, no source), which the
      // panel says instead of a refusal.
      if (!granted) {
        self->micRefusal_ = Warmup::microphoneRefusal(self->desktop_.microphoneAccess.problem());
      }
      self->refresh();
    });
  });
}

void WarmupView::selectModel(AsrModelInfo model) {
  selectedModel_ = model;
  updatePanel();
}

// The chosen model is stored as active before loading starts. Setting isDownloading_ makes refresh
// switch to the preparation panel.
void WarmupView::startDownload() {
  isDownloading_ = true;
  statusText_ = Warmup::preparingStatus;
  statusDetail_.clear();
  AsrModelInfo::setActiveModel(desktop_.userDefaults, selectedModel_);
  refresh();
  startLoad();
}

// The three reports route status, progress and the outcome back into this view's state.
void WarmupView::startLoad() {
  ModelLoadRunner::Reports reports{
      [this](const std::string& status) { applyStatus(status); },
      [this](const ModelLoadProgress& progress) { applyProgress(progress); },
      [this](const ModelLoadOutcome& outcome) { loadEnded(outcome); },
  };
  // Whoever watches, a success completes the application's side of onboarding.
  OnboardingHost* host = host_;
  runner_.load(this, std::move(reports), [host](const ModelLoadOutcome& outcome) {
    if (!outcome.succeeded() || host == nullptr) return;
    host->finishOnboardingSetup();
    host->appState().setIsOnboardingComplete(true);
  });
}

// Example: "INITIALIZING ENGINE" sets the detail to "Setting up speech recognition" and fills the
// bar.
void WarmupView::applyStatus(const std::string& status) {
  statusText_ = status;
  const Warmup::StatusEffect effect = Warmup::statusEffect(status);
  if (effect.detail) statusDetail_ = *effect.detail;
  if (effect.fillsProgress) downloadProgress_ = 1.0;
  updatePanel();
}

// The shown fraction and step come from ModelLoadProgress::furthest of the new report and the
// current pair. The detail line is then recomputed from that step and the current status word.
void WarmupView::applyProgress(const ModelLoadProgress& progress) {
  const ModelLoadProgress shown = progress.furthest({downloadProgress_, shownStep_});
  downloadProgress_ = shown.fraction;
  shownStep_ = shown.step;
  statusDetail_ = Warmup::stepDetail(shownStep_, statusText_);
  updatePanel();
}

// modelReady_ is set on failure too, so panelFor moves to the try-it panel, which then shows the
// failure line and Try Again.
void WarmupView::loadEnded(const ModelLoadOutcome& outcome) {
  failure_ = outcome.failure;
  modelReady_ = true;
  refresh();
}

// The load state returns to a fresh start and the practice text is saved. Clearing modelReady_
// takes panelFor off the try-it panel before the new load begins.
void WarmupView::tryAgain() {
  failure_.reset();
  modelReady_ = false;
  statusText_ = Warmup::preparingStatus;
  statusDetail_.clear();
  downloadProgress_ = 0;
  shownStep_ = ModelLoadStep::downloading;
  testText_ = testText();
  AsrModelInfo::setActiveModel(desktop_.userDefaults, selectedModel_);
  refresh();
  startLoad();
}

void WarmupView::transcriptionChanged() {
  // Dictations are copied only while the try-it panel and its box exist.
  if (host_ == nullptr || panel_ != Warmup::Panel::tryIt || !parts_->practiceBox) return;
  const std::string value = host_->appState().lastTranscription();
  const auto text =
      Warmup::textAfterDictation(testText(), lastSeenTranscription_, value, modelReady_);
  // The last seen value is updated even when nothing is copied, so the same transcription is never
  // appended twice.
  lastSeenTranscription_ = value;
  if (text) parts_->practiceBox->setPlainText(qs(*text));
}

void WarmupView::toggleHotkeyRecording() {
  capture_->toggle();
}

void WarmupView::refresh() {
  const Warmup::Panel wanted = Warmup::panelFor(micGranted_, isDownloading_, modelReady_);
  // The panel is rebuilt on the first call or when the wanted panel differs; otherwise only its
  // contents are refreshed.
  if (!panelShown_ || wanted != panel_) {
    if (panel_ == Warmup::Panel::tryIt && parts_->practiceBox) {
      // The practice text is saved before the old panel is replaced, so it survives the rebuild.
      testText_ = parts_->practiceBox->toPlainText().toStdString();
    }
    // Stopping capture keeps the new panel from inheriting a pill that is still recording.
    capture_->stop();
    const bool animated = panelShown_;
    panel_ = wanted;
    panelShown_ = true;
    *parts_ = PanelParts{};
    QWidget* panel = makePanel(wanted);
    if (animated) {
      stage_->setWidget(panel, Kit::Animation::sprung());
    } else {
      stage_->setWidget(panel);
    }
    if (wanted == Warmup::Panel::tryIt && host_ != nullptr) {
      // Entering try-it records the current last transcription, so a dictation made before the
      // panel appeared is not copied in.
      lastSeenTranscription_ = host_->appState().lastTranscription();
    }
  }
  updatePanel();
  updateTryItMode();
}

QWidget* WarmupView::makePanel(Warmup::Panel panel) {
  switch (panel) {
    case Warmup::Panel::microphone:
      return makeMicrophonePanel();
    case Warmup::Panel::modelChoice:
      return makeModelChoicePanel();
    case Warmup::Panel::preparation:
      return makePreparationPanel();
    case Warmup::Panel::tryIt:
      return makeTryItPanel();
  }
  // Reached only for a value outside the four panels.
  return nullptr;
}

QWidget* WarmupView::makeMicrophonePanel() {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("microphonePanel"));
  auto* column = centredColumn(panel, 20);
  addCentred(column, waveform(desktop_, 0.3, panel));
  addCentred(column,
             makeLabel(QStringLiteral("MICROPHONE ACCESS"), warmupFont(10, QFont::Medium, 2),
                       Theme::white(0.5), "microphoneTitle", panel));
  auto* button = outlinedButton(QStringLiteral("Allow Microphone"), "allowMicrophoneButton", panel);
  connect(button, &QAbstractButton::clicked, this, [this] { requestMicrophone(); });
  addCentred(column, button);
  // After a refusal the panel says so and what to check.
  auto* refusal = new QWidget(panel);
  auto* refusalColumn = stack<QVBoxLayout>(refusal, 6);
  parts_->micDenied = makeLabel(qs(micRefusal_.title), warmupFont(10, QFont::Medium, 2),
                                Theme::white(0.5), "microphoneDenied", refusal);
  parts_->micDeniedDetail = makeLabel(qs(micRefusal_.detail), warmupFont(10, QFont::Normal),
                                      Theme::white(0.2), "microphoneDeniedDetail", refusal, 360);
  refusalColumn->addWidget(parts_->micDenied);
  refusalColumn->addWidget(parts_->micDeniedDetail);
  addCentred(column, refusal);
  column->addStretch(1);
  return panel;
}

QWidget* WarmupView::makeModelChoicePanel() {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("modelChoicePanel"));
  auto* column = centredColumn(panel, 20);
  auto* header = new QWidget(panel);
  auto* headerColumn = stack<QVBoxLayout>(header, 8);
  headerColumn->addWidget(makeLabel(QStringLiteral("Choose a speech model"),
                                    warmupFont(16, QFont::DemiBold), Theme::white(0.9),
                                    "modelTitle", header));
  headerColumn->addWidget(makeLabel(QStringLiteral("You can change this later in Settings."),
                                    warmupFont(11, QFont::Normal), Theme::white(0.3),
                                    "modelSubtitle", header));
  addCentred(column, header);

  auto* cards = new QWidget(panel);
  auto* cardColumn = stack<QVBoxLayout>(cards, 6, QMargins(40, 0, 40, 0));
  // There is one card per model case. A click updates selectedModel_, and updatePanel re-marks
  // every card.
  for (AsrModelInfo model : AsrModelInfo::allCases()) {
    auto* card = new WarmupModelCard(
        model, model == selectedModel_, [this, model] { selectModel(model); }, cards);
    cardColumn->addWidget(card);
    parts_->cards.emplace_back(card);
  }
  column->addWidget(cards);

  auto* button = filledButton(QStringLiteral("Download & Continue"), 220, "downloadButton", panel);
  connect(button, &QAbstractButton::clicked, this, [this] { startDownload(); });
  addCentred(column, button);
  column->addStretch(1);
  return panel;
}

QWidget* WarmupView::makePreparationPanel() {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("preparationPanel"));
  auto* column = centredColumn(panel, 16);
  addCentred(column, waveform(desktop_, 1.0, panel));

  auto* texts = new QWidget(panel);
  auto* textColumn = stack<QVBoxLayout>(texts, 6);
  // The status, detail and percent labels start empty; the updatePanel that follows in refresh
  // fills them.
  parts_->status =
      makeLabel({}, warmupFont(10, QFont::Medium, 2), Theme::white(0.5), "statusLabel", texts);
  parts_->detail =
      makeLabel({}, warmupFont(10, QFont::Normal), Theme::white(0.2), "detailLabel", texts);
  textColumn->addWidget(parts_->status);
  textColumn->addWidget(parts_->detail);

  auto* progress = new QWidget(texts);
  auto* progressColumn = stack<QVBoxLayout>(progress, 8, QMargins(0, 4, 0, 0));
  // The bar starts at the current progress, so a rebuilt panel does not restart from zero.
  auto* bar = new Kit::ProgressBar(desktop_.clock, desktop_.mainQueue, downloadProgress_, progress);
  bar->setFixedSize(200, 4);
  parts_->bar = bar;
  progressColumn->addWidget(bar, 0, Qt::AlignHCenter);
  parts_->percent =
      makeLabel({}, warmupFont(9, QFont::Medium), Theme::white(0.25), "percentLabel", progress);
  progressColumn->addWidget(parts_->percent);
  textColumn->addWidget(progress);
  addCentred(column, texts);
  column->addStretch(1);
  return panel;
}

QWidget* WarmupView::makeTryItPanel() {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("tryItPanel"));
  auto* column = centredColumn(panel, 16);
  addCentred(column, makeLabel(QStringLiteral("Try it out"), warmupFont(18, QFont::DemiBold),
                               Theme::white(0.9), "tryItTitle", panel));

  auto* keyRow = new QWidget(panel);
  auto* keyLayout = stack<QHBoxLayout>(keyRow, 10);
  keyLayout->addWidget(makeLabel(QStringLiteral("Hotkey"), warmupFont(12, QFont::Normal),
                                 Theme::white(0.5), "hotkeyLabel", keyRow));
  auto* pill = new WarmupKeyPill(
      desktop_, [this] { toggleHotkeyRecording(); }, keyRow);
  parts_->pill = pill;
  keyLayout->addWidget(pill);
  addCentred(column, keyRow);

  auto* practice = new QWidget(panel);
  auto* practiceColumn = stack<QVBoxLayout>(practice, 6, QMargins(30, 0, 30, 0));
  parts_->hint =
      makeLabel({}, warmupFont(10, QFont::Medium, 1), Theme::white(0.3), "hotkeyHint", practice);
  practiceColumn->addWidget(parts_->hint);
  auto* box = new WarmupPracticeBox(practice);
  parts_->practiceBox = box->editor();
  // The box is seeded with the saved text, so dictations survive a panel rebuild such as Try
  // Again.
  box->editor()->setPlainText(qs(testText_));
  practiceColumn->addWidget(box);
  column->addWidget(practice);

  if (failure_) {
    // A failed preparation is said as such, with a way to run it again; the model also
    // loads with the first dictation.
    auto* failure = makeLabel(qs(Warmup::failureLine(*failure_)), warmupFont(10, QFont::Normal),
                              Theme::white(0.5), "failureLabel", panel, 360);
    addCentred(column, failure);
    auto* retry = outlinedButton(QStringLiteral("Try Again"), "tryAgainButton", panel);
    connect(retry, &QAbstractButton::clicked, this, [this] { tryAgain(); });
    addCentred(column, retry);
  }

  auto* start = filledButton(QStringLiteral("Get Started"), 200, "getStartedButton", panel);
  connect(start, &QAbstractButton::clicked, this, [this] {
    if (onReady_) onReady_();
  });
  addCentred(column, start);
  column->addStretch(1);
  return panel;
}

void WarmupView::updatePanel() {
  PanelParts& parts = *parts_;
  // The detail label is made together with micDenied on the same panel, so checking one handle
  // covers both.
  if (parts.micDenied) {
    parts.micDenied->setText(qs(micRefusal_.title));
    parts.micDeniedDetail->setText(qs(micRefusal_.detail));
    parts.micDenied->setVisible(micRefused_);
    parts.micDeniedDetail->setVisible(micRefused_);
  }
  for (const QPointer<QWidget>& card : parts.cards) {
    if (auto* c = static_cast<WarmupModelCard*>(card.data())) {
      c->setSelected(c->model() == selectedModel_);
    }
  }
  if (parts.status) parts.status->setText(qs(Warmup::statusLine(statusText_, shownStep_)));
  if (parts.detail) {
    parts.detail->setText(qs(statusDetail_));
    parts.detail->setVisible(!statusDetail_.empty());
  }
  if (parts.bar) parts.bar->setFraction(downloadProgress_);
  if (parts.percent) parts.percent->setText(qs(Warmup::percentText(downloadProgress_)));
  const QString name = qs(hotkeyName());
  if (parts.pill) {
    // While a key is being captured the pill prompts for a key and takes the recording look;
    // otherwise it shows the key's name.
    static_cast<WarmupKeyPill*>(parts.pill.data())
        ->show(isRecordingHotkey() ? QStringLiteral("Press any key...") : name,
               isRecordingHotkey());
  }
  if (parts.hint)
    parts.hint->setText(QStringLiteral("Hold ") + name + QStringLiteral(" and speak"));
}

void WarmupView::updateTryItMode() {
  if (host_ == nullptr) return;
  // Try-it mode is on only while the try-it panel is current and the view is visible. The app
  // state is told only when this value changes.
  const bool wanted = panel_ == Warmup::Panel::tryIt && isVisible();
  if (wanted == tryItModeOn_) return;
  tryItModeOn_ = wanted;
  host_->appState().setIsInTryItMode(wanted);
}

}  // namespace dictello
