/*
 * The constructor flattens a QPainterPath once into polylines with running lengths. path() then
 * maps the fractions onto the total length and finds the cut points in each subpath by binary
 * search, so trimming never measures curves again.
 */
#include "app/Views/Kit/TrimmedStroke.hpp"

#include <QLineF>

#include <algorithm>
#include <cmath>

namespace dictello::Kit {

namespace {

QPointF cubicAt(const QPointF& p0, const QPointF& c1, const QPointF& c2, const QPointF& p1,
                double s) {
  const double r = 1.0 - s;
  return r * r * r * p0 + 3 * r * r * s * c1 + 3 * r * s * s * c2 + s * s * s * p1;
}

double clampUnit(double v) {
  return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
}

}  // namespace

TrimmedStroke::TrimmedStroke(const QPainterPath& path) {
  Subpath current;
  // A subpath with fewer than two points has no length and is dropped. Each kept subpath records
  // the total length of the subpaths before it.
  auto close = [&] {
    if (current.points.size() >= 2) {
      current.start = total_;
      total_ += current.cumulative.back();
      subpaths_.push_back(std::move(current));
    }
    current = Subpath{};
  };
  auto add = [&](const QPointF& p) {
    if (current.points.empty()) {
      current.points.push_back(p);
      current.cumulative.push_back(0.0);
      return;
    }
    current.cumulative.push_back(current.cumulative.back() +
                                 QLineF(current.points.back(), p).length());
    current.points.push_back(p);
  };
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    switch (e.type) {
      case QPainterPath::MoveToElement:
        close();
        add(e);
        break;
      case QPainterPath::LineToElement:
        add(e);
        break;
      case QPainterPath::CurveToElement: {
        // Qt stores a cubic as a CurveTo holding the first control point, followed by two data
        // elements for the second control point and the end point. A curve with no start point, or
        // one cut short, is skipped.
        if (i + 2 >= path.elementCount() || current.points.empty()) break;
        const QPointF p0 = current.points.back();
        const QPointF c1 = e, c2 = path.elementAt(i + 1), p1 = path.elementAt(i + 2);
        const double hull =
            QLineF(p0, c1).length() + QLineF(c1, c2).length() + QLineF(c2, p1).length();
        // The control hull is never shorter than the curve, so pieces stay about 0.1 units or
        // shorter, up to 512 pieces. A hull of 3 gives 30 pieces, and a tiny one still gets 8.
        const int pieces = std::clamp(int(std::ceil(hull / 0.1)), 8, 512);
        for (int k = 1; k <= pieces; ++k) add(cubicAt(p0, c1, c2, p1, double(k) / pieces));
        // Skips the two data elements just read.
        i += 2;
        break;
      }
      case QPainterPath::CurveToDataElement:
        break;
    }
  }
  close();
}

QPainterPath TrimmedStroke::path(double from, double to) const {
  QPainterPath out;
  from = clampUnit(from) * total_;
  to = clampUnit(to) * total_;
  if (!(to > from) || total_ <= 0) return out;
  for (const Subpath& sub : subpaths_) {
    const double subLength = sub.cumulative.back();
    // Example: subpaths of lengths 4 and 6, with from 0.3 and to 0.6 of a total of 10, give the
    // range 3 to 6. The first subpath draws 3 to 4 and the second 0 to 2, each starting with its
    // own moveTo.
    const double a = std::max(from - sub.start, 0.0);
    const double b = std::min(to - sub.start, subLength);
    if (b <= a) continue;
    auto pointAt = [&](double d) {
      const auto it = std::lower_bound(sub.cumulative.begin(), sub.cumulative.end(), d);
      // lower_bound finds the first point at or past d. Clamping j to at least 1 keeps j − 1 valid
      // when d is 0.
      const std::size_t j = std::clamp<std::size_t>(std::size_t(it - sub.cumulative.begin()), 1,
                                                    sub.points.size() - 1);
      const double segment = sub.cumulative[j] - sub.cumulative[j - 1];
      // A zero-length segment between repeated points gives f = 0 instead of dividing by zero.
      const double f = segment > 0 ? (d - sub.cumulative[j - 1]) / segment : 0.0;
      return std::pair{j, sub.points[j - 1] + (sub.points[j] - sub.points[j - 1]) * f};
    };
    const auto [firstIndex, first] = pointAt(a);
    const auto [lastIndex, last] = pointAt(b);
    out.moveTo(first);
    for (std::size_t j = firstIndex; j < lastIndex; ++j) out.lineTo(sub.points[j]);
    out.lineTo(last);
  }
  return out;
}

}  // namespace dictello::Kit
