#pragma once
// The line drawings of the settings window's tabs: a cog (General), a level meter
// (Models), a key cap (Hotkey), a signature line (About), and a globe that no tab shows.
// Each is a shape: given the rectangle to draw in, it returns a path that the tab bar
// strokes (never fills). The cog and the globe centre themselves on the rectangle and
// size themselves from its shorter side; the other three are computed from its width and
// height alone, measured from (0, 0). AnyShape holds any of them behind one type.
// Pure values; thread-safe.

#include <QPainterPath>
#include <QRectF>

#include <functional>

namespace dictello {

struct DoodleGearIcon {
  QPainterPath path(const QRectF& rect) const;
};
struct DoodleWaveIcon {
  QPainterPath path(const QRectF& rect) const;
};
struct DoodleKeyIcon {
  QPainterPath path(const QRectF& rect) const;
};
struct DoodleInfoIcon {
  QPainterPath path(const QRectF& rect) const;
};
struct DoodleGlobeIcon {
  QPainterPath path(const QRectF& rect) const;
};

// The signature curve of the About tab and the About pane's mark, as an open polyline of
// segments + 1 points across rect's width, measured from (0, 0).
QPainterPath signaturePath(const QRectF& rect, int segments);

class AnyShape {
 public:
  template <typename Shape>
  explicit AnyShape(Shape shape)
      : path_([shape](const QRectF& rect) { return shape.path(rect); }) {}

  QPainterPath path(const QRectF& rect) const { return path_(rect); }

 private:
  std::function<QPainterPath(const QRectF&)> path_;
};

}  // namespace dictello
