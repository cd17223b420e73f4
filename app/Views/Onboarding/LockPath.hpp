#pragma once
// The onboarding's padlock figure in a frame W × H (points, y down), in the order the
// line is revealed: the body (a rounded rectangle), the shackle (one quadratic arch),
// the keyhole (a circle of radius 3 starting at its rightmost point and running
// downwards first) and the keyhole's slot. The corner size 6 and the keyhole radius 3
// are fixed and do not scale with the frame. A pure function of the frame.
// Thread safety: stateless; any thread.

#include <QPainterPath>
#include <QSizeF>

namespace dictello {

struct LockPath {
  static constexpr double kCornerSize = 6;
  static constexpr double kKeyholeRadius = 3;
  QPainterPath path(const QSizeF& frame) const;
};

}  // namespace dictello
