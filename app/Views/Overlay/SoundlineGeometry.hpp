#pragma once
// The figures of the overlay's two lines as pure functions of the drawing area's size
// (W × H in points, origin top left, y down) and the time t (seconds since
// 2001-01-01T00:00:00Z), so a frame carries nothing over from the one before.
// Thread safety: plain functions.

#include <QPointF>

#include <optional>
#include <vector>

namespace platform {
class Clock;
}

namespace dictello {

// The time the lines are drawn at: the clock's wall time counted from 2001-01-01.
double lineTime(const platform::Clock& clock);

// The listening line: one point per point of width, x = 0 … trunc(W), each at
// y = H/2 + (0.35 sin(2.5πu + 3t) + 0.15 sin(4πu + 2t)) · sin(πu) · 0.8H with u = x/n,
// so both ends lie on the middle and no point is more than 0.4H from it. An area under
// one point wide, or of a size that is not finite, has no line.
std::vector<QPointF> soundlinePoints(double width, double height, double t);

// The processing line: one horizontal segment on the middle, centred, between 15 % and
// the whole of the width as the pulse p = (sin 3t + 1)/2 rises and falls, drawn at
// opacity 0.3 + 0.4p. None for an area under one point wide or not finite.
struct ProcessingSegment {
  QPointF start;
  QPointF end;
  double opacity = 0;
};
std::optional<ProcessingSegment> processingSegment(double width, double height, double t);

}  // namespace dictello
