#pragma once
// The onboarding views on the fake desktop: a log sandbox, the process-wide relauncher
// and Accessibility step model, a host that records completion, and a scripted
// transcription service.

// The fake desktop first: its modifier tap has a member that Qt's `emit` macro would eat.
#include "platform/desktop/fake/FakeDesktop.hpp"

#include "app/App/OnboardingHost.hpp"
#include "app/App/Relauncher.hpp"
#include "app/Models/AppState.hpp"
#include "app/Views/Onboarding/AccessibilityStepModel.hpp"
#include "tests/app/LogSandbox.hpp"
#include "tests/support/ScriptedTranscriptionService.hpp"
#include "tests/support/WidgetApplication.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QWidget>

namespace dictello::testing {

struct OnboardingRig : OnboardingHost {
  OnboardingRig() { testsupport::widgetApplication(); }
  ~OnboardingRig() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  void completeOnboarding() override { ++completions; }
  void finishOnboardingSetup() override {}
  AppState& appState() override { return state; }
  AccessibilityStepModel* accessibilityStep() override { return &model; }

  // Presses a button found by object name under root; false when it is not shown.
  static bool press(QWidget& root, const char* name) {
    auto* button = root.findChild<QAbstractButton*>(name);
    if (!button || !button->isVisible()) return false;
    button->click();
    return true;
  }

  LogSandbox log;
  platform::FakeDesktop desktop;
  Relauncher relauncher{desktop.application, desktop.mainQueue};
  AccessibilityStepModel model{desktop.accessibilityAccess, desktop.mainQueue, desktop.userDefaults,
                               relauncher};
  AppState state{desktop.userDefaults};
  testsupport::ScriptedTranscriptionService transcription{desktop.userDefaults};
  int completions = 0;
};

}  // namespace dictello::testing
