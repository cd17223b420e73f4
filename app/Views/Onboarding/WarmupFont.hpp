#pragma once
// The warm-up step's type: the system font at a pixel size and weight, with letter
// spacing in points.
// Thread safety: main thread only.

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Painting.hpp"

#include <QFont>

namespace dictello {

inline QFont warmupFont(int pixelSize, QFont::Weight weight, double tracking = 0) {
  return Kit::trackedFont(Theme::systemFont(pixelSize, weight), tracking);
}

}  // namespace dictello
