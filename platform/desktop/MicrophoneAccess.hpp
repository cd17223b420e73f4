#pragma once
// Whether the application may record from the microphone, and the request for it.
// On Linux there is no per-application permission: access is authorised when a capture
// source exists, and a request answers at once.
// Thread safety: authorizationStatus may be called from any thread; requestAccess from
// the main thread, its completion runs on any thread.

#include <functional>

namespace platform {

enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

class MicrophoneAccess {
 public:
  virtual ~MicrophoneAccess() = default;
  virtual MicrophoneAuthorization authorizationStatus() const = 0;
  // Asks for access; done receives whether it was granted.
  virtual void requestAccess(std::function<void(bool granted)> done) = 0;
};

}  // namespace platform
