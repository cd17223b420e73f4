/*
 * Builds the About pane as one centred column between two stretches and keeps its time-saved block
 * in step with the stored word total. The constructor lays out the labels and the link, then
 * observes the total's key in user defaults, with refresh as the handler. refresh reads the total,
 * hides the block when it is not positive and rewrites both labels. The destructor cancels that
 * observer, whose handler refers to this pane.
 */
#include "app/Views/Settings/AboutSettingsView.hpp"

#include "app/Extensions/Bundle.hpp"
#include "app/Models/AppState.hpp"
#include "app/Models/StoredSettings.hpp"
#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/PlainButton.hpp"
#include "app/Views/Settings/SettingsIcons.hpp"
#include "app/Views/Settings/SettingsRow.hpp"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace dictello {
namespace {

// A fixed 50 × 18 widget that strokes the signature path, fitted to its own rect, in half-opaque
// white with flat caps and mitre joins.
class SignatureMark final : public QWidget {
 public:
  explicit SignatureMark(QWidget* parent) : QWidget(parent) {
    setObjectName("signatureMark");
    setFixedSize(50, 18);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(Theme::white(0.5), 1.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    // A mitre limit of 10 lets sharp turns of the curve keep pointed corners rather than being
    // bevelled.
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.drawPath(SignatureAboutIcon().path(QRectF(0, 0, width(), height())));
  }
};

// Returns the label it was given, so the call can wrap makeText inside addWidget or an assignment.
QLabel* centred(QLabel* label) {
  label->setAlignment(Qt::AlignHCenter);
  return label;
}

}  // namespace

QPainterPath SignatureAboutIcon::path(const QRectF& rect) const {
  return signaturePath(rect, 50);
}

QString AboutSettingsView::wordsLine(std::int64_t totalWords, const QLocale& locale) {
  // The number is grouped by the locale, so 12345 under an English locale gives "saved · 12,345
  // words dictated".
  return QStringLiteral("saved \u00B7 ") + locale.toString(static_cast<qlonglong>(totalWords)) +
         QStringLiteral(" words dictated");
}

AboutSettingsView::AboutSettingsView(platform::DesktopServices desktop, QWidget* parent)
    : QWidget(parent), desktop_(desktop) {
  setObjectName("aboutPane");
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(16);
  layout->addStretch(1);
  layout->addWidget(new SignatureMark(this), 0, Qt::AlignHCenter);
  layout->addWidget(centred(
      makeText("Dictello", Theme::systemFont(22, QFont::DemiBold), Theme::white(0.9), this)));
  auto* version = centred(makeText(QString::fromStdString("v" + Bundle::appVersion()),
                                   Theme::systemFont(12), Theme::white(0.25), this));
  version->setObjectName("version");
  layout->addWidget(version);

  // The time-saved and words labels share one block, so refresh can hide both with a single call.
  timeSavedBlock_ = new QWidget(this);
  timeSavedBlock_->setObjectName("timeSavedBlock");
  auto* block = new QVBoxLayout(timeSavedBlock_);
  block->setContentsMargins(0, 4, 0, 0);
  block->setSpacing(4);
  timeSaved_ = centred(
      makeText("", Theme::systemFont(28, QFont::DemiBold), Theme::white(0.8), timeSavedBlock_));
  timeSaved_->setObjectName("timeSaved");
  block->addWidget(timeSaved_);
  words_ = centred(
      makeText("", Theme::systemFont(10, QFont::Medium), Theme::white(0.3), timeSavedBlock_));
  words_->setObjectName("wordsDictated");
  block->addWidget(words_);
  layout->addWidget(timeSavedBlock_);

  auto* statement =
      makeText("Privacy-first voice dictation.\nPowered by Parakeet TDT. Fully on-device.",
               Theme::systemFont(13), Theme::white(0.35), this, false, 4);
  statement->setAlignment(Qt::AlignHCenter);
  statement->setContentsMargins(0, 4, 0, 0);
  layout->addWidget(statement);

  Kit::PlainButton::Look linkLook;
  linkLook.font = Theme::systemFont(13, QFont::Medium);
  linkLook.textColor = Theme::white(0.5);
  linkLook.paddingY = 0;
  linkLook.marginY = 1;
  auto* link =
      new Kit::PlainButton(QString::fromUtf8(siteLabel.data(), siteLabel.size()), linkLook, this);
  link->setObjectName("siteLink");
  link->setCursor(Qt::PointingHandCursor);
  // The lambda captures this. Because the pane is the connection's context, the connection is
  // dropped when the pane is destroyed.
  connect(link, &QAbstractButton::clicked, this,
          [this] { desktop_.application.openURL(siteAddress); });
  layout->addWidget(link, 0, Qt::AlignHCenter);
  // The models' licence asks for their attribution where they are used.
  auto* licence = centred(makeText("Speech models: NVIDIA Parakeet TDT 0.6B v2 and v3, CC-BY-4.0",
                                   Theme::systemFont(10), Theme::white(0.25), this));
  licence->setObjectName("licenceLine");
  layout->addWidget(licence);
  layout->addStretch(1);

  // Registered only after every label exists, because refresh writes to them. The immediate
  // refresh fills the labels before any change is reported.
  totalObserver_ = desktop_.userDefaults.observe(AppState::totalWordsKey, [this] { refresh(); });
  refresh();
}

AboutSettingsView::~AboutSettingsView() {
  totalObserver_->cancel();
}

void AboutSettingsView::refresh() {
  auto total = StoredSettings::totalWords(desktop_.userDefaults);
  // A total of zero or less hides the block. Both labels are still rewritten, so they are current
  // whenever it shows.
  timeSavedBlock_->setVisible(total > 0);
  timeSaved_->setText(QString::fromStdString(AppState::formatTimeSaved(total)));
  words_->setText(wordsLine(total, QLocale()));
}

}  // namespace dictello
