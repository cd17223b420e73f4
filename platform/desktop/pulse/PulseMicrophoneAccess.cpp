#include "platform/desktop/pulse/PulseMicrophoneAccess.hpp"

namespace platform {

MicrophoneAuthorization PulseMicrophoneAccess::authorizationStatus() const {
  const AudioFormat format = probe_.inputFormat();
  return format.sampleRate > 0 && format.channelCount > 0 ? MicrophoneAuthorization::authorized
                                                          : MicrophoneAuthorization::denied;
}

void PulseMicrophoneAccess::requestAccess(std::function<void(bool granted)> done) {
  const bool granted = authorizationStatus() == MicrophoneAuthorization::authorized;
  if (done) done(granted);
}

}  // namespace platform
