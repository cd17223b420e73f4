/*
 * Maps the desktop's accessibility trust and microphone authorization onto the three-valued
 * PermissionStatus. It also wraps the microphone request so that its yes-or-no answer arrives as
 * granted or denied.
 */
#include "app/Services/PermissionService.hpp"

#include "platform/desktop/AccessibilityAccess.hpp"
#include "platform/desktop/MicrophoneAccess.hpp"

namespace dictello {

PermissionService::PermissionService(platform::AccessibilityAccess& accessibility,
                                     platform::MicrophoneAccess& microphone)
    : accessibility_(accessibility), microphone_(microphone) {}

void PermissionService::requestAccessibility() {
  accessibility_.isProcessTrustedWithPrompt();
}

PermissionStatus PermissionService::checkAccessibility() {
  // Accessibility never yields denied: an untrusted process reads as notDetermined, whether or not
  // it was asked before.
  return accessibility_.isProcessTrusted() ? PermissionStatus::granted
                                           : PermissionStatus::notDetermined;
}

PermissionStatus PermissionService::checkMicrophone() {
  switch (microphone_.authorizationStatus()) {
    case platform::MicrophoneAuthorization::authorized:
      return PermissionStatus::granted;
    case platform::MicrophoneAuthorization::denied:
    case platform::MicrophoneAuthorization::restricted:
      return PermissionStatus::denied;
    default:
      return PermissionStatus::notDetermined;
  }
}

void PermissionService::requestMicrophone(std::function<void(PermissionStatus)> done) {
  microphone_.requestAccess([done = std::move(done)](bool granted) {
    // An empty done is allowed; the answer is then dropped, though the request is still made.
    if (done) done(granted ? PermissionStatus::granted : PermissionStatus::denied);
  });
}

void PermissionService::openInputMonitoringSettings() {}

}  // namespace dictello
