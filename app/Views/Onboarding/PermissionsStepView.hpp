#pragma once
// The onboarding's Accessibility step: a status dot, a title and a message over one
// control. Shown while the process is untrusted it offers "Grant Access", which asks the
// desktop for trust (with its prompt) and starts the process-wide poll; once the poll
// sees trust it shows "Restarting..." while the application relaunches into the warm-up
// step. Trusted when it comes on screen, it says so and offers "Continue" (onAlreadyGranted);
// it does the same when the relaunch could not start a new instance.
// When the desktop says why the process cannot be trusted (a Wayland session, no X
// display, an X server without the extensions), a line or two under "Grant Access" say
// what the user can do about it; the poll goes on all the same.
// Each new step starts with its flags false, except that it shows the restart while one
// is under way. The model, the permission service and the clock and main queue are not
// owned and must outlive the view.
// Thread safety: GUI thread only.

#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/FrameTicker.hpp"
#include "app/Views/Onboarding/AccessibilityStepModel.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace dictello {

class PermissionService;
class StepText;

namespace Kit {
class ContentFade;
class PlainButton;
class Spinner;
}  // namespace Kit

class PermissionsStepView : public QWidget {
 public:
  enum class DisplayState { notGranted, polling, granted, restarting };

  PermissionsStepView(PermissionService& permissionService, AccessibilityStepModel& model,
                      const platform::Clock& clock, platform::MainQueue& mainQueue,
                      std::function<void()> onAlreadyGranted, QWidget* parent = nullptr);
  ~PermissionsStepView() override;

  DisplayState displayState() const;
  bool accessibilityGranted() const { return accessibilityGranted_; }
  bool isPolling() const { return isPolling_; }
  bool isRestarting() const { return isRestarting_; }
  // The status dot's opacity now (it springs between 0.15 and 0.8).
  double dotOpacity() const { return dotOpacity_.value(); }
  // The opacity of the texts and of the control now: from 0 to 1 on the spring after a
  // change of granted or restarting (while the picture of what they showed fades out),
  // 1 otherwise.
  double textOpacity() const;
  double controlOpacity() const;

  // The "Grant Access" action.
  void grantPermissions();

  // What the step says under its control for an untrusted desktop's reason.
  static QString advice(const platform::UntrustedReason& reason);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  class Dot;

  void modelEvent(AccessibilityStepModel::Event event);
  void refresh();
  void readUntrustedReason();

  PermissionService& permissionService_;
  AccessibilityStepModel& model_;
  std::function<void()> onAlreadyGranted_;
  bool accessibilityGranted_ = false;
  bool isPolling_ = false;
  bool isRestarting_ = false;
  std::optional<platform::UntrustedReason> untrustedReason_;
  platform::CancelToken subscription_;
  Kit::AnimatedValue dotOpacity_;
  Kit::FrameTicker ticker_;

  Dot* dot_;
  QWidget* textBlock_;
  QWidget* controlBox_;
  StepText* title_;
  StepText* message_;
  StepText* note_;
  Kit::Spinner* restartSpinner_;
  Kit::PlainButton* continueButton_;
  Kit::PlainButton* grantButton_;
  Kit::Spinner* waitingSpinner_;
  StepText* advice_;
  std::unique_ptr<Kit::ContentFade> textFade_;
  std::unique_ptr<Kit::ContentFade> controlFade_;
  // Granted and restarting as last shown, so only their changes animate.
  std::pair<bool, bool> lastShown_{false, false};
};

}  // namespace dictello
