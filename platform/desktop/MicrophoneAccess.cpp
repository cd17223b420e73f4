/*
 * Words a microphone problem as one log line; an empty server or error leaves its part out, so a
 * refusal from the default server with no error reads "the sound server refused access".
 */
#include "platform/desktop/MicrophoneAccess.hpp"

namespace platform {

std::string MicrophoneProblem::description() const {
  const std::string where = server.empty() ? std::string() : " (" + server + ")";
  const std::string why = error.empty() ? std::string() : ": " + error;
  switch (kind) {
    case Kind::soundServerUnreachable:
      return "cannot reach the sound server" + where + why;
    case Kind::noCaptureSource:
      return "the sound server" + where + " has no capture source" + why;
    case Kind::refused:
      return "the sound server" + where + " refused access" + why;
  }
  return {};
}

}  // namespace platform
