#pragma once
// What the application delegate needs of the floating overlay's controller: fade the
// overlay in, fade it out, tell the user something for a moment. The overlay panel (a window of the
// user interface) implements it; the delegate makes one at launch through the factory it is given.
// Thread safety: main thread only.

#include <functional>
#include <memory>
#include <string>

namespace dictello {

class AppState;

class OverlayControlling {
 public:
  virtual ~OverlayControlling() = default;
  // Starts a fade-in from fully transparent.
  virtual void show() = 0;
  virtual void hide() = 0;
  // Shows a title over a line of detail on the overlay for about two seconds (bringing
  // the overlay up for that long when it is not), in place of the status; a status
  // change ends it sooner.
  virtual void showNotice(const std::string& title, const std::string& detail) = 0;
};

// Builds the overlay's controller for the shared state, its panel hidden. The state is
// not owned and outlives the controller.
using OverlayFactory = std::function<std::unique_ptr<OverlayControlling>(AppState&)>;

}  // namespace dictello
