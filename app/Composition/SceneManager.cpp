/*
 * Keeps one Scene per identifier: its factory and a QPointer to its open window. The QPointer
 * becomes null when the window deletes itself on close, which is how openWindow knows to make a
 * new one.
 */
#include "app/Composition/SceneManager.hpp"

#include "app/Extensions/Logger.hpp"
#include "platform/desktop/Application.hpp"
#include "platform/desktop/qt/QtOwnWindows.hpp"

#include <cmath>

namespace dictello {

SceneManager::SceneManager(platform::Application& application) : application_(application) {}

SceneManager::~SceneManager() {
  // Windows still open are deleted here; a QPointer whose window is gone yields null, and deleting
  // null does nothing.
  for (auto& [identifier, scene] : scenes_) delete scene.window.data();
}

void SceneManager::registerWindow(std::string identifier, WindowFactory factory) {
  scenes_[std::move(identifier)].factory = std::move(factory);
}

QWidget* SceneManager::openWindow(std::string_view identifier) {
  auto found = scenes_.find(identifier);
  if (found == scenes_.end() || !found->second.factory) {
    Logger::log("[Dictello] No window is known as %@", std::string(identifier));
    return nullptr;
  }
  Scene& scene = found->second;
  if (!scene.window) {
    std::unique_ptr<QWidget> made = scene.factory();
    // A factory that returns nothing makes openWindow return nothing, without a log line.
    if (!made) return nullptr;
    if (made->objectName().isEmpty())
      made->setObjectName(QString::fromUtf8(identifier.data(), identifier.size()));
    made->setAttribute(Qt::WA_DeleteOnClose, true);
    platform::QtOwnWindows::mark(*made);
    made->setAttribute(Qt::WA_ShowWithoutActivating, false);
    scene.window = made.release();
    placeInMiddle(*scene.window);
  }
  QWidget* window = scene.window;
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

void SceneManager::dismissWindow(std::string_view identifier) {
  if (QWidget* open = window(identifier)) open->close();
}

QWidget* SceneManager::window(std::string_view identifier) const {
  auto found = scenes_.find(identifier);
  return found == scenes_.end() ? nullptr : found->second.window.data();
}

void SceneManager::placeInMiddle(QWidget& window) const {
  auto frame = application_.mainScreenVisibleFrame();
  // Without a visible frame for the main screen, the window is left where it is.
  if (!frame) return;
  window.adjustSize();
  QSize size = window.size();
  // Whole pixels, rounded down, so an odd leftover sits on the right and at the bottom.
  int x = static_cast<int>(std::floor(frame->x + (frame->width - size.width()) / 2.0));
  int y = static_cast<int>(std::floor(frame->y + (frame->height - size.height()) / 2.0));
  window.move(x, y);
}

}  // namespace dictello
