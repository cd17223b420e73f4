/*
 * Builds the menu-bar content as a fixed-width column: a header with the name and word count, a
 * status row, then two command groups under dividers. The constructor connects three
 * AppStateSignals to refresh() and calls it once, and refresh() re-reads the count, status and
 * hotkey reason, swapping the hint row for the advice row while the hotkey is unavailable.
 * Commands go through MenuBarActions. Settings uses the static openSettingsWindow, which queues
 * bringSettingsWindowToFront on the main queue after settingsLookupDelay. The static helpers take
 * everything as parameters, so they work without a view.
 */
#include "app/Views/MenuBar/MenuBarView.hpp"

#include "app/Models/UntrustedAdvice.hpp"
#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Glyphs.hpp"
#include "app/Views/MenuBar/MenuBarButton.hpp"
#include "app/Views/MenuBar/StatusIndicatorView.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace dictello {

namespace {

// A horizontal rule in the border grey at half opacity.
class Divider : public QWidget {
 public:
  // Fixed at one pixel high and expanding sideways, so it spans the full column width.
  explicit Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QColor line = Theme::surfaceBorder();
    // The alpha is set on the local copy only, halving the border colour's opacity for this rule.
    line.setAlphaF(0.5);
    painter.fillRect(rect(), line);
  }
};

// The colour goes through the palette's WindowText role; the parent takes ownership of the label.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

// The keyboard glyph as the hint row draws it, level with the first line of a text beside it.
class GlyphBox : public QWidget {
 public:
  // The box is the look's glyph frame wide and one text line high, so with top alignment the glyph
  // centres on the first line of the label beside it; the look is copied.
  GlyphBox(const Kit::PlainButton::Look& look, int lineHeight, QWidget* parent)
      : QWidget(parent), look_(look) {
    setFixedSize(static_cast<int>(look.glyphFrameWidth), lineHeight);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const double size = look_.glyphSize;
    // Needs look_.glyph to hold a glyph; MenuBarButton::look always sets one. In a 14-wide frame
    // an 11-point glyph starts at x = 1.5.
    Kit::drawGlyph(painter, *look_.glyph,
                   QRectF((width() - size) / 2.0, (height() - size) / 2.0, size, size),
                   look_.glyphColor);
  }

 private:
  Kit::PlainButton::Look look_;
};

// Each call makes a new layout with 1 between rows and 6 above and below; the column takes
// ownership once it is added.
QVBoxLayout* commandGroup() {
  auto* group = new QVBoxLayout;
  group->setSpacing(1);
  group->setContentsMargins(0, 6, 0, 6);
  return group;
}

}  // namespace

MenuBarView::MenuBarView(AppStateSignals& state, platform::Updater& updater,
                         platform::DesktopServices desktop, MenuBarActions actions, QWidget* parent)
    : QWidget(parent),
      state_(state),
      updater_(updater),
      desktop_(desktop),
      actions_(std::move(actions)) {
  setObjectName("menuBarView");
  // The width is fixed and both size policies are fixed, so the height comes from the contents
  // alone.
  setFixedWidth(static_cast<int>(Theme::menuBarWidth));
  auto* column = new QVBoxLayout(this);
  column->setSpacing(0);
  column->setContentsMargins(0, 0, 0, 0);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(16, 14, 16, 8);
  header->addWidget(
      makeLabel("Dictello", Theme::systemFont(14, QFont::DemiBold), Theme::white(0.9), this));
  header->addStretch(1);
  wordCount_ = makeLabel(QString(), Theme::captionFont(), Theme::white(0.3), this);
  wordCount_->setObjectName("wordCount");
  header->addWidget(wordCount_);
  column->addLayout(header);

  auto* statusRow = new QHBoxLayout;
  statusRow->setContentsMargins(16, 0, 16, 12);
  // The indicator starts at the current status, so the first refresh() passes the same status and
  // starts no animation.
  status_ = new StatusIndicatorView(state_.appState().dictationStatus(), desktop_.clock,
                                    desktop_.mainQueue, this);
  statusRow->addWidget(status_);
  statusRow->addStretch(1);
  column->addLayout(statusRow);

  column->addWidget(new Divider(this));
  auto* first = commandGroup();
  auto* settings = new MenuBarButton(
      Kit::Glyph::gear, "Settings", [this] { openSettings(); }, this);
  settings->setObjectName("settingsButton");
  first->addWidget(settings);
  hintRow_ = new MenuBarButton(
      Kit::Glyph::keyboard, hint, [] {}, this);
  hintRow_->setObjectName("hintRow");
  hintRow_->setEnabled(false);
  first->addWidget(hintRow_);
  // makeAdviceRow also sets adviceRow_ and advice_, which refresh() needs.
  first->addWidget(makeAdviceRow());
  column->addLayout(first);

  column->addWidget(new Divider(this));
  auto* second = commandGroup();
  auto* updates = new MenuBarButton(
      Kit::Glyph::arrowsCirclePath, "Check for Updates", [this] { checkForUpdates(); }, this);
  updates->setObjectName("checkForUpdatesButton");
  second->addWidget(updates);
  auto* quit = new MenuBarButton(
      Kit::Glyph::power, "Quit",
      [this] {
        // Terminates without calling dismiss first.
        if (actions_.terminate) actions_.terminate();
      },
      this);
  quit->setObjectName("quitButton");
  second->addWidget(quit);
  column->addLayout(second);

  connect(&state_, &AppStateSignals::wordsTodayChanged, this, &MenuBarView::refresh);
  connect(&state_, &AppStateSignals::dictationStatusChanged, this, &MenuBarView::refresh);
  connect(&state_, &AppStateSignals::hotkeyUnavailableReasonChanged, this, &MenuBarView::refresh);
  // Runs only once every widget refresh() touches exists.
  refresh();
}

QString MenuBarView::wordCountText(std::int64_t words) {
  return QString::number(words) + " words";
}

QWidget* MenuBarView::makeAdviceRow() {
  // Laid out as the hint row is: its glyph, then the text where the hint's starts.
  const Kit::PlainButton::Look look = MenuBarButton::look(Kit::Glyph::keyboard);
  // Margin plus padding (6 + 14 = 20) puts the glyph where the hint row's glyph sits.
  const int inset = static_cast<int>(look.marginX + look.paddingX);
  adviceRow_ = new QWidget(this);
  adviceRow_->setObjectName("hotkeyAdviceRow");
  auto* row = new QHBoxLayout(adviceRow_);
  row->setContentsMargins(inset, static_cast<int>(look.paddingY), inset,
                          static_cast<int>(look.paddingY));
  row->setSpacing(static_cast<int>(look.spacing));
  const int lineHeight = QFontMetrics(look.font).height();
  row->addWidget(new GlyphBox(look, lineHeight, adviceRow_), 0, Qt::AlignTop);
  advice_ = makeLabel(QString(), look.font, look.textColor, adviceRow_);
  advice_->setObjectName("hotkeyAdvice");
  advice_->setWordWrap(true);
  // A fixed width lets refresh() ask heightForWidth before the row is ever shown; at 260 wide it
  // is 260 − 40 − (14 + 8) = 198.
  advice_->setFixedWidth(static_cast<int>(Theme::menuBarWidth) - 2 * inset -
                         static_cast<int>(look.glyphFrameWidth + look.spacing));
  row->addWidget(advice_, 0, Qt::AlignTop);
  // Hidden until refresh() finds the hotkey unavailable.
  adviceRow_->setVisible(false);
  return adviceRow_;
}

void MenuBarView::refresh() {
  wordCount_->setText(wordCountText(state_.appState().wordsToday()));
  status_->setStatus(state_.appState().dictationStatus());
  const auto unavailable = state_.appState().hotkeyUnavailableReason();
  // An empty override makes the indicator show the status's own label again.
  status_->setLabelOverride(unavailable ? QString(hotkeyUnavailableStatus) : QString());
  if (unavailable) {
    // Each of its two lines wraps to the row's width.
    advice_->setText(QString::fromStdString(untrustedAdvice(*unavailable)));
    // Fixing the height to the wrapped text's height at the fixed width makes the layout reserve
    // every wrapped line. When the hotkey is available, the old text stays but the row is hidden.
    advice_->setFixedHeight(advice_->heightForWidth(advice_->width()));
  }
  hintRow_->setVisible(!unavailable);
  adviceRow_->setVisible(unavailable.has_value());
}

void MenuBarView::openSettings() {
  // dismiss runs as beforeLookup, so this view's window is closed before the lookup runs.
  openSettingsWindow(actions_.openSettings, desktop_, actions_.dismiss);
}

void MenuBarView::openSettingsWindow(const std::function<void()>& open,
                                     platform::DesktopServices desktop,
                                     const std::function<void()>& beforeLookup) {
  if (open) open();
  if (beforeLookup) beforeLookup();
  // Holds nothing of the view: by then the window that showed it has closed.
  platform::Application* application = &desktop.application;
  // The header states settingsLookupDelay as 0.2 s; the lookup runs on the main queue after it.
  desktop.mainQueue.asyncAfter(settingsLookupDelay,
                               [application] { bringSettingsWindowToFront(*application); });
}

void MenuBarView::checkForUpdates() {
  updater_.checkForUpdates();
  // The window is dismissed only after the updater has been asked.
  if (actions_.dismiss) actions_.dismiss();
}

void MenuBarView::bringSettingsWindowToFront(platform::Application& application) {
  // Windows are tried in the order the application lists them, and the first visible match wins;
  // the title test is case-sensitive on "Settings".
  for (auto& window : application.windows()) {
    if (!window->isVisible()) continue;
    std::string identifier = window->identifier();
    bool isSettings = window->title().find("Settings") != std::string::npos ||
                      identifier.find("settings") != std::string::npos ||
                      identifier.find("Settings") != std::string::npos;
    if (!isSettings) continue;
    window->makeKeyAndOrderFront();
    window->orderFrontRegardless();
    // Activation comes after the window is made key and ordered front, and the return ends the
    // scan at the first match.
    application.activateIgnoringOtherApps();
    return;
  }
}

void MenuBarView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Fills the whole rectangle with the theme background under the child widgets.
  painter.fillRect(rect(), Theme::background());
}

}  // namespace dictello
