#include "app/Views/Onboarding/WarmupView.hpp"

#include "app/App/AppStateSignals.hpp"
#include "app/App/OnboardingHost.hpp"
#include "app/Models/AppState.hpp"
#include "app/Models/StoredSettings.hpp"
#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/CrossFade.hpp"
#include "app/Views/Kit/FrameTicker.hpp"
#include "app/Views/Kit/HotkeyCapture.hpp"
#include "app/Views/Kit/Labels.hpp"
#include "app/Views/Kit/KeyNames.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "app/Views/Kit/PlainButton.hpp"
#include "app/Views/Kit/ProgressBar.hpp"
#include "app/Views/Onboarding/LineDrawingView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace dictello {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

QFont styleFont(int pixelSize, QFont::Weight weight, double tracking = 0) {
  return Kit::trackedFont(Theme::systemFont(pixelSize, weight), tracking);
}

using Kit::makeLabel;

Kit::PlainButton* outlinedButton(const QString& text, const char* name, QWidget* parent) {
  auto* button = new Kit::PlainButton(text, Kit::outlinedButtonLook(), parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

Kit::PlainButton* filledButton(const QString& text, double width, const char* name,
                               QWidget* parent) {
  Kit::PlainButton::Look look;
  look.style = Kit::PlainButton::Style::filled;
  look.font = styleFont(12, QFont::Medium);
  look.textColor = Theme::black();
  look.fill = Theme::white(1.0);
  look.cornerRadius = 8;
  look.fixedWidth = width;
  look.paddingY = 10;
  auto* button = new Kit::PlainButton(text, look, parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

QWidget* waveform(const platform::DesktopServices& desktop, double opacity, QWidget* parent) {
  auto* line = new LineDrawingView(desktop.clock, desktop.mainQueue, true, true, parent);
  line->setObjectName(QStringLiteral("waveform"));
  line->setFixedSize(200, 60);
  line->setDimming(opacity);
  return line;
}

// A selectable card of one model: dot, name (with the badge for the recommended one),
// subtitle and size; the whole rounded rectangle takes the click.
class ModelCard final : public QWidget {
 public:
  ModelCard(AsrModelInfo model, bool selected, std::function<void()> onClick, QWidget* parent)
      : QWidget(parent), model_(model), selected_(selected), onClick_(std::move(onClick)) {
    setObjectName(qs("modelCard-" + model.rawValue()));
    setFixedHeight(46);
    setCursor(Qt::PointingHandCursor);
  }

  void setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    update();
  }
  bool isSelected() const { return selected_; }
  AsrModelInfo model() const { return model_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && onClick_) onClick_();
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    if (selected_) {
      Kit::fillRoundedRect(painter, box, 8, Theme::surface());
      Kit::strokeRoundedRectInside(painter, box, 8, Theme::white(0.1), 0.5);
    }
    const QRectF content = box.adjusted(12, 9, -12, -9);
    painter.setPen(Qt::NoPen);
    painter.setBrush(selected_ ? Theme::white(0.8) : Theme::white(0.1));
    painter.drawEllipse(QRectF(content.left(), content.center().y() - 4, 8, 8));

    const double textLeft = content.left() + 8 + 10;
    const QFont nameFont = styleFont(12, selected_ ? QFont::Medium : QFont::Normal);
    const QFontMetricsF nameMetrics(nameFont);
    const QFont subtitleFont = styleFont(9, QFont::Normal);
    const QFontMetricsF subtitleMetrics(subtitleFont);
    const double textHeight = nameMetrics.height() + 2 + subtitleMetrics.height();
    const double top = content.center().y() - textHeight / 2;

    const QString name = qs(model_.displayName());
    painter.setFont(nameFont);
    painter.setPen(selected_ ? Theme::white(0.9) : Theme::white(0.5));
    painter.drawText(QPointF(textLeft, top + nameMetrics.ascent()), name);
    if (model_ == AsrModelInfo::v2) {
      const QFont badgeFont = styleFont(7, QFont::Bold, 0.5);
      const QString badge = QStringLiteral("RECOMMENDED");
      const double badgeWidth = Kit::trackedTextWidth(badge, badgeFont, 0.5) + 10;
      const double badgeHeight = QFontMetricsF(badgeFont).height() + 4;
      const QRectF badgeRect(textLeft + nameMetrics.horizontalAdvance(name) + 6,
                             top + (nameMetrics.height() - badgeHeight) / 2, badgeWidth,
                             badgeHeight);
      Kit::fillCapsule(painter, badgeRect, Theme::white(0.7));
      Kit::drawTrackedText(painter, badgeRect, Qt::AlignCenter, badge, badgeFont, 0.5,
                           Theme::black());
    }
    painter.setFont(subtitleFont);
    painter.setPen(Theme::white(0.25));
    painter.drawText(QPointF(textLeft, top + nameMetrics.height() + 2 + subtitleMetrics.ascent()),
                     qs(model_.subtitle()));
    painter.setPen(Theme::white(0.2));
    painter.drawText(content, Qt::AlignRight | Qt::AlignVCenter, qs(model_.sizeDescription()));
  }

 private:
  AsrModelInfo model_;
  bool selected_;
  std::function<void()> onClick_;
};

// The pill that names the hold-to-talk key and starts or stops its recording; its look
// springs between resting and recording.
class KeyPill final : public QWidget {
 public:
  KeyPill(const platform::DesktopServices& desktop, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent),
        recording_(desktop.clock, desktop.mainQueue, 0),
        ticker_(desktop.mainQueue, [this] { frame(); }),
        onTap_(std::move(onTap)) {
    setObjectName(QStringLiteral("hotkeyPill"));
    setCursor(Qt::PointingHandCursor);
  }

  void show(const QString& text, bool recording) {
    if (text != text_) {
      text_ = text;
      updateGeometry();
      update();
    }
    const double target = recording ? 1 : 0;
    if (target != recording_.target()) {
      recording_.animate(target, Theme::spring);
      ticker_.start();
    }
  }
  const QString& text() const { return text_; }

  QSize sizeHint() const override {
    const QFontMetricsF metrics(styleFont(12, QFont::Medium));
    return QSize(int(std::ceil(metrics.horizontalAdvance(text_) + 24)),
                 int(std::ceil(metrics.height() + 12)));
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && onTap_) onTap_();
  }

  void paintEvent(QPaintEvent*) override {
    const double r = std::clamp(recording_.value(), 0.0, 1.0);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    Kit::fillRoundedRect(painter, box, 6, Theme::surface());
    Kit::strokeRoundedRectInside(painter, box, 6, Theme::white(0.08 + (0.3 - 0.08) * r), 0.5);
    painter.setFont(styleFont(12, QFont::Medium));
    painter.setPen(Theme::white(0.8 + (0.4 - 0.8) * r));
    painter.drawText(box, Qt::AlignCenter, text_);
  }

 private:
  void frame() {
    update();
    if (!recording_.isAnimating()) ticker_.stop();
  }

  QString text_;
  Kit::AnimatedValue recording_;
  Kit::FrameTicker ticker_;
  std::function<void()> onTap_;
};

// The practice box: a rounded surface, the placeholder while it is empty, and a
// transparent editor over both.
class PracticeBox final : public QWidget {
 public:
  explicit PracticeBox(QWidget* parent) : QWidget(parent) {
    setFixedHeight(80);
    placeholder_ = new QLabel(QStringLiteral("Your dictation will appear here..."), this);
    placeholder_->setObjectName(QStringLiteral("practicePlaceholder"));
    placeholder_->setFont(styleFont(12, QFont::Normal));
    QPalette placeholderPalette = placeholder_->palette();
    placeholderPalette.setColor(QPalette::WindowText, Theme::white(0.15));
    placeholder_->setPalette(placeholderPalette);
    placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);

    editor_ = new QPlainTextEdit(this);
    editor_->setObjectName(QStringLiteral("practiceBox"));
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setFont(styleFont(12, QFont::Normal));
    editor_->viewport()->setAutoFillBackground(false);
    editor_->setAutoFillBackground(false);
    editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    QPalette editorPalette = editor_->palette();
    editorPalette.setColor(QPalette::Text, Theme::white(0.8));
    editorPalette.setColor(QPalette::Base, Qt::transparent);
    editor_->setPalette(editorPalette);
    editor_->document()->setDocumentMargin(0);
    connect(editor_, &QPlainTextEdit::textChanged, this,
            [this] { placeholder_->setVisible(editor_->toPlainText().isEmpty()); });
  }

  QPlainTextEdit* editor() const { return editor_; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    placeholder_->setGeometry(rect().adjusted(10, 10, -10, -10));
    placeholder_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    editor_->setGeometry(rect().adjusted(6, 6, -6, -6));
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Kit::fillRoundedRect(painter, QRectF(rect()), 8, Theme::surface());
    Kit::strokeRoundedRectInside(painter, QRectF(rect()), 8, Theme::white(0.06), 0.5);
  }

 private:
  QLabel* placeholder_;
  QPlainTextEdit* editor_;
};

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
  QPointer<QLabel> micDenied;
  QPointer<QLabel> micDeniedDetail;
  std::vector<QPointer<QWidget>> cards;
  QPointer<QLabel> status;
  QPointer<QLabel> detail;
  QPointer<Kit::ProgressBar> bar;
  QPointer<QLabel> percent;
  QPointer<QWidget> pill;
  QPointer<QLabel> hint;
  QPointer<QPlainTextEdit> practiceBox;
};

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
  capture_->onStored = [this](int keyCode) {
    hotkeyKeyCode_ = keyCode;
    updatePanel();
  };
  capture_->onCapturingChanged = [this] { updatePanel(); };

  if (host_ != nullptr) {
    appStateSignals_ = new AppStateSignals(host_->appState(), desktop_.mainQueue, this);
    connect(appStateSignals_, &AppStateSignals::lastTranscriptionChanged, this,
            [this] { transcriptionChanged(); });
  }
  refresh();
}

WarmupView::~WarmupView() {
  if (tryItModeOn_ && host_ != nullptr) host_->appState().setIsInTryItMode(false);
}

std::string WarmupView::testText() const {
  return parts_->practiceBox ? parts_->practiceBox->toPlainText().toStdString() : testText_;
}

bool WarmupView::isRecordingHotkey() const {
  return capture_->isCapturing();
}

std::string WarmupView::hotkeyName() const {
  return keyName(hotkeyKeyCode_, KeyNameTable::warmup);
}

void WarmupView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (desktop_.microphoneAccess.authorizationStatus() ==
      platform::MicrophoneAuthorization::authorized) {
    micGranted_ = true;
  }
  refresh();
}

void WarmupView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  capture_->stop();
  updateTryItMode();
}

void WarmupView::requestMicrophone() {
  desktop_.application.setActivationPolicy(platform::ActivationPolicy::regular);
  desktop_.application.activateIgnoringOtherApps();
  QPointer<WarmupView> self(this);
  platform::MainQueue& mainQueue = desktop_.mainQueue;
  desktop_.microphoneAccess.requestAccess([self, &mainQueue](bool granted) {
    mainQueue.async([self, granted] {
      if (self.isNull()) return;
      self->micGranted_ = granted;
      self->micRefused_ = !granted;
      self->refresh();
    });
  });
}

void WarmupView::selectModel(AsrModelInfo model) {
  selectedModel_ = model;
  updatePanel();
}

void WarmupView::startDownload() {
  isDownloading_ = true;
  statusText_ = Warmup::preparingStatus;
  statusDetail_.clear();
  AsrModelInfo::setActiveModel(desktop_.userDefaults, selectedModel_);
  refresh();
  startLoad();
}

void WarmupView::startLoad() {
  ModelLoadRunner::Reports reports{
      [this](const std::string& status) { applyStatus(status); },
      [this](double fraction) { applyProgress(fraction); },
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

void WarmupView::applyStatus(const std::string& status) {
  statusText_ = status;
  const Warmup::StatusEffect effect = Warmup::statusEffect(status);
  if (effect.detail) statusDetail_ = *effect.detail;
  if (effect.fillsProgress) downloadProgress_ = 1.0;
  updatePanel();
}

void WarmupView::applyProgress(double fraction) {
  downloadProgress_ = fraction;
  updatePanel();
}

void WarmupView::loadEnded(const ModelLoadOutcome& outcome) {
  failure_ = outcome.failure;
  modelReady_ = true;
  refresh();
}

void WarmupView::tryAgain() {
  failure_.reset();
  modelReady_ = false;
  statusText_ = Warmup::preparingStatus;
  statusDetail_.clear();
  downloadProgress_ = 0;
  testText_ = testText();
  AsrModelInfo::setActiveModel(desktop_.userDefaults, selectedModel_);
  refresh();
  startLoad();
}

void WarmupView::transcriptionChanged() {
  if (host_ == nullptr || panel_ != Warmup::Panel::tryIt || !parts_->practiceBox) return;
  const std::string value = host_->appState().lastTranscription();
  const auto text =
      Warmup::textAfterDictation(testText(), lastSeenTranscription_, value, modelReady_);
  lastSeenTranscription_ = value;
  if (text) parts_->practiceBox->setPlainText(qs(*text));
}

void WarmupView::toggleHotkeyRecording() {
  capture_->toggle();
}

void WarmupView::refresh() {
  const Warmup::Panel wanted = Warmup::panelFor(micGranted_, isDownloading_, modelReady_);
  if (!panelShown_ || wanted != panel_) {
    if (panel_ == Warmup::Panel::tryIt && parts_->practiceBox) {
      testText_ = parts_->practiceBox->toPlainText().toStdString();
    }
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
  return nullptr;
}

QWidget* WarmupView::makeMicrophonePanel() {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("microphonePanel"));
  auto* column = centredColumn(panel, 20);
  addCentred(column, waveform(desktop_, 0.3, panel));
  addCentred(column, makeLabel(QStringLiteral("MICROPHONE ACCESS"), styleFont(10, QFont::Medium, 2),
                               Theme::white(0.5), "microphoneTitle", panel));
  auto* button = outlinedButton(QStringLiteral("Allow Microphone"), "allowMicrophoneButton", panel);
  connect(button, &QAbstractButton::clicked, this, [this] { requestMicrophone(); });
  addCentred(column, button);
  // After a refusal the panel says so and where access is given.
  auto* refusal = new QWidget(panel);
  auto* refusalColumn = stack<QVBoxLayout>(refusal, 6);
  parts_->micDenied =
      makeLabel(QStringLiteral("MICROPHONE DENIED"), styleFont(10, QFont::Medium, 2),
                Theme::white(0.5), "microphoneDenied", refusal);
  parts_->micDeniedDetail =
      makeLabel(QStringLiteral("Enable in System Settings > Microphone"),
                styleFont(10, QFont::Normal), Theme::white(0.2), "microphoneDeniedDetail", refusal);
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
                                    styleFont(16, QFont::DemiBold), Theme::white(0.9), "modelTitle",
                                    header));
  headerColumn->addWidget(makeLabel(QStringLiteral("You can change this later in Settings."),
                                    styleFont(11, QFont::Normal), Theme::white(0.3),
                                    "modelSubtitle", header));
  addCentred(column, header);

  auto* cards = new QWidget(panel);
  auto* cardColumn = stack<QVBoxLayout>(cards, 6, QMargins(40, 0, 40, 0));
  for (AsrModelInfo model : AsrModelInfo::allCases()) {
    auto* card = new ModelCard(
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
  parts_->status =
      makeLabel({}, styleFont(10, QFont::Medium, 2), Theme::white(0.5), "statusLabel", texts);
  parts_->detail =
      makeLabel({}, styleFont(10, QFont::Normal), Theme::white(0.2), "detailLabel", texts);
  textColumn->addWidget(parts_->status);
  textColumn->addWidget(parts_->detail);

  auto* progress = new QWidget(texts);
  auto* progressColumn = stack<QVBoxLayout>(progress, 8, QMargins(0, 4, 0, 0));
  auto* bar = new Kit::ProgressBar(desktop_.clock, desktop_.mainQueue, downloadProgress_, progress);
  bar->setFixedSize(200, 4);
  parts_->bar = bar;
  progressColumn->addWidget(bar, 0, Qt::AlignHCenter);
  parts_->percent =
      makeLabel({}, styleFont(9, QFont::Medium), Theme::white(0.25), "percentLabel", progress);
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
  addCentred(column, makeLabel(QStringLiteral("Try it out"), styleFont(18, QFont::DemiBold),
                               Theme::white(0.9), "tryItTitle", panel));

  auto* keyRow = new QWidget(panel);
  auto* keyLayout = stack<QHBoxLayout>(keyRow, 10);
  keyLayout->addWidget(makeLabel(QStringLiteral("Hotkey"), styleFont(12, QFont::Normal),
                                 Theme::white(0.5), "hotkeyLabel", keyRow));
  auto* pill = new KeyPill(
      desktop_, [this] { toggleHotkeyRecording(); }, keyRow);
  parts_->pill = pill;
  keyLayout->addWidget(pill);
  addCentred(column, keyRow);

  auto* practice = new QWidget(panel);
  auto* practiceColumn = stack<QVBoxLayout>(practice, 6, QMargins(30, 0, 30, 0));
  parts_->hint =
      makeLabel({}, styleFont(10, QFont::Medium, 1), Theme::white(0.3), "hotkeyHint", practice);
  practiceColumn->addWidget(parts_->hint);
  auto* box = new PracticeBox(practice);
  parts_->practiceBox = box->editor();
  box->editor()->setPlainText(qs(testText_));
  practiceColumn->addWidget(box);
  column->addWidget(practice);

  if (failure_) {
    // A failed preparation is said as such, with a way to run it again; the model also
    // loads with the first dictation.
    auto* failure = makeLabel(qs(Warmup::failureLine(*failure_)), styleFont(10, QFont::Normal),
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
  if (parts.micDenied) {
    parts.micDenied->setVisible(micRefused_);
    parts.micDeniedDetail->setVisible(micRefused_);
  }
  for (const QPointer<QWidget>& card : parts.cards) {
    if (auto* c = static_cast<ModelCard*>(card.data())) {
      c->setSelected(c->model() == selectedModel_);
    }
  }
  if (parts.status) parts.status->setText(qs(statusText_));
  if (parts.detail) {
    parts.detail->setText(qs(statusDetail_));
    parts.detail->setVisible(!statusDetail_.empty());
  }
  if (parts.bar) parts.bar->setFraction(downloadProgress_);
  if (parts.percent) parts.percent->setText(qs(Warmup::percentText(downloadProgress_)));
  const QString name = qs(hotkeyName());
  if (parts.pill) {
    static_cast<KeyPill*>(parts.pill.data())
        ->show(isRecordingHotkey() ? QStringLiteral("Press any key...") : name,
               isRecordingHotkey());
  }
  if (parts.hint)
    parts.hint->setText(QStringLiteral("Hold ") + name + QStringLiteral(" and speak"));
}

void WarmupView::updateTryItMode() {
  if (host_ == nullptr) return;
  const bool wanted = panel_ == Warmup::Panel::tryIt && isVisible();
  if (wanted == tryItModeOn_) return;
  tryItModeOn_ = wanted;
  host_->appState().setIsInTryItMode(wanted);
}

}  // namespace dictello
