/*
 * Implements the key pill, the Hotkey pane that drives it, and the language pane. The pane's
 * refresh reads the stored key code, turns it into a name and passes it, with HotkeyCapture's
 * capturing flag, to the pill's setState. refresh runs at construction, when capture starts or
 * stops, and whenever the stored key changes. The pill keeps two animated values, its recording
 * look and its width, and a ticker that re-lays out and repaints it until both settle. The
 * language pane stores the chosen code on each change.
 */
#include "app/Views/Settings/HotkeySettingsView.hpp"

#include "app/Models/SettingsKeys.hpp"
#include "app/Models/StoredSettings.hpp"
#include "app/Models/SupportedLanguage.hpp"
#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Glyphs.hpp"
#include "app/Views/Kit/HotkeyCapture.hpp"
#include "app/Views/Kit/KeyNames.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "app/Views/Settings/SettingsRow.hpp"

#include <QComboBox>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace dictello {

// Both animated values start at 0. The first setState call replaces them with real values without
// animation.
KeyPill::KeyPill(Look look, const platform::Clock& clock, platform::MainQueue& mainQueue,
                 QWidget* parent)
    : QAbstractButton(parent),
      look_(look),
      recordingLook_(clock, mainQueue, 0.0),
      width_(clock, mainQueue, 0.0),
      ticker_(mainQueue, [this] { frame(); }) {
  setCursor(Qt::PointingHandCursor);
  setFont(Theme::systemFont(look_.fontSize, QFont::Medium));
}

KeyPill::~KeyPill() {
  // The ticker's callback calls frame() on this pill, so the ticker is stopped here while the pill
  // is still whole.
  ticker_.stop();
}

QString KeyPill::shownText() const {
  return recording_ ? QStringLiteral("Press any key...") : text();
}

double KeyPill::contentWidth() const {
  // The width of whichever text shows, rounded up, plus padding on both sides. For example, text
  // 43.2 wide with paddingX 14 gives 44 + 28 = 72.
  return std::ceil(QFontMetricsF(font()).horizontalAdvance(shownText())) + 2 * look_.paddingX;
}

void KeyPill::setState(const QString& keyName, bool recording) {
  // changed must be taken before recording_ is overwritten below.
  const bool changed = recording != recording_;
  setText(keyName);
  recording_ = recording;
  // First call: both values jump straight to their targets, so a pane opening while recording
  // already runs does not animate in.
  if (!hasState_) {
    hasState_ = true;
    recordingLook_.set(recording ? 1.0 : 0.0);
    width_.set(contentWidth());
  } else if (changed) {
    recordingLook_.animate(recording ? 1.0 : 0.0, Theme::spring);
    width_.animate(contentWidth(), Theme::spring);
    ticker_.start();
  } else if (!width_.isAnimating()) {
    // With the same recording state, a new name resets the width at once. This happens only while
    // no spring runs, so a width animation in progress is not cut short.
    width_.set(contentWidth());  // a new name while nothing moves
  }
  updateGeometry();
  update();
}

void KeyPill::frame() {
  updateGeometry();
  update();
  // The ticker stops only once both values have settled.
  if (!recordingLook_.isAnimating() && !width_.isAnimating()) ticker_.stop();
}

double KeyPill::outlineOpacity(double look) const {
  // Rises linearly from 0.08 at look 0 to 0.3 at look 1. For example, an overshoot to 1.1 gives
  // 0.322. The clamp holds the result inside 0…1 for looks far outside that range.
  return std::clamp(0.08 + (0.3 - 0.08) * look, 0.0, 1.0);
}

double KeyPill::outlineWidth(double look) const {
  // With the default recordingLineWidth of 1, the outline goes from 0.5 to 1 point. It never goes
  // below 0, whatever the overshoot.
  return std::max(0.0, 0.5 + (look_.recordingLineWidth - 0.5) * look);
}

double KeyPill::textOpacity(double look) {
  // The text dims as the look rises, so halfway, at look 0.5, it is 0.6.
  return std::clamp(0.8 + (0.4 - 0.8) * look, 0.0, 1.0);
}

QSize KeyPill::sizeHint() const {
  QFontMetricsF metrics(font());
  // The width follows the animated value, so each frame's updateGeometry lets the layout grow or
  // shrink the pill with the spring. The height is fixed by the font and paddingY.
  return QSize(static_cast<int>(std::ceil(std::max(width_.value(), 0.0))),
               static_cast<int>(std::ceil(metrics.height())) + 2 * look_.paddingY);
}

void KeyPill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF box = rect();
  const double look = recordingLook();
  Kit::fillRoundedRect(painter, box, 6, Theme::surface());
  Kit::strokeRoundedRectInside(painter, box, 6, Theme::white(outlineOpacity(look)),
                               outlineWidth(look));
  painter.setFont(font());
  painter.setPen(Theme::white(textOpacity(look)));
  painter.drawText(box, Qt::AlignCenter, shownText());
}

HotkeySettingsView::HotkeySettingsView(platform::DesktopServices desktop, QWidget* parent)
    : QWidget(parent),
      desktop_(desktop),
      hotkeyKeyCode_(StoredSettings::hotkeyKeyCode(desktop.userDefaults)) {
  setObjectName("hotkeyPane");
  auto* layout = paneLayout(this);

  pill_ = new KeyPill(KeyPill::Look{}, desktop_.clock, desktop_.mainQueue);
  pill_->setObjectName("keyPill");
  capture_ = new HotkeyCapture(desktop_.userDefaults, this);
  // Starting or ending capture reruns refresh, so the pill swaps its text and springs to the new
  // look.
  capture_->onCapturingChanged = [this] { refresh(); };
  connect(pill_, &QAbstractButton::clicked, this, [this] { capture_->toggle(); });
  layout->addWidget(settingsRow("Hold-to-talk", pill_, this));

  layout->addWidget(makeDivider(this));
  layout->addWidget(
      makeText("Click the key to remap. Hold your hotkey while speaking, release to transcribe.",
               Theme::systemFont(13), Theme::white(0.3), this, true, 4));
  layout->addStretch(1);

  // The key may be written elsewhere (the warm-up's practice panel) while this shows.
  keyObserver_ = desktop_.userDefaults.observe(SettingsKeys::hotkeyKeyCode, [this] { refresh(); });
  refresh();
}

HotkeySettingsView::~HotkeySettingsView() {
  keyObserver_->cancel();
}

bool HotkeySettingsView::isRecording() const {
  return capture_->isCapturing();
}

void HotkeySettingsView::refresh() {
  hotkeyKeyCode_ = StoredSettings::hotkeyKeyCode(desktop_.userDefaults);
  // hotkeyKeyCode_ is re-read on every refresh, so hotkeyKeyCode() follows writes made elsewhere.
  pill_->setState(QString::fromStdString(keyName(hotkeyKeyCode_, KeyNameTable::hotkeyPane)),
                  capture_->isCapturing());
}

LanguageSettingsView::LanguageSettingsView(platform::DesktopServices desktop, QWidget* parent)
    : QWidget(parent), desktop_(desktop) {
  setObjectName("languagePane");
  auto* layout = paneLayout(this);
  language_ = new QComboBox();
  language_->setObjectName("language");
  language_->setFixedWidth(200);
  for (const auto& entry : SupportedLanguage::all()) {
    language_->addItem(QString::fromStdString(entry.displayName),
                       QString::fromStdString(entry.code));
  }
  // This is set before currentIndexChanged is connected, so building the pane writes nothing back.
  // A stored code with no entry gives index -1, and no language shows.
  language_->setCurrentIndex(language_->findData(
      QString::fromStdString(StoredSettings::dictationLanguage(desktop_.userDefaults))));
  connect(language_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Index -1 means no current item, and nothing is stored then.
    if (index < 0) return;
    desktop_.userDefaults.setString(SettingsKeys::dictationLanguage,
                                    language_->itemData(index).toString().toStdString());
  });
  layout->addWidget(settingsRow("Language", language_, this));
  layout->addWidget(makeDivider(this));

  auto* note = new QHBoxLayout();
  note->setSpacing(8);
  auto* lock = makeGlyph(Kit::Glyph::lockFill, 11, Theme::white(0.25));
  note->addWidget(lock, 0, Qt::AlignTop);
  note->addWidget(makeText("All transcription happens locally on your device. No audio data is "
                           "ever sent to the cloud.",
                           Theme::systemFont(13), Theme::white(0.3), this, true, 4),
                  1);
  layout->addLayout(note);
  layout->addStretch(1);
}

}  // namespace dictello
