/*
 * Implements the warm-up decisions by comparing fixed status words as strings. Status words from
 * the service are matched exactly, except download words, which are matched by their leading word.
 * Step and percentage text are derived from the engine's step and fraction.
 */
#include "app/Views/Onboarding/WarmupRules.hpp"

#include "app/Views/Kit/ProgressBar.hpp"

#include <cmath>
#include <string_view>

namespace dictello::Warmup {

namespace {

constexpr const char* loadingModelStatus = "LOADING MODEL";
constexpr std::string_view downloadingWord = "DOWNLOADING";
constexpr const char* downloadDetail = "One-time download";
constexpr const char* cacheDetail = "Loading from cache";

}  // namespace

Panel panelFor(bool micGranted, bool isDownloading, bool modelReady) {
  if (!micGranted) return Panel::microphone;
  if (!isDownloading && !modelReady) return Panel::modelChoice;
  // With access granted, a download in progress without a ready model gives preparation. A ready
  // model gives try-it, whether or not a download is flagged.
  return modelReady ? Panel::tryIt : Panel::preparation;
}

StatusEffect statusEffect(const std::string& status) {
  if (status == loadingModelStatus) return {cacheDetail, false};
  if (status.starts_with(downloadingWord)) return {downloadDetail, false};
  if (status == "INITIALIZING ENGINE") return {"Setting up speech recognition", true};
  if (status == "OPTIMIZING FOR THIS COMPUTER")
    return {"Compiling for this computer (one-time)", false};
  if (status == "READY") return {"Hold Right Alt to dictate", false};
  // Any other word leaves both the detail line and the bar as they are.
  return {};
}

std::string stepDetail(ModelLoadStep step, const std::string& status) {
  switch (step) {
    case ModelLoadStep::downloading:
      return downloadDetail;
    case ModelLoadStep::preparing:
      return "Preparing the model...";
    case ModelLoadStep::loading:
      break;
  }
  return status == loadingModelStatus ? cacheDetail : "Loading...";
}

std::string statusLine(const std::string& status, ModelLoadStep step) {
  // The rest keeps its leading space, so only the first word is swapped. At the downloading step
  // the word is already right and is returned as is.
  if (step == ModelLoadStep::downloading || !status.starts_with(downloadingWord)) return status;
  const std::string rest = status.substr(downloadingWord.size());
  return (step == ModelLoadStep::preparing ? "PREPARING" : "LOADING") + rest;
}

int wholePercent(double fraction) {
  // Truncation means 100 shows only when the clamped fraction is exactly 1.
  return static_cast<int>(std::trunc(Kit::ProgressBar::clampedFraction(fraction) * 100));
}

std::string percentText(double fraction) {
  return std::to_string(wholePercent(fraction)) + "%";
}

std::optional<std::string> textAfterDictation(const std::string& boxText,
                                              const std::string& lastSeen,
                                              const std::string& newValue, bool modelReady) {
  // Example: with box "hello", last seen "hi" and new value "world" on a ready model, the result
  // is "hello world". The same "world" arriving again gives nothing.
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
  // No problem, or a problem of another kind, falls back to the plain refusal.
  return {"MICROPHONE DENIED", "Enable the microphone in the system's sound settings"};
}

}  // namespace dictello::Warmup
