/*
 * Derives the dark greys of the application and its Inter font from one clamped grey helper, and
 * installs them as the Fusion style, palette and font of the whole application and of each listed
 * widget class.
 */
#include "app/Theme/Theme.hpp"

#include <QApplication>
#include <QPalette>
#include <QStringList>
#include <QStyleFactory>

#include <algorithm>
#include <cmath>

namespace dictello::Theme {

namespace {

double unit(double value) {
  // NaN and both infinities give 0; finite values are clamped, so 1.5 becomes 1 and -0.2 becomes
  // 0.
  if (!std::isfinite(value)) return 0.0;
  return std::clamp(value, 0.0, 1.0);
}

}  // namespace

QColor grey(double whiteLevel, double opacity) {
  const double w = unit(whiteLevel);
  // Red, green and blue are equal, so every colour from this helper is a neutral grey at the given
  // opacity.
  return QColor::fromRgbF(float(w), float(w), float(w), float(unit(opacity)));
}

QColor white(double opacity) {
  return grey(1.0, opacity);
}
QColor black(double opacity) {
  return grey(0.0, opacity);
}

QColor background() {
  return grey(0.04);
}
QColor surface() {
  return grey(0.086);
}
QColor surfaceBorder() {
  return grey(0.133);
}

QFont systemFont(int pixelSize, QFont::Weight weight) {
  QFont font;
  // Inter is preferred, with DejaVu Sans as the fallback when Inter is not installed.
  font.setFamilies(QStringList{QStringLiteral("Inter"), QStringLiteral("DejaVu Sans")});
  // Keeps the pixel size at 1 or more, so a zero or negative request still gives a usable font.
  font.setPixelSize(std::max(1, pixelSize));
  font.setWeight(weight);
  font.setKerning(true);
  return font;
}

QFont bodyFont() {
  return systemFont(12, QFont::Normal);
}
QFont captionFont() {
  return systemFont(10, QFont::Medium);
}
QFont overlayStatusFont() {
  return systemFont(10, QFont::Medium);
}

void applyApplicationLook(QApplication& application) {
  // When the Fusion style cannot be created, the current style stays, but the palette and font
  // below are still applied.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
    application.setStyle(fusion);
  QPalette palette;
  const QColor text = white(0.9);
  palette.setColor(QPalette::Window, background());
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, surface());
  palette.setColor(QPalette::AlternateBase, background());
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, surface());
  palette.setColor(QPalette::ButtonText, text);
  palette.setColor(QPalette::ToolTipBase, surface());
  palette.setColor(QPalette::ToolTipText, text);
  palette.setColor(QPalette::PlaceholderText, white(0.3));
  palette.setColor(QPalette::Highlight, white(0.25));
  palette.setColor(QPalette::HighlightedText, white(1.0));
  palette.setColor(QPalette::Light, surfaceBorder());
  palette.setColor(QPalette::Midlight, surfaceBorder());
  palette.setColor(QPalette::Mid, surfaceBorder());
  palette.setColor(QPalette::Dark, background());
  palette.setColor(QPalette::Shadow, black());
  palette.setColor(QPalette::Link, white(0.7));
  // Disabled text of every kind uses the same dim white as placeholders.
  palette.setColor(QPalette::Disabled, QPalette::Text, white(0.3));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, white(0.3));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, white(0.3));
  application.setPalette(palette);
  // A desktop's platform theme can give widget classes palettes of their own (a light
  // drop-down and list, a light menu), which Qt prefers to the application's: every
  // such class takes the dark palette too.
  for (const char* className :
       {"QAbstractButton", "QToolButton", "QCheckBox", "QRadioButton", "QComboBox",
        "QAbstractItemView", "QHeaderView", "QTabBar", "QLabel", "QGroupBox", "QMenu", "QMenuBar",
        "QTextEdit", "QTextControl", "QLineEdit", "QAbstractSpinBox", "QMessageBoxLabel"}) {
    // Set after the application palette, and for each class in turn, so the dark palette replaces
    // any palette the platform theme gave those classes.
    QApplication::setPalette(palette, className);
  }
  // The 12-pixel body font becomes the default for every widget that sets no font of its own.
  application.setFont(bodyFont());
}

}  // namespace dictello::Theme
