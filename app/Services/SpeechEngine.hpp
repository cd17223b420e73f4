#pragma once
// The speech engine as the transcription service drives it: fetch-and-load a model set
// of one version, and recognizers that are initialised with a set, recognise 16 kHz
// samples and are cleaned up. KorvaneSpeechEngine is the real one, over Korvane's
// AsrModels and AsrManager; tests put scripted engines in its place.
// Every operation blocks until it is done and may be called from any thread; a
// recognizer performs one operation at a time, in arrival order. A load or recognition
// given a stop token ends early, with korvane::CancellationError, once a stop is requested
// on it.

#include "app/Models/ModelLoadProgress.hpp"
#include "engine/ASR/AsrModels.hpp"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace dictello {

class SpeechEngine {
 public:
  // What the application reads of a recognition: the text and its confidence (0.1 to 1).
  struct Recognition {
    std::string text;
    float confidence = 0;
  };

  // One loaded model set, opaque to the application.
  class ModelSet {
   public:
    virtual ~ModelSet() = default;
  };

  class Recognizer {
   public:
    virtual ~Recognizer() = default;
    // Takes the set in; throws the engine's error.
    virtual void initialize(std::shared_ptr<ModelSet> models) = 0;
    // Recognises samples of 16 kHz audio from the microphone; throws the engine's error.
    virtual Recognition transcribe(const std::vector<float>& samples,
                                   std::stop_token stopToken) = 0;
    // Drops the set; waits for a recognition that runs; never fails.
    virtual void cleanup() = 0;
  };

  // Receives the fraction (0 to 1) and the step, from whatever thread the engine reports on.
  using ProgressHandler = std::function<void(const ModelLoadProgress& progress)>;

  virtual ~SpeechEngine() = default;
  // Fetches the version's set into the engine's model store when it is not complete
  // there, then loads it; throws the engine's download or load error.
  virtual std::shared_ptr<ModelSet> downloadAndLoad(korvane::AsrModelVersion version,
                                                    ProgressHandler progress,
                                                    std::stop_token stopToken) = 0;
  // A new recognizer with the engine's default settings, holding no models.
  virtual std::shared_ptr<Recognizer> makeRecognizer() = 0;
};

}  // namespace dictello
