/*
 * Shared builders for the settings panes: each creates a widget or layout under the given parent,
 * so Qt's parent ownership frees it. Labels get their colour through the palette, while glyphs and
 * the divider are painted. paneLayout sets the 32-px margins that panes such as the Models pane
 * measure against.
 */
#include "app/Views/Settings/SettingsRow.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/PlainButton.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

namespace dictello {
namespace {

// A fixed square that repaints its glyph in the colour given at construction on every paint.
class GlyphView final : public QWidget {
 public:
  GlyphView(Kit::Glyph glyph, int size, QColor color, QWidget* parent)
      : QWidget(parent), glyph_(glyph), color_(color) {
    setFixedSize(size, size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Kit::drawGlyph(painter, glyph_, QRectF(rect()), color_);
  }

 private:
  Kit::Glyph glyph_;
  QColor color_;
};

}  // namespace

QWidget* makeGlyph(Kit::Glyph glyph, int size, const QColor& color, QWidget* parent) {
  return new GlyphView(glyph, size, color, parent);
}

QLabel* makeText(const QString& text, const QFont& font, const QColor& color, QWidget* parent,
                 bool wrap, double lineSpacing) {
  auto* label = new QLabel(parent);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  // Plain text by default, so any markup in text is shown as written.
  label->setTextFormat(Qt::PlainText);
  // A lineSpacing of 0 or below keeps plain text and the label's normal line spacing.
  if (lineSpacing > 0) {
    // Rich text is the one way a label spaces its lines; the text is escaped first.
    label->setTextFormat(Qt::RichText);
    // The line height is the font's own spacing plus lineSpacing extra pixels; for example, 4 on a
    // font with 15-px spacing gives 19px. Newlines become <br> after escaping, so they still break
    // lines.
    label->setText(QString("<div style=\"line-height: %1px\">%2</div>")
                       .arg(QFontMetricsF(font).lineSpacing() + lineSpacing)
                       .arg(text.toHtmlEscaped().replace("\n", "<br>")));
  } else {
    label->setText(text);
  }
  label->setWordWrap(wrap);
  return label;
}

QVBoxLayout* paneLayout(QWidget* pane, int spacing) {
  auto* layout = new QVBoxLayout(pane);
  layout->setContentsMargins(32, 32, 32, 32);
  layout->setSpacing(spacing);
  return layout;
}

// content is reparented into the row, with the label on the left and the content pushed to the
// right edge by the stretch.
QWidget* settingsRow(const QString& label, QWidget* content, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* text = makeText(label, Theme::systemFont(14), Theme::white(0.7), row);
  text->setObjectName("rowLabel");
  layout->addWidget(text);
  layout->addStretch(1);
  content->setParent(row);
  layout->addWidget(content);
  return row;
}

namespace {

// Painted rather than filled as a background, which an opacity effect on the pane (its
// fade-in) can draw in the wrong colour.
class Divider final : public QWidget {
 public:
  explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::surfaceBorder());
  }
};

}  // namespace

QWidget* makeDivider(QWidget* parent) {
  return new Divider(parent);
}

// onRestart may be empty, in which case the check makes a click do nothing. The connection's
// context is the row, so it ends with the row.
QWidget* restartRow(std::function<void()> onRestart, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch(1);
  Kit::PlainButton::Look look;
  look.style = Kit::PlainButton::Style::outlined;
  look.font = Theme::systemFont(12, QFont::Medium);
  look.textColor = Theme::white(0.6);
  look.stroke = Theme::white(0.15);
  look.strokeWidth = 0.5;
  look.cornerRadius = 6;
  look.paddingX = 14;
  look.paddingY = 6;
  auto* button = new Kit::PlainButton("Restart to apply", look, row);
  button->setObjectName("restartButton");
  QObject::connect(button, &QAbstractButton::clicked, row, [onRestart] {
    if (onRestart) onRestart();
  });
  layout->addWidget(button);
  return row;
}

}  // namespace dictello
