#pragma once
// What the onboarding window and its steps need of the application that shows them: the
// shared state, the delegate's finishing of its services, and the completion of
// onboarding. DictelloApp is the host; a step made without one (a null host, as in a view
// test) skips these calls.
// Thread safety: main thread only.

namespace dictello {

class AccessibilityStepModel;
class AppState;

class OnboardingHost {
 public:
  virtual ~OnboardingHost() = default;

  // Ends onboarding, in this order: records it as complete in the user defaults, turns the
  // try-it mode off, has the delegate finish setting up its services, makes the
  // application an accessory again and closes the onboarding window.
  virtual void completeOnboarding() = 0;
  // Prepares the audio input when the microphone may be used (the delegate's own step).
  virtual void finishOnboardingSetup() = 0;
  virtual AppState& appState() = 0;
  // The Accessibility step's poll and relaunch, kept for the whole process so that they
  // go on when the onboarding window closes; nothing when the host keeps none (the window
  // then keeps its own for as long as it is open).
  virtual AccessibilityStepModel* accessibilityStep() { return nullptr; }
};

}  // namespace dictello
