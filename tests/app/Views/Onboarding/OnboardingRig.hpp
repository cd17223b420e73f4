#pragma once
// The onboarding views on the fake desktop: a log sandbox, the process-wide relauncher
// and Accessibility step model, a host that records completion, and a scripted
// transcription service; and the renders the onboarding tests save.

// The fake desktop first: its modifier tap has a member that Qt's `emit` macro would eat.
#include "platform/desktop/fake/FakeDesktop.hpp"

#include "app/Models/AppState.hpp"
#include "app/ViewSupport/OnboardingHost.hpp"
#include "app/ViewSupport/Relauncher.hpp"
#include "app/Views/Onboarding/AccessibilityStepModel.hpp"
#include "tests/app/LogSandbox.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/ScriptedTranscriptionService.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QPainter>
#include <QWidget>

#include <string>

namespace dictello::testing {

// The onboarding window's ground, under the renders of views that draw only white.
inline const QColor kOnboardingGround(10, 10, 10);

// The widget rendered at two pixels per point over transparency, and saved as
// renders/<name>.png over `ground` for a person to look at.
inline QImage renderAndSave(QWidget& widget, const std::string& name,
                            QColor ground = kOnboardingGround) {
  const QImage image = viewtest::render(widget);
  QImage shown(image.size(), QImage::Format_ARGB32_Premultiplied);
  shown.setDevicePixelRatio(image.devicePixelRatio());
  shown.fill(ground);
  QPainter(&shown).drawImage(0, 0, image);
  viewtest::savePng(shown, name);
  return image;
}

struct OnboardingRig : OnboardingHost {
  OnboardingRig() { viewtest::application(); }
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
