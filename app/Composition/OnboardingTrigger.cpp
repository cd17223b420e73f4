/*
 * Opens the onboarding window on two triggers: the posted openOnboarding notification, and once, a
 * delayed step that labelShown schedules. Both run openAndActivate. The destructor cancels the
 * observer and any pending step, since both capture this.
 */
#include "app/Composition/OnboardingTrigger.hpp"

#include "app/Models/SharedNames.hpp"

namespace dictello {

OnboardingTrigger::OnboardingTrigger(platform::DesktopServices desktop,
                                     std::function<void()> openOnboarding,
                                     bool isOnboardingComplete)
    : desktop_(desktop),
      openOnboarding_(std::move(openOnboarding)),
      isOnboardingComplete_(isOnboardingComplete) {
  // Every poster (the delegate) posts on the main thread.
  observer_ = desktop_.notificationCenter.addObserver(Notifications::openOnboarding,
                                                      [this] { openAndActivate(); });
}

OnboardingTrigger::~OnboardingTrigger() {
  observer_->cancel();
  if (firstLaunch_) firstLaunch_->cancel();
}

void OnboardingTrigger::labelShown() {
  // Nothing is scheduled when onboarding was complete at construction or when a step already
  // exists, so a second call adds no second opening.
  if (isOnboardingComplete_ || firstLaunch_) return;
  firstLaunch_ = desktop_.mainQueue.asyncAfter(firstLaunchDelay, [this] {
    desktop_.application.setActivationPolicy(platform::ActivationPolicy::regular);
    openAndActivate();
  });
}

void OnboardingTrigger::openAndActivate() {
  openOnboarding_();
  desktop_.application.activateIgnoringOtherApps();
}

}  // namespace dictello
