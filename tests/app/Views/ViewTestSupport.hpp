#pragma once
// Shared pieces of the view tests: the test program's QApplication (off screen unless
// the environment names a platform) with the application's look applied;
// rendering a widget into an image of two pixels per point; reading pixels by point;
// and saving each render beside the test program for a person to look at.
// Header only; include it only from tests that link the application.

#include "app/Theme/Theme.hpp"
#include "tests/support/WidgetApplication.hpp"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QWidget>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace viewtest {

inline QApplication& application() {
  static QApplication& app = []() -> QApplication& {
    // Off screen unless the environment names a platform.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication& made = testsupport::widgetApplication();
    dictello::Theme::applyApplicationLook(made);
    return made;
  }();
  return app;
}

// The widget as it paints itself, at `ratio` pixels per point, over transparency.
inline QImage render(QWidget& widget, double ratio = 2.0) {
  QImage image(int(std::ceil(widget.width() * ratio)), int(std::ceil(widget.height() * ratio)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// The pixel under the point (x, y) in points, unpremultiplied.
inline QColor pixelAt(const QImage& image, double x, double y) {
  const double ratio = image.devicePixelRatio();
  return image.pixelColor(int(std::floor(x * ratio)), int(std::floor(y * ratio)));
}

// The folder that renders are saved in: renders/ beside the test program, in its build
// folder, wherever the program was started from.
inline QString rendersFolder() {
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() + QStringLiteral("/renders");
}

// Writes <renders folder>/<name>.png and returns the path; the first save of the program
// says where renders go.
inline std::string savePng(const QImage& image, const std::string& name) {
  const QString folder = rendersFolder();
  QDir().mkpath(folder);
  static const bool told = [&] {
    std::printf("Renders are saved in %s\n", folder.toLocal8Bit().constData());
    return true;
  }();
  (void)told;
  const QString path = folder + QStringLiteral("/%1.png").arg(QString::fromStdString(name));
  image.save(path);
  return path.toStdString();
}

}  // namespace viewtest
