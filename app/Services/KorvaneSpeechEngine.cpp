/*
 * Adapts Korvane's loader and recognizer to SpeechEngine. downloadAndLoad wraps the loaded
 * AsrModels in a LoadedModels and turns each loader progress report into a ModelLoadProgress. Each
 * recognizer made later unwraps that same set in initialize, so sets given to a recognizer must
 * come from this engine's downloadAndLoad.
 */
#include "app/Services/KorvaneSpeechEngine.hpp"

#include "engine/ASR/AsrManager.hpp"
#include "engine/ASR/AsrModels.hpp"

namespace dictello {
namespace {

struct LoadedModels final : SpeechEngine::ModelSet {
  explicit LoadedModels(korvane::AsrModels m) : models(std::move(m)) {}
  korvane::AsrModels models;
};

class KorvaneRecognizer final : public SpeechEngine::Recognizer {
 public:
  void initialize(std::shared_ptr<SpeechEngine::ModelSet> models) override {
    // The set is read as a LoadedModels, the type downloadAndLoad returns.
    manager_.initialize(static_cast<const LoadedModels&>(*models).models);
  }
  SpeechEngine::Recognition transcribe(const std::vector<float>& samples,
                                       std::stop_token stopToken) override {
    // The audio is always labelled as coming from the microphone, and only the text and confidence
    // are kept from the engine's result.
    auto result =
        manager_.transcribe(samples, korvane::AudioSource::microphone, std::move(stopToken));
    return {std::move(result.text), result.confidence};
  }
  void cleanup() override { manager_.cleanup(); }

 private:
  korvane::AsrManager manager_{korvane::ASRConfig::defaults()};
};

}  // namespace

ModelLoadStep KorvaneSpeechEngine::stepOf(const korvane::DownloadUtils::DownloadPhase& phase) {
  using Kind = korvane::DownloadUtils::DownloadPhase::Kind;
  // For example, a downloading phase with totalFiles() of 3 maps to downloading, and one with 0
  // maps to loading.
  switch (phase.kind()) {
    case Kind::listing:
      return ModelLoadStep::downloading;
    case Kind::downloading:
      // A download of no files is the loader saying that the set is on disk: its load
      // follows.
      return phase.totalFiles() > 0 ? ModelLoadStep::downloading : ModelLoadStep::loading;
    case Kind::importing:
      return ModelLoadStep::preparing;
    case Kind::compiling:
      return ModelLoadStep::loading;
  }
  // This is reached only for a kind outside the listed cases, which then counts as the load.
  return ModelLoadStep::loading;
}

std::shared_ptr<SpeechEngine::ModelSet> KorvaneSpeechEngine::downloadAndLoad(
    korvane::AsrModelVersion version, ProgressHandler progress, std::stop_token stopToken) {
  auto models = korvane::AsrModels::downloadAndLoad(
      std::nullopt, std::nullopt, version,
      [progress = std::move(progress)](const korvane::DownloadUtils::DownloadProgress& report) {
        // An empty handler is allowed: reports are then dropped while the load goes on.
        if (progress) progress({report.fractionCompleted, stepOf(report.phase)});
      },
      std::move(stopToken));
  return std::make_shared<LoadedModels>(std::move(models));
}

std::shared_ptr<SpeechEngine::Recognizer> KorvaneSpeechEngine::makeRecognizer() {
  return std::make_shared<KorvaneRecognizer>();
}

}  // namespace dictello
