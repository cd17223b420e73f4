#pragma once
// What the dictation pipeline, onboarding and the settings window need of the
// transcription service. Loading and transcribing block the calling thread until they are
// done and are meant for the task pool, never the main thread; each may throw. The two
// queries answer at once, from any thread.
// Thread safety: every operation may be called from any thread, also at the same time.

#include "app/Models/AsrModelInfo.hpp"
#include "app/Models/ModelLoadProgress.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dictello {

class TranscriptionServiceProtocol {
 public:
  // Status texts ("LOADING MODEL" ... "READY"); called on the loading thread.
  using StatusCallback = std::function<void(const std::string&)>;
  // The engine's fraction (0 to 1) and step; called on whatever thread the engine reports on.
  using ProgressCallback = std::function<void(const ModelLoadProgress&)>;

  virtual ~TranscriptionServiceProtocol() = default;
  // Loads the active model choice; at once when it is loaded already.
  virtual void loadModel(StatusCallback onStatus, ProgressCallback onProgress) = 0;
  // The recognised text of 32-bit float samples of one channel at sampleRate hertz,
  // trimmed of white space and line breaks at both ends; may be empty.
  virtual std::string transcribe(const std::vector<std::uint8_t>& audioData, double sampleRate) = 0;
  // Makes model the active choice and loads it.
  virtual void switchModel(AsrModelInfo model, StatusCallback onStatus,
                           ProgressCallback onProgress) = 0;

  // The model whose recognizer is installed, if any. Does not block.
  virtual std::optional<AsrModelInfo> currentModel() const = 0;
  // The model the running load is for, if a load runs. Does not block.
  virtual std::optional<AsrModelInfo> loadingModel() const = 0;

  // For quitting: asks the running loads, downloads and recognitions to end early, makes
  // every later call fail at once, and waits up to `seconds` (0: not at all) for the calls
  // that run to end. Returns those still running then, named for the log (runningCalls).
  // A service that runs nothing long has nothing to end. Call from a thread that is not
  // inside a call of the service (nor one of its callbacks).
  virtual std::vector<std::string> cancelAll(double seconds) {
    (void)seconds;
    return {};
  }
  // The calls that run now, oldest first, each named as a log line says it ("a model
  // load"); empty when none runs. Does not block.
  virtual std::vector<std::string> runningCalls() const { return {}; }
};

}  // namespace dictello
