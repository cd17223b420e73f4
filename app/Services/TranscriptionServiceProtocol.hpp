#pragma once
// What the dictation pipeline, onboarding and the settings window need of the
// transcription service. Every operation blocks the calling thread until it is done and
// is meant for the task pool, never the main thread; each may throw.
// Thread safety: every operation may be called from any thread, also at the same time.

#include "app/Models/AsrModelInfo.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dictello {

class TranscriptionServiceProtocol {
 public:
  // Status texts ("LOADING MODEL" ... "READY"); called on the loading thread.
  using StatusCallback = std::function<void(const std::string&)>;
  // Fractions from 0 to 1; called on whatever thread the engine reports on.
  using ProgressCallback = std::function<void(double)>;

  virtual ~TranscriptionServiceProtocol() = default;
  // Loads the active model choice; at once when it is loaded already.
  virtual void loadModel(StatusCallback onStatus, ProgressCallback onProgress) = 0;
  // The recognised text of 32-bit float samples of one channel at sampleRate hertz,
  // trimmed of white space and line breaks at both ends; may be empty.
  virtual std::string transcribe(const std::vector<std::uint8_t>& audioData, double sampleRate) = 0;
  // Makes model the active choice and loads it.
  virtual void switchModel(AsrModelInfo model, StatusCallback onStatus,
                           ProgressCallback onProgress) = 0;
};

}  // namespace dictello
