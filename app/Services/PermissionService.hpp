#pragma once
// A small front for the two permissions the application depends on: Accessibility trust
// (the hotkey watch and the synthetic paste) and the microphone. Onboarding uses it to
// ask for trust with the desktop's prompt. Keeps no state of its own; the accesses are
// not owned and must outlive it.
// Thread safety: main thread only.

#include <functional>

namespace platform {
class AccessibilityAccess;
class MicrophoneAccess;
}  // namespace platform

namespace dictello {

enum class PermissionStatus { granted, denied, notDetermined };

class PermissionService {
 public:
  PermissionService(platform::AccessibilityAccess& accessibility,
                    platform::MicrophoneAccess& microphone);

  // Asks for trust, letting the desktop show its prompt; returns at once and ignores the
  // answer (the caller's own trust test finds out later).
  void requestAccessibility();
  // granted when trusted, otherwise notDetermined; shows nothing.
  PermissionStatus checkAccessibility();
  // authorized → granted; denied or restricted → denied; otherwise notDetermined.
  PermissionStatus checkMicrophone();
  // Asks for microphone access; done receives granted or denied, on any thread.
  void requestMicrophone(std::function<void(PermissionStatus)> done);
  // Linux has no settings page of input-monitoring permissions: nothing to open.
  void openInputMonitoringSettings();

 private:
  platform::AccessibilityAccess& accessibility_;
  platform::MicrophoneAccess& microphone_;
};

}  // namespace dictello
