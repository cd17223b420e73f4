#pragma once
// The tray icon: a short line figure in the stored style, stroked 1.4 wide with round caps
// and joins. The figures are worked out in the icon's own coordinates (points, origin at
// the bottom left, y upwards) and flipped when drawn. image() is the plain form (black on
// transparent, two pixels per point); trayIcon() tints it for the tray and pads it into the
// square the tray gives an icon. Nothing is cached: every call draws anew.
// Thread safety: the figures anywhere; images and icons on the main thread.

#include "app/Models/MenuBarIconStyle.hpp"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainterPath>

#include <vector>

namespace dictello::MenuBarIcon {

struct Point {
  double x = 0;
  double y = 0;  // upwards from the bottom edge
};

struct Size {
  double width = 0;
  double height = 0;
};

inline constexpr double lineWidth = 1.4;
inline constexpr int pixelsPerPoint = 2;

// 18 × 11 for signatureLine, 16 × 11 for minimalPeaks, 16 × 9 for singleWave.
Size imageSize(MenuBarIconStyle style);

// The figures' points for an image of w × h points (61, 41 and 31 of them).
std::vector<Point> signaturePath(double w, double h);
std::vector<Point> peaksPath(double w, double h);
std::vector<Point> wavePath(double w, double h);
std::vector<Point> figure(MenuBarIconStyle style);

// The figure of style as a Qt path in y-down coordinates of the image.
QPainterPath path(MenuBarIconStyle style);

// Black line on transparent, (width × 2) × (height × 2) pixels at device pixel ratio 2.
QImage image(MenuBarIconStyle style);

// The same figure in colour, centred in a transparent square of side pixels that stands for
// the tray's 22-point slot (so the figure is side / 22 pixels per point).
QImage trayImage(MenuBarIconStyle style, const QColor& colour, int side);
// trayImage at 22 and 44 pixels (the tray's own size and the doubled one).
QIcon trayIcon(MenuBarIconStyle style, const QColor& colour);

}  // namespace dictello::MenuBarIcon
