#pragma once
// Opens and closes the application's windows by identifier ("onboarding", "settings"):
// one instance per identifier, made by the factory registered for it when it is first
// opened, placed in the middle of the main screen's visible area and brought to the
// front; opening it again while it is open only brings it to the front. A window deletes
// itself when it closes, so the next opening makes a new one. Windows still open when the
// manager goes are deleted with it.
// The application object is not owned and must outlive the manager.
// Thread safety: main thread only.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/ViewSupport/WindowOpener.hpp"

namespace platform {
class Application;
}

namespace dictello {

class SceneManager final : public WindowOpener {
 public:
  // Makes the top-level window of one identifier; its object name becomes the identifier
  // when the factory leaves it empty.
  using WindowFactory = std::function<std::unique_ptr<QWidget>()>;

  static constexpr std::string_view settingsIdentifier = "settings";

  explicit SceneManager(platform::Application& application);
  ~SceneManager();
  SceneManager(const SceneManager&) = delete;
  SceneManager& operator=(const SceneManager&) = delete;

  // Replaces the factory of identifier; an open window of it stays as it is.
  void registerWindow(std::string identifier, WindowFactory factory);

  // Shows the window of identifier, making it first when none is open, and gives it the
  // focus. Returns the window; nothing (and a log line) for an identifier with no factory.
  QWidget* openWindow(std::string_view identifier) override;
  // Closes the open window of identifier; nothing happens when none is open.
  void dismissWindow(std::string_view identifier);
  // Opens the settings window.
  QWidget* openSettings() { return openWindow(settingsIdentifier); }

  // The open window of identifier, or nothing.
  QWidget* window(std::string_view identifier) const;

 private:
  struct Scene {
    WindowFactory factory;
    QPointer<QWidget> window;
  };

  void placeInMiddle(QWidget& window) const;

  platform::Application& application_;
  std::map<std::string, Scene, std::less<>> scenes_;
};

}  // namespace dictello
