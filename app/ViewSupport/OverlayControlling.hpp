#pragma once
// What the application delegate needs of the floating overlay's controller: fade the
// overlay in, fade it out. The overlay panel (a window of the user interface) implements
// it; the delegate makes one at launch through the factory it is given.
// Thread safety: main thread only.

#include <functional>
#include <memory>

namespace dictello {

class AppState;

class OverlayControlling {
 public:
  virtual ~OverlayControlling() = default;
  // Starts a fade-in from fully transparent.
  virtual void show() = 0;
  virtual void hide() = 0;
};

// Builds the overlay's controller for the shared state, its panel hidden. The state is
// not owned and outlives the controller.
using OverlayFactory = std::function<std::unique_ptr<OverlayControlling>(AppState&)>;

}  // namespace dictello
