#pragma once
// The onboarding's wave figure: a strand of overlapping sines whose swing dies away
// towards both ends, as one open polyline of 200 segments from (0, H/2) to (W, H/2) in
// a frame W × H (points, y down). A pure function of the frame.
// Thread safety: stateless; any thread.

#include <QPainterPath>
#include <QSizeF>

namespace dictello {

struct WaveformPath {
  static constexpr int kSegments = 200;
  QPainterPath path(const QSizeF& frame) const;
};

}  // namespace dictello
