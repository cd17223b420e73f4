#pragma once
// The desktop's application, except that ending it is only recorded and a new instance is
// never started: a desktop test that runs the whole application in its own process ends
// the application itself, in main's order, once it was asked to.
// The real application is not owned and must outlive this. Thread safety: main thread only.

#include "platform/desktop/Application.hpp"
#include "platform/desktop/DesktopServices.hpp"

namespace testsupport {

class WatchedApplication final : public platform::Application {
 public:
  explicit WatchedApplication(platform::Application& real) : real_(real) {}
  void setActivationPolicy(platform::ActivationPolicy policy) override {
    real_.setActivationPolicy(policy);
  }
  platform::ActivationPolicy activationPolicy() const override { return real_.activationPolicy(); }
  void activateIgnoringOtherApps() override { real_.activateIgnoringOtherApps(); }
  std::vector<std::shared_ptr<platform::Window>> windows() override { return real_.windows(); }
  platform::CancelToken onWindowWillClose(std::function<void(platform::Window&)> h) override {
    return real_.onWindowWillClose(std::move(h));
  }
  std::optional<platform::Rect> mainScreenVisibleFrame() const override {
    return real_.mainScreenVisibleFrame();
  }
  void openNewInstance(const std::map<std::string, std::string>&) override {}
  bool openURL(std::string_view url) override { return real_.openURL(url); }
  void terminate() override { terminated = true; }

  bool terminated = false;

 private:
  platform::Application& real_;
};

// The same services, with `application` (not owned; must outlive them) in place of theirs.
inline platform::DesktopServices withApplication(const platform::DesktopServices& s,
                                                 platform::Application& application) {
  return platform::DesktopServices{s.clock,        s.mainQueue,        s.taskPool,
                                   s.userDefaults, s.systemLog,        s.notificationCenter,
                                   s.modifierTap,  s.keyEventPoster,   s.pasteboard,
                                   s.audioInput,   s.microphoneAccess, s.accessibilityAccess,
                                   application,    s.updater,          s.keyboardFocus};
}

}  // namespace testsupport
