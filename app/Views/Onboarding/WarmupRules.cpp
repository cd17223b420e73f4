#include "app/Views/Onboarding/WarmupRules.hpp"

#include "app/Views/Kit/ProgressBar.hpp"

#include <cmath>

namespace dictello::Warmup {

Panel panelFor(bool micGranted, bool isDownloading, bool modelReady) {
  if (!micGranted) return Panel::microphone;
  if (!isDownloading && !modelReady) return Panel::modelChoice;
  return modelReady ? Panel::tryIt : Panel::preparation;
}

StatusEffect statusEffect(const std::string& status) {
  if (status == "LOADING MODEL") return {"Loading from cache", false};
  if (status.starts_with("DOWNLOADING")) return {"One-time download", false};
  if (status == "INITIALIZING ENGINE") return {"Setting up speech recognition", true};
  if (status == "OPTIMIZING FOR THIS COMPUTER")
    return {"Compiling for this computer (one-time)", false};
  if (status == "READY") return {"Hold Right Alt to dictate", false};
  return {};
}

int wholePercent(double fraction) {
  return static_cast<int>(std::trunc(Kit::ProgressBar::clampedFraction(fraction) * 100));
}

std::string percentText(double fraction) {
  return std::to_string(wholePercent(fraction)) + "%";
}

std::optional<std::string> textAfterDictation(const std::string& boxText,
                                              const std::string& lastSeen,
                                              const std::string& newValue, bool modelReady) {
  if (newValue.empty() || newValue == lastSeen || !modelReady) return std::nullopt;
  if (boxText.empty()) return newValue;
  return boxText + " " + newValue;
}

std::string failureLine(const std::string& errorDescription) {
  return "Setup failed: " + errorDescription;
}

MicrophoneRefusal microphoneRefusal(const std::optional<platform::MicrophoneProblem>& problem) {
  using Kind = platform::MicrophoneProblem::Kind;
  if (problem && problem->kind == Kind::soundServerUnreachable) {
    return {"NO SOUND SERVER", "Check that the sound server (PulseAudio or PipeWire) is running"};
  }
  if (problem && problem->kind == Kind::noCaptureSource) {
    return {"NO MICROPHONE",
            "Connect one, or choose an input device in the system's sound settings"};
  }
  return {"MICROPHONE DENIED", "Enable the microphone in the system's sound settings"};
}

}  // namespace dictello::Warmup
