#pragma once
// The settings window's own tab bar: one item per tab, side by side without gaps, each a
// line-drawn icon (20 x 20, stroked 1.2 wide with round caps and joins) over its label,
// padded 16 at the sides and 10 above and below, the whole padded item taking the click.
// The selected item draws at white 0.7 (label medium weight), the others at white 0.2
// (icon) and 0.25 (label, regular weight). The row is centred in the bar's width. A new
// selection eases both items to their new opacities over 0.15 s (ease-in-out); the label's
// weight changes at once. The clock and the main queue are not owned and must outlive this.
// Thread safety: GUI thread only.

#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/FrameTicker.hpp"
#include "app/Views/Settings/SettingsIcons.hpp"

#include <QWidget>

#include <functional>
#include <memory>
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
  static constexpr double kSelectionSeconds = 0.15;

  SettingsTabBar(std::vector<Tab> tabs, const platform::Clock& clock,
                 platform::MainQueue& mainQueue, QWidget* parent = nullptr);
  ~SettingsTabBar() override;

  int selected() const { return selected_; }
  // Selects the item at index; the two items ease to their new looks.
  void setSelected(int index);
  // How selected the item at index looks now: 0 unselected, 1 selected.
  double emphasis(int index) const;
  // The icon's and the label's opacities at an emphasis.
  static double iconOpacity(double emphasis) { return 0.2 + 0.5 * emphasis; }
  static double labelOpacity(double emphasis) { return 0.25 + 0.45 * emphasis; }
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
  void frame();

  std::vector<Tab> tabs_;
  int selected_ = 0;
  std::vector<std::unique_ptr<Kit::AnimatedValue>> emphasis_;
  Kit::FrameTicker ticker_;
};

}  // namespace dictello
