/*
 * Builds the padlock from proportions of the frame, with the corner size and keyhole radius fixed.
 */
#include "app/Views/Onboarding/LockPath.hpp"

#include <QRectF>

namespace dictello {

QPainterPath LockPath::path(const QSizeF& frame) const {
  const double w = frame.width();
  const double h = frame.height();
  const double cx = w / 2;
  const double bodyTop = 0.4 * h;
  const double bodyWidth = 0.5 * w;
  const double bodyHeight = 0.45 * h;
  QPainterPath path;
  path.addRoundedRect(QRectF(cx - bodyWidth / 2, bodyTop, bodyWidth, bodyHeight), kCornerSize,
                      kCornerSize);

  path.moveTo(cx - 0.15 * w, bodyTop);
  // The shackle spans 0.35w to 0.65w at the body's top with its control point at 0.15h, so the
  // arch peaks at 0.275h; in a 60 × 70 frame that is y 19.25.
  path.quadTo(cx, 0.15 * h, cx + 0.15 * w, bodyTop);

  const double keyY = bodyTop + 0.4 * bodyHeight;
  const double r = kKeyholeRadius;
  path.moveTo(cx + r, keyY);
  // A negative sweep runs clockwise on screen: from the rightmost point downwards.
  path.arcTo(QRectF(cx - r, keyY - r, 2 * r, 2 * r), 0, -360);

  path.moveTo(cx, keyY + r);
  // The slot starts at the bottom of the keyhole circle and ends at 65% of the body height.
  path.lineTo(cx, bodyTop + 0.65 * bodyHeight);
  return path;
}

}  // namespace dictello
