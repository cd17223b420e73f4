/*
 * Paints one model's card in a fixed 46-high row and reports left clicks through onClick.
 * Selection only changes the paint: a surface and border behind the card, a brighter dot and a
 * medium-weight name. setSelected repaints only when the selection actually changes.
 */
#include "app/Views/Onboarding/WarmupModelCard.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "app/Views/Onboarding/WarmupFont.hpp"

#include <QMouseEvent>
#include <QPainter>

namespace dictello {

WarmupModelCard::WarmupModelCard(AsrModelInfo model, bool selected, std::function<void()> onClick,
                                 QWidget* parent)
    : QWidget(parent), model_(model), selected_(selected), onClick_(std::move(onClick)) {
  // The object name carries the model's raw value, giving each card a distinct name.
  setObjectName(QString::fromStdString("modelCard-" + model.rawValue()));
  setFixedHeight(46);
  setCursor(Qt::PointingHandCursor);
}

void WarmupModelCard::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

void WarmupModelCard::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && onClick_) onClick_();
}

void WarmupModelCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect());
  if (selected_) {
    Kit::fillRoundedRect(painter, box, 8, Theme::surface());
    Kit::strokeRoundedRectInside(painter, box, 8, Theme::white(0.1), 0.5);
  }
  // The content is inset 12 at the sides and 9 at top and bottom, leaving 28 of the 46 for the dot
  // and text, which are centred in it.
  const QRectF content = box.adjusted(12, 9, -12, -9);
  painter.setPen(Qt::NoPen);
  painter.setBrush(selected_ ? Theme::white(0.8) : Theme::white(0.1));
  painter.drawEllipse(QRectF(content.left(), content.center().y() - 4, 8, 8));

  // The text starts after the 8-wide dot and a 10-wide gap.
  const double textLeft = content.left() + 8 + 10;
  const QFont nameFont = warmupFont(12, selected_ ? QFont::Medium : QFont::Normal);
  const QFontMetricsF nameMetrics(nameFont);
  const QFont subtitleFont = warmupFont(9, QFont::Normal);
  const QFontMetricsF subtitleMetrics(subtitleFont);
  // The name line, a 2 gap and the subtitle line form one block whose middle sits on the content's
  // vertical centre.
  const double textHeight = nameMetrics.height() + 2 + subtitleMetrics.height();
  const double top = content.center().y() - textHeight / 2;

  const QString name = QString::fromStdString(model_.displayName());
  painter.setFont(nameFont);
  painter.setPen(selected_ ? Theme::white(0.9) : Theme::white(0.5));
  painter.drawText(QPointF(textLeft, top + nameMetrics.ascent()), name);
  // Only the v2 model gets the badge, placed 6 after the name and centred on the name line. Its
  // width is the tracked text width plus 5 on each side, and its height is the font height plus 4.
  if (model_ == AsrModelInfo::v2) {
    const QFont badgeFont = warmupFont(7, QFont::Bold, 0.5);
    const QString badge = QStringLiteral("RECOMMENDED");
    const double badgeWidth = Kit::trackedTextWidth(badge, badgeFont, 0.5) + 10;
    const double badgeHeight = QFontMetricsF(badgeFont).height() + 4;
    const QRectF badgeRect(textLeft + nameMetrics.horizontalAdvance(name) + 6,
                           top + (nameMetrics.height() - badgeHeight) / 2, badgeWidth, badgeHeight);
    Kit::fillCapsule(painter, badgeRect, Theme::white(0.7));
    Kit::drawTrackedText(painter, badgeRect, Qt::AlignCenter, badge, badgeFont, 0.5,
                         Theme::black());
  }
  painter.setFont(subtitleFont);
  painter.setPen(Theme::white(0.25));
  painter.drawText(QPointF(textLeft, top + nameMetrics.height() + 2 + subtitleMetrics.ascent()),
                   QString::fromStdString(model_.subtitle()));
  painter.setPen(Theme::white(0.2));
  // The size is right-aligned within the whole content box on its vertical centre, independent of
  // where the name block sits.
  painter.drawText(content, Qt::AlignRight | Qt::AlignVCenter,
                   QString::fromStdString(model_.sizeDescription()));
}

}  // namespace dictello
