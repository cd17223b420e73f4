#pragma once
// The decisions of the warm-up step as plain functions of its state, so that the view
// only draws what they give: which panel shows, what a status word from the service
// and the step of the engine's progress do to the detail line and the bar, how a
// fraction becomes a percentage,
// and how a dictation is copied into the practice box.
// Thread safety: pure functions; any thread.

#include "app/Models/ModelLoadProgress.hpp"
#include "platform/desktop/MicrophoneAccess.hpp"

#include <optional>
#include <string>

namespace dictello::Warmup {

enum class Panel { microphone, modelChoice, preparation, tryIt };

// The first that holds: no microphone access → microphone; neither downloading nor
// ready → model choice; not ready → preparation; else try-it.
Panel panelFor(bool micGranted, bool isDownloading, bool modelReady);

// What one status word from the service does.
struct StatusEffect {
  // The new detail line, or nothing to keep the current one.
  std::optional<std::string> detail;
  // The bar jumps to full (the engine is being set up).
  bool fillsProgress = false;
};
StatusEffect statusEffect(const std::string& status);

// The detail line while the engine reports a step under the status word `status`:
// "One-time download" while downloading, "Preparing the model..." while a downloaded
// checkpoint is turned into a set, and while loading "Loading from cache" under
// "LOADING MODEL", else "Loading...".
std::string stepDetail(ModelLoadStep step, const std::string& status);

// The status line for the service's status word while the engine reports a step: a
// download's word ("DOWNLOADING PARAKEET V2") names the step it has reached
// ("PREPARING PARAKEET V2", "LOADING PARAKEET V2"); any other word stands as it is.
std::string statusLine(const std::string& status, ModelLoadStep step);

// The status the step shows before the service's first report.
inline constexpr const char* preparingStatus = "PREPARING";

// The whole percentage of a fraction, truncated ("99%" for 0.999), after clamping it as
// the bar does: within [0, 1]; not a number is 0.
int wholePercent(double fraction);
// "NN%".
std::string percentText(double fraction);

// The practice box after a new last transcription: nothing when it stays as it is (the
// value is empty, did not change from the last one seen, or no model preparation has
// ended); else the text alone in an empty box, or appended after one space.
std::optional<std::string> textAfterDictation(const std::string& boxText,
                                              const std::string& lastSeen,
                                              const std::string& newValue, bool modelReady);

// The failure line of the try-it panel after a failed preparation.
std::string failureLine(const std::string& errorDescription);

// What the microphone panel says when access was not granted: a title and a line that
// names what to check, for the desktop's reason (nothing: a plain refusal).
struct MicrophoneRefusal {
  std::string title;
  std::string detail;
  bool operator==(const MicrophoneRefusal&) const = default;
};
MicrophoneRefusal microphoneRefusal(const std::optional<platform::MicrophoneProblem>& problem);

}  // namespace dictello::Warmup
