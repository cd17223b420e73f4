#pragma once
// The settings window's own tab bar: one item per tab, side by side without gaps, each a
// line-drawn icon (20 x 20, stroked 1.2 wide with round caps and joins) over its label,
// padded 16 at the sides and 10 above and below, the whole padded item taking the click.
// The selected item draws at white 0.7 (label medium weight), the others at white 0.2
// (icon) and 0.25 (label, regular weight). The row is centred in the bar's width.
// Thread safety: GUI thread only.

#include "app/Views/Settings/SettingsIcons.hpp"

#include <QWidget>

#include <functional>
#include <vector>

namespace dictello {

class SettingsTabBar : public QWidget {
 public:
  struct Tab {
    QString name;
    AnyShape icon;
  };

  static constexpr double kIconSize = 20;
  static constexpr double kIconLabelSpacing = 5;
  static constexpr double kPaddingX = 16;
  static constexpr double kPaddingY = 10;
  static constexpr double kTopInset = 12;
  static constexpr double kBottomInset = 6;

  SettingsTabBar(std::vector<Tab> tabs, QWidget* parent = nullptr);

  int selected() const { return selected_; }
  void setSelected(int index);
  // Called with the item's position when an item is clicked (also the selected one).
  std::function<void(int)> onTabClicked;

  // The items' rectangles in a bar totalWidth wide: each is 32 wider than the wider of
  // the icon and its label, all in one row centred horizontally, below the top inset.
  static std::vector<QRectF> itemRects(const std::vector<double>& labelWidths, double labelHeight,
                                       double totalWidth);
  std::vector<QRectF> itemRects() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QFont labelFont(bool selected) const;
  std::vector<Tab> tabs_;
  int selected_ = 0;
};

}  // namespace dictello
