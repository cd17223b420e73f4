/*
 * Draws centred text lines and sizes itself to them, with lines() as the single source for both.
 * The text is split at line breaks, and any line wider than the bound is wrapped at spaces.
 * sizeHint takes the widest line and stacks the line heights with the extra spacing between them.
 * paintEvent draws the same lines in rows of that height. Widths are measured with tracking, so
 * wrapping, size and drawing agree.
 */
#include "app/Views/Onboarding/StepText.hpp"

#include "app/Views/Kit/Painting.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace dictello {

StepText::StepText(const QString& text, Style style, QWidget* parent)
    : QWidget(parent), text_(text), style_(std::move(style)) {
  font_ = Kit::trackedFont(style_.font, style_.tracking);
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StepText::setText(const QString& text) {
  // Unchanged text returns early; a change asks the layout for the new size hint before
  // repainting.
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

QStringList StepText::lines() const {
  QStringList out;
  for (const QString& line : text_.split('\n')) {
    if (style_.maxWidth <= 0 || lineWidth(line) <= style_.maxWidth) {
      out << line;
      continue;
    }
    // A word wider than the bound on its own still takes a line of its own, because an empty
    // current line always accepts it. Example: for "a b c", where "a b" fits and "a b c" does not,
    // the lines are "a b" and "c".
    QString current;
    for (const QString& word : line.split(' ')) {
      const QString candidate = current.isEmpty() ? word : current + ' ' + word;
      if (!current.isEmpty() && lineWidth(candidate) > style_.maxWidth) {
        out << current;
        current = word;
      } else {
        current = candidate;
      }
    }
    out << current;
  }
  return out;
}

double StepText::lineWidth(const QString& line) const {
  return Kit::trackedTextWidth(line, style_.font, style_.tracking);
}

QSize StepText::sizeHint() const {
  const QStringList all = lines();
  double width = 0;
  for (const QString& line : all) width = std::max(width, lineWidth(line));
  if (style_.maxWidth > 0) width = std::min(width, style_.maxWidth);
  const QFontMetricsF metrics(font_);
  // split always yields at least one line, and a single line gets no extra spacing. Two lines of
  // height 15 with spacing 4 give a height of 34.
  const double height = all.size() * metrics.height() + (all.size() - 1) * style_.extraLineSpacing;
  return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

void StepText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const QFontMetricsF metrics(font_);
  double y = 0;
  for (const QString& line : lines()) {
    Kit::drawTrackedText(painter, QRectF(0, y, width(), metrics.height()), Qt::AlignCenter, line,
                         style_.font, style_.tracking, style_.color);
    y += metrics.height() + style_.extraLineSpacing;
  }
}

}  // namespace dictello
