#pragma once
// Recognition on forged tone sets: a set written into a temporary model store, loaded the
// way the application loads one, and a recognizer initialised with it; plus the checks
// that a result is exactly what the set's transcript predicts.

#include "engine/ASR/AsrManager.hpp"
#include "engine/ASR/AsrModels.hpp"
#include "engine/ASR/BackgroundTasks.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/forge/ToneSet.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tonesets {

inline korvane::AsrModelVersion versionOf(const forge::Layout& layout) {
  if (layout.name == "v3") return korvane::AsrModelVersion::v3;
  if (layout.name == "fused") return korvane::AsrModelVersion::tdtCtc110m;
  return korvane::AsrModelVersion::v2;
}

inline std::vector<std::string> pieceNames(const forge::ToneSet& set) {
  std::vector<std::string> names;
  for (const auto& piece : forge::ToneSet::standardPieces(set.layout()))
    names.push_back(piece.name);
  return names;
}

// The set's models read straight from their folders, without the set loader's checks of
// what each model takes and gives: for sets made to fail at recognition instead.
inline korvane::AsrModels loadUnchecked(const std::filesystem::path& folder,
                                        korvane::AsrModelVersion version) {
  namespace names = korvane::ModelNames::ASR;
  const auto configuration = korvane::AsrModels::defaultConfiguration();
  const auto model = [&](const std::string& name) {
    return platform::MLModel::load(folder / name, configuration);
  };
  return {version.hasFusedEncoder() ? nullptr : model(names::encoderFile),
          model(names::preprocessorFile),
          model(names::decoderFile),
          model(names::jointFile),
          configuration,
          korvane::AsrModels::loadVocabulary(folder, version),
          version};
}

enum class Checks { asTheApplicationLoads, none };

// A tone set loaded into a recognizer.
class Loaded {
 public:
  explicit Loaded(forge::ToneSetOptions options = {}, Checks checks = Checks::asTheApplicationLoads)
      : set(std::move(options)),
        models(checks == Checks::none
                   ? loadUnchecked(set.write(store.path()), versionOf(set.layout()))
                   : korvane::AsrModels::load(set.write(store.path()), std::nullopt,
                                              versionOf(set.layout()))),
        manager(std::make_unique<korvane::AsrManager>()) {
    manager->initialize(models);
    korvane::BackgroundTasks::shared().drain();
  }
  ~Loaded() { korvane::BackgroundTasks::shared().drain(); }

  korvane::ASRResult recognise(const forge::Schedule& schedule) {
    return manager->transcribe(set.synthesize(schedule));
  }

  testsupport::TempDir store;
  forge::ToneSet set;
  korvane::AsrModels models;
  std::unique_ptr<korvane::AsrManager> manager;
};

// The tokens, their frames and probabilities, the text and the confidence as predicted;
// with `exactTimings`, every token's start and end too (a long recording may end a token
// earlier than predicted when the next onset lay beyond the window that decided it).
inline void expectTranscript(const korvane::ASRResult& result, const forge::Transcript& expected,
                             bool exactTimings = true) {
  EXPECT_EQ(result.text, expected.text);
  EXPECT_FLOAT_EQ(result.confidence, expected.confidence);
  ASSERT_TRUE(result.tokenTimings);
  const auto& timings = *result.tokenTimings;
  std::vector<std::int64_t> ids, wantedIds;
  for (const auto& timing : timings) ids.push_back(timing.tokenId);
  for (const auto& token : expected.tokens) wantedIds.push_back(token.tokenId);
  ASSERT_EQ(ids, wantedIds);
  for (std::size_t i = 0; i < timings.size(); ++i) {
    const auto& wanted = expected.tokens[i];
    SCOPED_TRACE(testing::Message() << "token " << i << " at frame " << wanted.frame);
    EXPECT_EQ(timings[i].token, wanted.token);
    EXPECT_NEAR(timings[i].startTime, wanted.startSeconds, 1e-9);
    if (exactTimings) {
      EXPECT_NEAR(timings[i].endTime, wanted.endSeconds, 1e-9);
    }
    EXPECT_NEAR(timings[i].confidence, wanted.probability, 2e-6);
  }
}

}  // namespace tonesets
