#pragma once
// The speech engine the application runs: Korvane's model store and loader
// (AsrModels::downloadAndLoad into the engine's own store, default configuration) and its
// recognizer (AsrManager with the default settings, audio from the microphone). Its
// progress reports carry the loader's fraction unchanged and the step of its phase.
// Holds nothing itself; every recognizer owns its AsrManager.
// Thread safety: every operation may be called from any thread; each recognizer admits
// one operation at a time, in arrival order.

#include "app/Services/SpeechEngine.hpp"
#include "engine/DownloadUtils.hpp"

namespace dictello {

class KorvaneSpeechEngine final : public SpeechEngine {
 public:
  // The step a loader's phase belongs to: listing and downloading files are the download,
  // importing a checkpoint prepares the set, compiling loads it; a download of no files
  // (the set is on disk) belongs to the load.
  static ModelLoadStep stepOf(const korvane::DownloadUtils::DownloadPhase& phase);

  std::shared_ptr<ModelSet> downloadAndLoad(korvane::AsrModelVersion version,
                                            ProgressHandler progress,
                                            std::stop_token stopToken) override;
  std::shared_ptr<Recognizer> makeRecognizer() override;
};

}  // namespace dictello
