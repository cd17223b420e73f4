#pragma once
// What a test of a view needs of Qt off screen: a render of a widget into a ratio-2 image, saved as
// a PNG beside the test's results (the working folder) for a person to look at.

#include <QImage>
#include <QString>
#include <QWidget>

#include <string>

namespace dictello::testing {

// The widget painted into a transparent image of twice its size, at device pixel ratio 2.
inline QImage renderAtRatio2(QWidget& widget, QColor backdrop = Qt::transparent) {
  QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(backdrop);
  // Only what the widget paints itself: a top-level widget would get the style's window
  // colour under it.
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// The render on a transparent ground; the PNG shows it over `backdrop` (a view that
// draws only white lines is easier to see on the dark ground it is made for).
inline QImage renderAndSave(QWidget& widget, const std::string& pngName,
                            QColor backdrop = Qt::transparent) {
  renderAtRatio2(widget, backdrop).save(QString::fromStdString(pngName), "PNG");
  return renderAtRatio2(widget);
}

// A pixel of a ratio-2 image, addressed in points.
inline QColor pixelAtPoint(const QImage& image, double x, double y) {
  return image.pixelColor(static_cast<int>(x * 2), static_cast<int>(y * 2));
}

}  // namespace dictello::testing
