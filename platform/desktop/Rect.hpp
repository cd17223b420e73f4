#pragma once
// A rectangle on the screen in device-independent pixels: origin at the top left of the
// virtual desktop, y growing downward. A regular value type.

namespace platform {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace platform
