#pragma once
// The content of the first-run window: a fixed 480 × 480 dark panel that leads through
// four steps in a fixed order (welcome, privacy, Accessibility, warm-up) above a row of
// step marks and, on the first two steps, a "Continue" button. Each step slides in from
// the trailing edge. When it comes on screen it resumes at the step stored under
// "onboardingResumeStep" (1 to 3; the key is then removed, and so is a larger value,
// which starts at the welcome step; 0 or less is left alone). The warm-up step's
// "Get Started" completes onboarding through the host.
// The service, the desktop's services and the host are not owned and must outlive the
// view; the host may be null (then nothing is completed, and the Accessibility step's
// poll lives only as long as the view).
// Thread safety: GUI thread only.

#include "platform/desktop/DesktopServices.hpp"

#include <QWidget>

#include <memory>

namespace dictello {

class AccessibilityStepModel;
class OnboardingHost;
class PermissionService;
class Relauncher;
class TranscriptionServiceProtocol;

namespace Kit {
class PlainButton;
class SlideTransition;
}  // namespace Kit

class OnboardingView : public QWidget {
 public:
  static constexpr int totalSteps = 4;
  static constexpr int kSize = 480;

  OnboardingView(TranscriptionServiceProtocol& transcriptionService,
                 platform::DesktopServices desktop, OnboardingHost* host,
                 QWidget* parent = nullptr);
  ~OnboardingView() override;

  int currentStep() const { return currentStep_; }
  // The step view on screen (object names "welcomeStep", "privacyStep",
  // "permissionsStep", "warmup"), or nothing before the view first shows.
  QWidget* stepView() const;
  bool isTransitioning() const;
  // The mark of a step: its width (16 for the current step, 4 for the others) and
  // opacity, as they stand now (both spring when the step changes).
  double markWidth(int step) const;
  double markOpacity(int step) const;

  // "Continue": the next step.
  void advance();
  // Onboarding is done: the host records it and closes the window.
  void completeOnboarding();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  class StepMarks;

  void setCurrentStep(int step, bool animated);
  QWidget* makeStep(int step);
  QWidget* makeWelcomeStep();
  QWidget* makePrivacyStep();

  TranscriptionServiceProtocol& transcriptionService_;
  platform::DesktopServices desktop_;
  OnboardingHost* host_;
  std::unique_ptr<PermissionService> permissionService_;
  // Only when the host keeps no Accessibility step model for the process.
  std::unique_ptr<Relauncher> ownRelauncher_;
  std::unique_ptr<AccessibilityStepModel> ownModel_;
  AccessibilityStepModel* model_;
  int currentStep_ = 0;

  Kit::SlideTransition* stepArea_;
  StepMarks* marks_;
  Kit::PlainButton* continueButton_;
  QWidget* placeholder_;
};

}  // namespace dictello
