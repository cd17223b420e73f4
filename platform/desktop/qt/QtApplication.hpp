#pragma once
// The application object on Qt Widgets: its windows are the top-level widgets that are
// windows (not menus, tooltips or the desktop), in creation order; the activation policy
// is kept for the application to act on (Linux has no Dock; the tray is always there);
// a relaunch starts our own executable again with the same arguments (and the variables
// given added to the environment) as a detached process; terminate quits the event loop once the
// current work is done. Needs a QApplication. Thread safety: main thread only.

#include "platform/desktop/Application.hpp"

#include <memory>

namespace platform {

class QtApplication final : public Application {
 public:
  QtApplication();
  ~QtApplication() override;
  QtApplication(const QtApplication&) = delete;
  QtApplication& operator=(const QtApplication&) = delete;

  void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
  ActivationPolicy activationPolicy() const override { return policy_; }
  void activateIgnoringOtherApps() override;
  std::vector<std::shared_ptr<Window>> windows() override;
  CancelToken onWindowWillClose(std::function<void(Window&)> handler) override;
  std::optional<Rect> mainScreenVisibleFrame() const override;
  void openNewInstance(const std::map<std::string, std::string>& environment) override;
  bool openURL(std::string_view url) override;
  void terminate() override;

 private:
  struct CloseWatch;
  ActivationPolicy policy_ = ActivationPolicy::regular;
  std::unique_ptr<CloseWatch> closeWatch_;
};

}  // namespace platform
