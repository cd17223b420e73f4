#pragma once
// Whether the application may record from the microphone, and the request for it.
// On Linux there is no per-application permission: access is authorised when a capture
// source exists, and a request answers at once. When it is not, the desktop says why:
// the sound server cannot be reached, it has no capture source, or it refused us.
// Thread safety: authorizationStatus and problem may be called from any thread;
// requestAccess from the main thread, its completion runs on any thread.

#include <functional>
#include <optional>
#include <string>

namespace platform {

enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

// Why the microphone cannot be recorded from.
struct MicrophoneProblem {
  enum class Kind {
    soundServerUnreachable,  // no connection to the sound server
    noCaptureSource,         // connected, but there is no source to record
    refused,                 // the sound server refused the connection
  };
  Kind kind = Kind::soundServerUnreachable;
  std::string server;  // the server's address as configured; empty for the default one
  std::string error;   // the sound library's own words, e.g. "Connection refused"

  // The problem as a log line says it, e.g. "cannot reach the sound server
  // (unix:/run/pulse/native): Connection refused".
  std::string description() const;

  bool operator==(const MicrophoneProblem&) const = default;
};

class MicrophoneAccess {
 public:
  virtual ~MicrophoneAccess() = default;
  virtual MicrophoneAuthorization authorizationStatus() const = 0;
  // Asks for access; done receives whether it was granted.
  virtual void requestAccess(std::function<void(bool granted)> done) = 0;
  // Why access is not authorised, when the desktop can tell; nothing when it is.
  virtual std::optional<MicrophoneProblem> problem() const = 0;
};

}  // namespace platform
