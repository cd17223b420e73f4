/*
 * Draws the settings tab bar and turns clicks on it into tab indexes. Each tab has its own
 * animated emphasis, from 0 (unselected) to 1 (selected), and painting maps it to the icon's and
 * the label's opacity. setSelected eases two of these values and starts the frame ticker. On each
 * tick, frame() repaints and stops the ticker once no value still moves. Painting and hit-testing
 * both call itemRects(), so a click lands on the same rectangle that was drawn.
 */
#include "app/Views/Settings/SettingsTabBar.hpp"

#include "app/Theme/Theme.hpp"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace dictello {

SettingsTabBar::SettingsTabBar(std::vector<Tab> tabs, const platform::Clock& clock,
                               platform::MainQueue& mainQueue, QWidget* parent)
    : QWidget(parent), tabs_(std::move(tabs)), ticker_(mainQueue, [this] { frame(); }) {
  setObjectName("tabBar");
  // The height comes from sizeHint(), which measures the medium-weight label, so the bar keeps
  // this height whichever tab is selected.
  setFixedHeight(sizeHint().height());
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    // One value per tab, in tab order. Only item 0 starts at 1, matching selected_ = 0.
    emphasis_.push_back(std::make_unique<Kit::AnimatedValue>(clock, mainQueue, i == 0 ? 1.0 : 0.0));
  }
}

SettingsTabBar::~SettingsTabBar() {
  // The ticker's callback calls frame() on this widget, so it is stopped before anything of the
  // widget is torn down.
  ticker_.stop();
}

void SettingsTabBar::setSelected(int index) {
  // An index out of range, or the one already selected, changes nothing; with no tabs every index
  // is out of range.
  if (index < 0 || index >= static_cast<int>(tabs_.size()) || index == selected_) return;
  const auto ease = Kit::Animation::timed(kSelectionSeconds, Kit::CubicBezier::easeInOut());
  emphasis_[selected_]->animate(0.0, ease);
  emphasis_[index]->animate(1.0, ease);
  selected_ = index;
  ticker_.start();
  update();
}

double SettingsTabBar::emphasis(int index) const {
  // The clamp keeps the opacities derived from this within their bounds, whatever the animated
  // value reports.
  return std::clamp(emphasis_.at(index)->value(), 0.0, 1.0);
}

void SettingsTabBar::frame() {
  update();
  const bool moving = std::any_of(emphasis_.begin(), emphasis_.end(),
                                  [](const auto& value) { return value->isAnimating(); });
  // The ticker runs only while at least one item is still easing.
  if (!moving) ticker_.stop();
}

QFont SettingsTabBar::labelFont(bool selected) const {
  return Theme::systemFont(11, selected ? QFont::Medium : QFont::Normal);
}

std::vector<QRectF> SettingsTabBar::itemRects(const std::vector<double>& labelWidths,
                                              double labelHeight, double totalWidth) {
  std::vector<QRectF> rects;
  // For example, a label 14 high gives 10 + 20 + 5 + 14 + 10 = 59.
  double height = kPaddingY + kIconSize + kIconLabelSpacing + labelHeight + kPaddingY;
  double rowWidth = 0;
  for (double w : labelWidths) rowWidth += std::max(kIconSize, w) + 2 * kPaddingX;
  // For example, labels 40 and 10 wide give items 72 and 52 (the icon's 20 beats 10), a row 124
  // wide, and a first x of (520 - 124) / 2 = 198. A row wider than the bar starts at a negative x.
  double x = (totalWidth - rowWidth) / 2;
  for (double w : labelWidths) {
    double itemWidth = std::max(kIconSize, w) + 2 * kPaddingX;
    rects.emplace_back(x, kTopInset, itemWidth, height);
    x += itemWidth;
  }
  return rects;
}

std::vector<QRectF> SettingsTabBar::itemRects() const {
  std::vector<double> widths;
  double labelHeight = 0;
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    // The selected label is medium weight; each item is measured as it is drawn.
    QFontMetricsF metrics(labelFont(static_cast<int>(i) == selected_));
    // Widths are rounded up, so a label never overflows its item.
    widths.push_back(std::ceil(metrics.horizontalAdvance(tabs_[i].name)));
    labelHeight = std::max(labelHeight, std::ceil(metrics.height()));
  }
  return itemRects(widths, labelHeight, width());
}

QSize SettingsTabBar::sizeHint() const {
  double labelHeight = std::ceil(QFontMetricsF(labelFont(true)).height());
  double height = kTopInset + kPaddingY + kIconSize + kIconLabelSpacing + labelHeight + kPaddingY +
                  kBottomInset;
  // 520 is the settings window's width.
  return QSize(520, static_cast<int>(height));
}

void SettingsTabBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  auto rects = itemRects();
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    const bool selected = static_cast<int>(i) == selected_;
    const double emphasis = this->emphasis(static_cast<int>(i));
    const QRectF& item = rects[i];
    // The icon is centred horizontally in its item, below the top padding.
    QRectF iconRect(item.center().x() - kIconSize / 2, item.top() + kPaddingY, kIconSize,
                    kIconSize);
    QPen pen(Theme::white(iconOpacity(emphasis)), 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The drawings are computed in a 20 x 20 rectangle at (0, 0), then placed.
    painter.save();
    painter.translate(iconRect.topLeft());
    painter.drawPath(tabs_[i].icon.path(QRectF(0, 0, kIconSize, kIconSize)));
    painter.restore();

    painter.setFont(labelFont(selected));
    painter.setPen(Theme::white(labelOpacity(emphasis)));
    // The label fills what lies between the icon's spacing and the bottom padding.
    QRectF labelRect(item.left(), iconRect.bottom() + kIconLabelSpacing, item.width(),
                     item.bottom() - kPaddingY - iconRect.bottom() - kIconLabelSpacing);
    painter.drawText(labelRect, Qt::AlignHCenter | Qt::AlignTop, tabs_[i].name);
  }
}

void SettingsTabBar::mousePressEvent(QMouseEvent* event) {
  auto rects = itemRects();
  for (std::size_t i = 0; i < rects.size(); ++i) {
    // Clicks in the gaps outside the row do nothing. A click on the selected item is still
    // reported.
    if (rects[i].contains(event->position())) {
      if (onTabClicked) onTabClicked(static_cast<int>(i));
      return;
    }
  }
}

}  // namespace dictello
