#pragma once
// Brings up the onboarding window from the tray: whenever "openOnboarding" is posted it
// opens the window and activates the application; and once the tray icon is shown, on a
// launch with onboarding not complete, it makes the application a regular one, opens the
// window and activates the application 0.5 s later. Whether onboarding is complete is
// read once, when the trigger is made. Opening an open window only brings it to the
// front, so the two requests of a first launch give one window.
// The desktop's services are not owned and must outlive the trigger, which calls off its
// observer and its pending step when it goes. Thread safety: main thread only.

#include "platform/desktop/Cancellable.hpp"
#include "platform/desktop/DesktopServices.hpp"

#include <functional>

namespace dictello {

class OnboardingTrigger {
 public:
  static constexpr double firstLaunchDelay = 0.5;

  // openOnboarding opens the window "onboarding" (or brings it to the front).
  OnboardingTrigger(platform::DesktopServices desktop, std::function<void()> openOnboarding,
                    bool isOnboardingComplete);
  ~OnboardingTrigger();
  OnboardingTrigger(const OnboardingTrigger&) = delete;
  OnboardingTrigger& operator=(const OnboardingTrigger&) = delete;

  // The tray icon has been shown; call once.
  void labelShown();

 private:
  void openAndActivate();

  platform::DesktopServices desktop_;
  std::function<void()> openOnboarding_;
  bool isOnboardingComplete_;
  platform::CancelToken observer_;
  platform::CancelToken firstLaunch_;
};

}  // namespace dictello
