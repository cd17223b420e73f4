/*
 * Checks that each ASRError factory yields its kind and a fixed message, and that a default-built
 * ASRConfig equals the shared defaults with their stated values.
 */
#include "engine/ASR/AsrTypes.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(ASRError, DescribesEveryCaseWithItsFixedText) {
  // One wrapped error, reused by both factories that take one; only its description, gone, shows
  // up in their messages.
  const auto gone = std::make_shared<const platform::Error>("File", 2, "gone");
  struct Case {
    ASRError error;
    ASRError::Kind kind;
    std::string description;
  };
  // Messages either pass the text through unchanged, or add a prefix even when the text is empty,
  // or append the wrapped error's description after a colon.
  const Case cases[] = {
      {ASRError::processingFailed("bad shape"), ASRError::Kind::processingFailed,
       "ASR processing failed: bad shape"},
      {ASRError::processingFailed(""), ASRError::Kind::processingFailed, "ASR processing failed: "},
      {ASRError::unsupportedPlatform("no"), ASRError::Kind::unsupportedPlatform, "no"},
      {ASRError::unsupportedPlatform(""), ASRError::Kind::unsupportedPlatform, ""},
      {ASRError::streamingConversionFailed(gone), ASRError::Kind::streamingConversionFailed,
       "Streaming audio conversion failed: gone"},
      {ASRError::fileAccessFailed("/tmp/a.wav", gone), ASRError::Kind::fileAccessFailed,
       "Failed to access audio file at /tmp/a.wav: gone"},
      {ASRError::notInitialized(), ASRError::Kind::notInitialized,
       "AsrManager not initialized. Call initialize() first."},
      {ASRError::invalidAudioData(), ASRError::Kind::invalidAudioData,
       "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
      {ASRError::modelLoadFailed(), ASRError::Kind::modelLoadFailed,
       "Failed to load Parakeet CoreML models."},
      {ASRError::modelCompilationFailed(), ASRError::Kind::modelCompilationFailed,
       "CoreML model compilation failed after recovery attempts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.localizedDescription(), c.description);
    // what() must yield the same text as localizedDescription, so code that reads what() sees the
    // same message.
    EXPECT_STREQ(c.error.what(), c.description.c_str());
  }
}

TEST(ASRConfig, DefaultsAreTheSharedDefault) {
  // Value-initialized, then compared whole against defaults() and also field by field, so a
  // changed default shows which field moved.
  const ASRConfig made{};
  EXPECT_EQ(made, ASRConfig::defaults());
  EXPECT_EQ(made.sampleRate, 16000);
  EXPECT_EQ(made.encoderHiddenSize, 1024);
  EXPECT_TRUE(made.streamingEnabled);
  EXPECT_EQ(made.streamingThreshold, 480000);
  // A copy of the nested TDT settings, checked the same two ways.
  const TdtConfig tdt = made.tdtConfig;
  EXPECT_EQ(tdt, TdtConfig::defaults());
  EXPECT_EQ(tdt.durationBins, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(tdt.blankId, 8192);
  EXPECT_EQ(tdt.maxSymbolsPerStep, 10);
  EXPECT_EQ(tdt.maxTokensPerChunk, 150);
  EXPECT_EQ(tdt.consecutiveBlankLimit, 5);
}

}  // namespace
}  // namespace korvane
