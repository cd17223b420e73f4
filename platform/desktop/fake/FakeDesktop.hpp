#pragma once
// The whole fake backend in one object, for tests of the application: a virtual clock,
// a hand-driven main queue and task pool, and a fake of every other desktop service,
// each reachable by name so a test can script it. services() hands them out as the
// application takes them. Owns every fake; its services live as long as it does.
// Thread safety: that of each fake (mostly the test thread only).

#include "platform/desktop/DesktopServices.hpp"
#include "platform/desktop/NotificationCenter.hpp"
#include "platform/desktop/ObservableUserDefaults.hpp"
#include "platform/desktop/fake/FakeAccessibilityAccess.hpp"
#include "platform/desktop/fake/FakeApplication.hpp"
#include "platform/desktop/fake/FakeAudioInput.hpp"
#include "platform/desktop/fake/FakeKeyboardFocus.hpp"
#include "platform/desktop/fake/FakeMicrophoneAccess.hpp"
#include "platform/desktop/fake/FakeModifierTap.hpp"
#include "platform/desktop/fake/FakePasteboard.hpp"
#include "platform/desktop/fake/FakeUpdater.hpp"
#include "platform/desktop/fake/InMemoryUserDefaults.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "platform/desktop/fake/ManualTaskPool.hpp"
#include "platform/desktop/fake/RecordingKeyEventPoster.hpp"
#include "platform/desktop/fake/RecordingSystemLog.hpp"
#include "platform/desktop/fake/VirtualClock.hpp"

namespace platform {

struct FakeDesktop {
  VirtualClock clock;
  ManualMainQueue mainQueue{clock};
  ManualTaskPool taskPool;
  // The store behind userDefaults; writes made to it directly notify no one.
  InMemoryUserDefaults storedDefaults;
  ObservableUserDefaults userDefaults{storedDefaults, mainQueue};
  RecordingSystemLog systemLog;
  NotificationCenter notificationCenter;
  FakeModifierTap modifierTap;
  RecordingKeyEventPoster keyEventPoster{clock};
  FakePasteboard pasteboard;
  FakeAudioInput audioInput;
  FakeMicrophoneAccess microphoneAccess;
  FakeAccessibilityAccess accessibilityAccess;
  FakeApplication application;
  FakeUpdater updater;
  FakeKeyboardFocus keyboardFocus;

  DesktopServices services() { return servicesOf(*this); }

  // Runs pool jobs and main-queue work due now until neither has any left: the state a
  // real run reaches once its threads are idle, without moving time.
  void settle();
};

}  // namespace platform
