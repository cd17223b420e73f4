#pragma once
// The application object for tests: a list of FakeWindows the test adds and removes, and
// a record of what the application was asked to do (policies, activations, relaunches,
// terminations, opened addresses).
// Thread safety: test thread only.

#include "platform/desktop/Application.hpp"
#include "platform/desktop/fake/FakeWindow.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace platform {

class FakeApplication final : public Application {
 public:
  FakeApplication();

  void setActivationPolicy(ActivationPolicy policy) override;
  ActivationPolicy activationPolicy() const override { return policy_; }
  void activateIgnoringOtherApps() override { ++activations_; }
  std::vector<std::shared_ptr<Window>> windows() override;
  CancelToken onWindowWillClose(std::function<void(Window&)> handler) override;
  std::optional<Rect> mainScreenVisibleFrame() const override { return screen_; }
  // Counts the request; throws platform::Error, as the real one does when the process
  // cannot be started, while setNewInstanceFails(true) holds.
  void openNewInstance(const std::map<std::string, std::string>& environment) override;
  bool openURL(std::string_view url) override;
  void terminate() override { ++terminations_; }

  // Adds a window at the end of the list.
  std::shared_ptr<FakeWindow> addWindow(std::string identifier, std::string title,
                                        std::string className = "FakeWindow", bool visible = true);
  void removeWindow(const std::shared_ptr<FakeWindow>& window);
  void setMainScreenVisibleFrame(std::optional<Rect> frame) { screen_ = frame; }
  void setNewInstanceFails(bool fails) { newInstanceFails_ = fails; }

  // Every policy set, in order (repeats included).
  const std::vector<ActivationPolicy>& policyHistory() const { return policies_; }
  std::size_t activationCount() const { return activations_; }
  // Requests for a new instance, failed ones included.
  std::size_t newInstanceCount() const { return newInstances_; }
  // What the last request added to the new instance's environment.
  const std::map<std::string, std::string>& newInstanceEnvironment() const {
    return newInstanceEnvironment_;
  }
  std::size_t terminateCount() const { return terminations_; }
  const std::vector<std::string>& openedURLs() const { return urls_; }

 private:
  struct Handlers;
  std::shared_ptr<Handlers> handlers_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  ActivationPolicy policy_ = ActivationPolicy::regular;
  std::vector<ActivationPolicy> policies_;
  std::optional<Rect> screen_ = Rect{0, 0, 1280, 800};
  std::size_t activations_ = 0;
  std::size_t newInstances_ = 0;
  std::map<std::string, std::string> newInstanceEnvironment_;
  bool newInstanceFails_ = false;
  std::size_t terminations_ = 0;
  std::vector<std::string> urls_;
};

}  // namespace platform
