#pragma once
// The speech engine the application runs: Korvane's model store and loader
// (AsrModels::downloadAndLoad into the engine's own store, default configuration) and its
// recognizer (AsrManager with the default settings, audio from the microphone).
// Holds nothing itself; every recognizer owns its AsrManager.
// Thread safety: every operation may be called from any thread; each recognizer admits
// one operation at a time, in arrival order.

#include "app/Services/SpeechEngine.hpp"

namespace dictello {

class KorvaneSpeechEngine final : public SpeechEngine {
 public:
  std::shared_ptr<ModelSet> downloadAndLoad(korvane::AsrModelVersion version,
                                            ProgressHandler progress,
                                            std::stop_token stopToken) override;
  std::shared_ptr<Recognizer> makeRecognizer() override;
};

}  // namespace dictello
