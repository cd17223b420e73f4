#pragma once
// A path measured along its length so that a fraction of it can be stroked, as a line
// drawing that reveals itself does: the path is flattened once into polylines (curves cut
// into pieces well under a point long), subpaths count in their order, and
// path(from, to) is the part between two fractions of the whole length.
// Thread safety: a value; const members may be used from any thread.

#include <QPainterPath>
#include <QPointF>

#include <vector>

namespace dictello::Kit {

class TrimmedStroke {
 public:
  TrimmedStroke() = default;
  explicit TrimmedStroke(const QPainterPath& path);

  // The whole length in the path's units.
  double length() const { return total_; }
  // The part between fractions `from` and `to` of the length (each clamped to [0, 1]);
  // empty when to ≤ from or the path has no length.
  QPainterPath path(double from, double to) const;

 private:
  struct Subpath {
    std::vector<QPointF> points;
    std::vector<double> cumulative;  // length from the subpath's start to each point
    double start = 0;                // length of the subpaths before it
  };
  std::vector<Subpath> subpaths_;
  double total_ = 0;
};

}  // namespace dictello::Kit
