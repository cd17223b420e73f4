#pragma once
// For view tests on the real X server: the fake desktop's services, except that time,
// the main queue and the application are the real ones (so springs and timers run in
// real time and windows are real windows). Header only.

#include "platform/desktop/DesktopServices.hpp"
#include "platform/desktop/fake/FakeDesktop.hpp"
#include "platform/desktop/qt/QtApplication.hpp"
#include "platform/desktop/qt/QtMainQueue.hpp"
#include "platform/desktop/system/SystemClock.hpp"

namespace viewtest {

struct DesktopServicesOnXcb {
  explicit DesktopServicesOnXcb(platform::FakeDesktop& fake) : fake_(fake) {}

  platform::DesktopServices services() {
    platform::DesktopServices f = fake_.services();
    return platform::DesktopServices{clock,
                                     queue,
                                     f.taskPool,
                                     f.userDefaults,
                                     f.systemLog,
                                     f.notificationCenter,
                                     f.modifierTap,
                                     f.keyEventPoster,
                                     f.pasteboard,
                                     f.audioInput,
                                     f.microphoneAccess,
                                     f.accessibilityAccess,
                                     application,
                                     f.updater};
  }

  platform::SystemClock clock;
  platform::QtMainQueue queue;
  platform::QtApplication application;

 private:
  platform::FakeDesktop& fake_;
};

}  // namespace viewtest
