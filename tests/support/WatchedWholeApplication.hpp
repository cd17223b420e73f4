#pragma once
// The whole application in the test's process, put together as main does it on the
// session's desktop (onboarding done), except that ending it is only recorded
// (application.terminated): the test ends it by letting this go, in main's order.
// Header only: include it only from tests that link the application.
// Thread safety: main thread only; make it after the QApplication.

#include "app/Composition/DictelloApp.hpp"
#include "app/Composition/LinuxDesktop.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "tests/support/WatchedApplication.hpp"

#include <filesystem>
#include <string>

namespace testsupport {

struct WatchedWholeApplication {
  // audioSource: the capture source; settingsFile: the application's settings.
  WatchedWholeApplication(const std::string& audioSource, const std::filesystem::path& settingsFile)
      : desktop({audioSource, settingsFile}),
        application(desktop.services().application),
        app(onboarded(withApplication(desktop.services(), application)), engine) {}

  dictello::KorvaneSpeechEngine engine;
  dictello::LinuxDesktop desktop;
  WatchedApplication application;
  dictello::DictelloApp app;

 private:
  static platform::DesktopServices onboarded(platform::DesktopServices services) {
    services.userDefaults.setBool("isOnboardingComplete", true);
    return services;
  }
};

}  // namespace testsupport
