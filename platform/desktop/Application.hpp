#pragma once
// The running application as the desktop sees it: whether it is a regular application
// (shown in task bars and switchers) or an accessory (tray only), activation, its
// top-level windows, the main screen, relaunching itself and quitting.
// Thread safety: main thread only; window-close handlers run on the main thread.

#include "platform/desktop/Cancellable.hpp"
#include "platform/desktop/Rect.hpp"
#include "platform/desktop/Window.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class ActivationPolicy { regular, accessory };

class Application {
 public:
  virtual ~Application() = default;
  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
  virtual ActivationPolicy activationPolicy() const = 0;
  // Brings the application to the front, even when another application is active.
  virtual void activateIgnoringOtherApps() = 0;
  // The application's top-level windows, in the desktop's list order.
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // Calls handler (with the window) whenever one of the application's windows is about
  // to close, until the token is cancelled.
  virtual CancelToken onWindowWillClose(std::function<void(Window&)> handler) = 0;
  // The visible area of the main screen (without panels and docks); nothing when the
  // application has no screen.
  virtual std::optional<Rect> mainScreenVisibleFrame() const = 0;
  // Starts a new instance of the application as a separate process, with `environment`
  // added to (or replacing variables of) this process's environment; does not wait for it.
  // Throws platform::Error when the new process cannot be started.
  virtual void openNewInstance(const std::map<std::string, std::string>& environment) = 0;
  // Opens an address with the desktop's default handler; false when nothing handles it.
  virtual bool openURL(std::string_view url) = 0;
  // Ends the application once the main thread's current work is done.
  virtual void terminate() = 0;
};

}  // namespace platform
