/*
 * Lays out and paints a self-drawn button row. contentWidth adds up the leading widget, the glyph
 * frame, the spacing and the text width. sizeHint, placeLeading and paintEvent all start from that
 * one total, so the real child widget and the painted glyph and text line up. placeLeading moves
 * the child widget into place, while paintEvent only steps past its width before drawing. Hover is
 * a flag set on enter and cleared on leave or hide, and it is read only when painting. setLook and
 * setLeadingWidget change that total, so they redo geometry, placement and painting.
 */
#include "app/Views/Kit/PlainButton.hpp"

#include "app/Views/Kit/Painting.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace dictello::Kit {

PlainButton::PlainButton(const QString& text, Look look, QWidget* parent)
    : QAbstractButton(parent), look_(std::move(look)) {
  setText(text);
  // No focus, so the button is used with the pointer only. WA_Hover makes Qt send the enter and
  // leave events that drive the hover fill.
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::ArrowCursor);
  setAttribute(Qt::WA_Hover, true);
  // A positive fixedWidth pins the width; otherwise the layout may stretch it. The height always
  // stays at the hint.
  setSizePolicy(look_.fixedWidth > 0 ? QSizePolicy::Fixed : QSizePolicy::Preferred,
                QSizePolicy::Fixed);
}

void PlainButton::setLook(Look look) {
  look_ = std::move(look);
  setSizePolicy(look_.fixedWidth > 0 ? QSizePolicy::Fixed : QSizePolicy::Preferred,
                QSizePolicy::Fixed);
  updateGeometry();
  placeLeading();
  update();
}

void PlainButton::setLeadingWidget(QWidget* widget) {
  // The button owns the leading widget, so a previous one is deleted; passing the same widget
  // again keeps it. The QPointer becomes null if the widget is destroyed elsewhere.
  if (leading_ && leading_ != widget) delete leading_.data();
  leading_ = widget;
  if (widget) {
    widget->setParent(this);
    // Mouse events pass through the child to the button beneath it, so the whole row takes the
    // click.
    widget->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    widget->show();
  }
  updateGeometry();
  placeLeading();
  update();
}

double PlainButton::textWidth() const {
  return text().isEmpty() ? 0.0 : QFontMetricsF(look_.font).horizontalAdvance(text());
}

double PlainButton::contentWidth() const {
  double width = textWidth();
  double lead = 0;
  if (leading_ && !leading_->isHidden()) lead += leading_->sizeHint().width();
  // Spacing is added only between parts that are present. Example: leading 16, glyph frame 14,
  // spacing 8 and text 40 give lead 16, then 16 + 8 + 14 = 38, then 38 + 8 = 46 before the text,
  // for a total of 86.
  if (look_.glyph) lead += (lead > 0 ? look_.spacing : 0) + look_.glyphFrameWidth;
  if (lead > 0 && width > 0) lead += look_.spacing;
  return width + lead;
}

QSize PlainButton::sizeHint() const {
  const QFontMetricsF metrics(look_.font);
  double contentHeight = metrics.height();
  if (leading_ && !leading_->isHidden())
    contentHeight = std::max<double>(contentHeight, leading_->sizeHint().height());
  if (look_.glyph) contentHeight = std::max(contentHeight, look_.glyphSize);
  const double width =
      look_.fixedWidth > 0 ? look_.fixedWidth : contentWidth() + 2 * look_.paddingX;
  // Padding and margin are added on both sides and the sum is rounded up. A content width of 86
  // with paddingX 12 asks for 110 pixels.
  return QSize(int(std::ceil(width + 2 * look_.marginX)),
               int(std::ceil(contentHeight + 2 * look_.paddingY + 2 * look_.marginY)));
}

QRectF PlainButton::surfaceRect() const {
  return QRectF(rect()).adjusted(look_.marginX, look_.marginY, -look_.marginX, -look_.marginY);
}

void PlainButton::placeLeading() {
  if (!leading_) return;
  const QRectF content =
      surfaceRect().adjusted(look_.paddingX, look_.paddingY, -look_.paddingX, -look_.paddingY);
  const double total = contentWidth();
  // Uses the same starting x as paintEvent, so the child sits where the painted row begins.
  double x = content.left();
  if (look_.contentAlignment & Qt::AlignHCenter)
    x = content.center().x() - total / 2;
  else if (look_.contentAlignment & Qt::AlignRight)
    x = content.right() - total;
  const QSize size = leading_->sizeHint();
  leading_->setGeometry(int(std::round(x)),
                        int(std::round(content.center().y() - size.height() / 2.0)), size.width(),
                        size.height());
}

void PlainButton::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  placeLeading();
}

void PlainButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  const QRectF surface = surfaceRect();
  // Layers are painted as fill, then hover fill over it, then the outline, so the stroke stays
  // visible while hovered.
  if (look_.style == Style::filled && look_.fill.isValid())
    fillRoundedRect(painter, surface, look_.cornerRadius, look_.fill, look_.cornerStyle);
  if (hovered_ && look_.hoverFill.isValid())
    fillRoundedRect(painter, surface, look_.cornerRadius, look_.hoverFill, look_.cornerStyle);
  if (look_.style == Style::outlined && look_.stroke.isValid())
    strokeRoundedRectInside(painter, surface, look_.cornerRadius, look_.stroke, look_.strokeWidth,
                            look_.cornerStyle);

  const QRectF content =
      surface.adjusted(look_.paddingX, look_.paddingY, -look_.paddingX, -look_.paddingY);
  const double total = contentWidth();
  double x = content.left();
  if (look_.contentAlignment & Qt::AlignHCenter)
    x = content.center().x() - total / 2;
  else if (look_.contentAlignment & Qt::AlignRight)
    x = content.right() - total;
  // The leading widget paints itself; here its width and the spacing are only skipped.
  if (leading_ && !leading_->isHidden()) x += leading_->sizeHint().width() + look_.spacing;
  if (look_.glyph) {
    const QRectF frame(x, content.center().y() - look_.glyphSize / 2, look_.glyphFrameWidth,
                       look_.glyphSize);
    drawGlyph(painter, *look_.glyph, frame,
              look_.glyphColor.isValid() ? look_.glyphColor : look_.textColor);
    x += look_.glyphFrameWidth + look_.spacing;
  }
  if (!text().isEmpty()) {
    painter.setFont(look_.font);
    painter.setPen(look_.textColor);
    const QFontMetricsF metrics(look_.font);
    // Centres the ink between ascent and descent. With the content centre at 20, ascent 12 and
    // descent 3, the baseline is 24.5 and the text spans 12.5 to 27.5.
    const double baseline = content.center().y() + (metrics.ascent() - metrics.descent()) / 2;
    painter.drawText(QPointF(x, baseline), text());
  }
}

void PlainButton::enterEvent(QEnterEvent* event) {
  // Only the flag changes here; update() repaints with or without hoverFill.
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void PlainButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

bool PlainButton::event(QEvent* event) {
  // Hover ends when the button is hidden under the pointer.
  if (event->type() == QEvent::Hide) hovered_ = false;
  return QAbstractButton::event(event);
}

}  // namespace dictello::Kit
