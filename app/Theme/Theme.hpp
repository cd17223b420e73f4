#pragma once
// The application's shared look: a dark, monochrome palette of three greys, the fonts,
// the fixed sizes of the menu-bar window and of the overlay, and the one spring that
// state changes animate with. Values only; views derive variants (a fill at some
// opacity) where they use them. Fonts are in pixel sizes, one point of the design being
// one logical pixel; the family is Inter, with DejaVu Sans for what Inter lacks.
// Thread safety: the values may be read from any thread; applyApplicationLook belongs to
// the main thread.

#include <QColor>
#include <QFont>

class QApplication;

namespace dictello::Theme {

// A grey in sRGB: white level 0 (black) to 1 (white), at an opacity.
QColor grey(double whiteLevel, double opacity = 1.0);
// White at an opacity; opacities outside [0, 1] are clamped.
QColor white(double opacity);
// Black at an opacity, for the text of white buttons.
QColor black(double opacity = 1.0);

QColor background();     // white level 0.04
QColor surface();        // white level 0.086
QColor surfaceBorder();  // white level 0.133

// The system font at a pixel size and weight.
QFont systemFont(int pixelSize, QFont::Weight weight = QFont::Normal);
QFont bodyFont();           // 12, regular
QFont captionFont();        // 10, medium
QFont overlayStatusFont();  // 10, medium

inline constexpr double menuBarWidth = 260;
inline constexpr double overlayWidth = 180;
inline constexpr double overlayHeight = 60;

// A damped spring: how long one undamped oscillation takes (seconds), the fraction of
// critical damping, and the blend duration (seconds) over which a retarget is mixed in.
struct Spring {
  double response = 0.4;
  double dampingFraction = 0.85;
  double blendDuration = 0.0;
  friend bool operator==(const Spring&, const Spring&) = default;
};
inline constexpr Spring spring{0.4, 0.85, 0.0};

// Pins the look whatever the desktop's theme says: the Fusion style, a dark palette
// built from the greys above (also for the widget classes a platform theme gives
// palettes of their own) and the application font. Call once, after the
// QApplication exists.
void applyApplicationLook(QApplication& application);

}  // namespace dictello::Theme
