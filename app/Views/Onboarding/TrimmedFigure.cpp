/*
 * Flattens a painter path into polylines once, then cuts them to a fraction of their length. The
 * constructor starts a new piece at each move-to and samples each cubic at 32 even steps of its
 * parameter. It stores each piece's length and their sum, so trimmed only walks points that are
 * already stored.
 */
#include "app/Views/Onboarding/TrimmedFigure.hpp"

#include <QLineF>

#include <algorithm>
#include <cmath>

namespace dictello {
namespace {

// Enough for arcs of a few points' radius to stay within a hundredth of a point.
constexpr int kStepsPerCurve = 32;

QPointF cubicAt(const QPointF& p0, const QPointF& c1, const QPointF& c2, const QPointF& p3,
                double t) {
  const double u = 1 - t;
  return u * u * u * p0 + 3 * u * u * t * c1 + 3 * u * t * t * c2 + t * t * t * p3;
}

double polylineLength(const QPolygonF& line) {
  double total = 0;
  for (qsizetype i = 1; i < line.size(); ++i) total += QLineF(line[i - 1], line[i]).length();
  return total;
}

}  // namespace

TrimmedFigure::TrimmedFigure(const QPainterPath& outline) {
  QPolygonF current;
  auto finishPiece = [&] {
    // A piece of fewer than two points, such as a move-to with nothing after it, has no length and
    // is dropped.
    if (current.size() >= 2) pieces_.push_back(current);
    current.clear();
  };
  for (int i = 0; i < outline.elementCount(); ++i) {
    const QPainterPath::Element e = outline.elementAt(i);
    switch (e.type) {
      case QPainterPath::MoveToElement:
        finishPiece();
        current << QPointF(e.x, e.y);
        break;
      case QPainterPath::LineToElement:
        current << QPointF(e.x, e.y);
        break;
      case QPainterPath::CurveToElement: {
        // The curve starts at the last point already in the piece, so sampling begins at s = 1 to
        // avoid a duplicate point. The second control point and the end are the next two elements,
        // which i += 2 then skips.
        const QPointF start = current.isEmpty() ? QPointF(e.x, e.y) : current.last();
        const QPointF c1(e.x, e.y);
        const QPointF c2 = outline.elementAt(i + 1);
        const QPointF end = outline.elementAt(i + 2);
        for (int s = 1; s <= kStepsPerCurve; ++s) {
          current << cubicAt(start, c1, c2, end, static_cast<double>(s) / kStepsPerCurve);
        }
        i += 2;
        break;
      }
      case QPainterPath::CurveToDataElement:
        break;
    }
  }
  finishPiece();
  for (const QPolygonF& piece : pieces_) {
    pieceLengths_.push_back(polylineLength(piece));
    length_ += pieceLengths_.back();
  }
}

std::vector<QPolygonF> TrimmedFigure::trimmed(double fraction) const {
  if (!(fraction > 0) || length_ <= 0) return {};
  if (fraction >= 1) return pieces_;
  // Whole pieces are taken while they fit in the remaining length. The first piece that does not
  // fit is cut inside the segment where the length runs out, and nothing after it is taken. With
  // pieces of 4 and 6 and fraction 0.5, left is 5: the first piece whole, then 1 unit of the
  // second.
  double left = fraction * length_;
  std::vector<QPolygonF> out;
  for (std::size_t p = 0; p < pieces_.size() && left > 0; ++p) {
    const QPolygonF& piece = pieces_[p];
    if (pieceLengths_[p] <= left) {
      out.push_back(piece);
      left -= pieceLengths_[p];
      continue;
    }
    QPolygonF part;
    part << piece.front();
    for (qsizetype i = 1; i < piece.size() && left > 0; ++i) {
      const QLineF segment(piece[i - 1], piece[i]);
      const double segmentLength = segment.length();
      if (segmentLength <= left) {
        part << piece[i];
        left -= segmentLength;
      } else {
        part << segment.pointAt(left / segmentLength);
        left = 0;
      }
    }
    out.push_back(part);
    break;
  }
  return out;
}

}  // namespace dictello
