#pragma once
// A figure's outline flattened once into polylines, one per piece in the order the
// pieces were added, so that its start up to any fraction of its length can be drawn
// while the fraction animates without recomputing the outline. Length is measured
// along every piece; a jump to a new starting point adds none.
// Thread safety: a value; const operations from any thread.

#include <QPainterPath>
#include <QPolygonF>

#include <vector>

namespace dictello {

class TrimmedFigure {
 public:
  TrimmedFigure() = default;
  explicit TrimmedFigure(const QPainterPath& outline);

  double length() const { return length_; }
  // The part of the outline from its start to `fraction` (clamped to 0...1, NaN as 0)
  // of its length: nothing at 0, the whole outline at 1.
  std::vector<QPolygonF> trimmed(double fraction) const;

 private:
  std::vector<QPolygonF> pieces_;
  std::vector<double> pieceLengths_;
  double length_ = 0;
};

}  // namespace dictello
