#pragma once
// What the onboarding's Accessibility step keeps for the whole process rather than in its
// widget: the trust poll (at most one, every 1.5 s, until the process is trusted) and the
// relaunch that follows it. When a tick finds the process trusted the model stores the
// warm-up step under "onboardingResumeStep" at once and has the relauncher start a new
// instance 1.5 s later; the step on screen, if any, hears of both through its
// subscription. The poll goes on when the step or its window goes away, so a window
// closed while waiting still relaunches into the warm-up step. When the new instance
// cannot be started, the model removes the resume key again and tells the step, which
// then offers to go on in this instance.
// The desktop's services and the relauncher are not owned and must outlive this.
// Thread safety: main thread only.

#include "platform/desktop/AccessibilityAccess.hpp"
#include "platform/desktop/Cancellable.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {
class MainQueue;
class UserDefaults;
}  // namespace platform

namespace dictello {

class Relauncher;

class AccessibilityStepModel {
 public:
  static constexpr std::string_view resumeStepKey = "onboardingResumeStep";
  static constexpr std::int64_t warmupStepIndex = 3;
  static constexpr double kPollIntervalSeconds = 1.5;
  static constexpr double kSpawnDelaySeconds = 1.5;

  enum class Event {
    restarting,      // trust was seen; the relaunch is under way
    relaunchFailed,  // the new instance did not start; this one goes on
  };

  AccessibilityStepModel(platform::AccessibilityAccess& accessibility,
                         platform::MainQueue& mainQueue, platform::UserDefaults& defaults,
                         Relauncher& relauncher);
  ~AccessibilityStepModel();
  AccessibilityStepModel(const AccessibilityStepModel&) = delete;
  AccessibilityStepModel& operator=(const AccessibilityStepModel&) = delete;

  // The trust test without a prompt.
  bool isProcessTrusted();
  // Why the process is not trusted, when the desktop can say; nothing when trusted.
  std::optional<platform::UntrustedReason> untrustedReason();
  // Starts the poll unless one runs already.
  void startPolling();
  bool isPolling() const { return static_cast<bool>(poll_); }
  // From the tick that saw trust until a failed start of the new instance.
  bool isRestarting() const { return restarting_; }

  // Calls listener with every event until the token is cancelled.
  platform::CancelToken subscribe(std::function<void(Event)> listener);

 private:
  struct Listeners;

  void tick();
  void relaunchFailed();
  void notify(Event event);

  platform::AccessibilityAccess& accessibility_;
  platform::MainQueue& mainQueue_;
  platform::UserDefaults& defaults_;
  Relauncher& relauncher_;
  platform::CancelToken poll_;
  bool restarting_ = false;
  std::shared_ptr<Listeners> listeners_;
};

}  // namespace dictello
