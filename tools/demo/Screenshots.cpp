#include "tools/demo/Screenshots.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <stdexcept>

namespace dictellodemo {

Screenshots::Screenshots(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
}

void Screenshots::save(const QString& name, std::initializer_list<const QWidget*> windows,
                       std::initializer_list<QRect> extra, int margin) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr)
    throw std::runtime_error("no screen to take " + name.toStdString() + " from");
  QRect area;
  for (const QWidget* window : windows) {
    if (window != nullptr && window->isVisible()) area |= window->frameGeometry();
  }
  for (const QRect& rect : extra) area |= rect;
  area = area.adjusted(-margin, -margin, margin, margin) & screen->geometry();
  if (area.isEmpty()) throw std::runtime_error("nothing on screen for " + name.toStdString());

  // The root window's pixels, so what is shown is what the display shows.
  const QImage image = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                           .toImage()
                           .convertToFormat(QImage::Format_RGB888);
  const auto path = folder_ / (name.toStdString() + ".png");
  // Quality 0 asks for the strongest compression.
  if (!image.save(QString::fromStdString(path.string()), "PNG", 0)) {
    throw std::runtime_error("cannot write " + path.string());
  }
  saved_.push_back(path);
}

}  // namespace dictellodemo
