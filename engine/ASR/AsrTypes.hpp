#pragma once
// The values that cross the recognizer's boundary: its settings (ASRConfig), the result
// of one recognition (ASRResult) with one TokenTiming per token, the audio source a
// decoder state belongs to, and the recognizer's error (ASRError) with its fixed English
// descriptions. All are plain values, safe to copy and to share between threads.

#include "engine/ASR/ModelDimensions.hpp"
#include "engine/ASR/PerformanceMetrics.hpp"
#include "engine/ASR/TDT/TdtConfig.hpp"
#include "platform/base/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct ASRConfig {
  std::int64_t sampleRate = 16000;  // Hz
  TdtConfig tdtConfig = TdtConfig::defaults();
  // The sizes the decoder works at, with tdtConfig.blankId: the recognizer decodes at its
  // loaded set's (AsrModels::dimensions), whatever is set here.
  std::int64_t encoderHiddenSize = ModelDimensions{}.encoderHiddenSize;
  std::int64_t decoderHiddenSize = ModelDimensions{}.decoderHiddenSize;
  bool streamingEnabled = true;              // copied, never read
  std::int64_t streamingThreshold = 480000;  // copied, never read

  // The shared default value, built once.
  static const ASRConfig& defaults();

  friend bool operator==(const ASRConfig&, const ASRConfig&) = default;
};

struct TokenTiming {
  std::string token;  // vocabulary piece with every "▁" turned into a space
  std::int64_t tokenId = 0;
  double startTime = 0;  // seconds
  double endTime = 0;    // seconds
  float confidence = 0;

  friend bool operator==(const TokenTiming&, const TokenTiming&) = default;
};

struct ASRResult {
  std::string text;
  float confidence = 0;
  double duration = 0;        // seconds of audio
  double processingTime = 0;  // seconds of wall-clock time
  std::optional<std::vector<TokenTiming>> tokenTimings;
  std::optional<ASRPerformanceMetrics> performanceMetrics;
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  std::optional<std::vector<std::string>> ctcAppliedTerms;

  // A copy with another text and term lists; every other field kept.
  ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                          std::optional<std::vector<std::string>> applied) const;
  // Seconds of audio per second of processing, in 32-bit floats.
  float rtfx() const;

  friend bool operator==(const ASRResult&, const ASRResult&) = default;
};

// Where audio comes from; the recognizer keeps one decoder state per source.
enum class AudioSource { microphone, system };

// The recognizer's error. Each case has a fixed description:
//   processingFailed(m)            "ASR processing failed: " + m
//   unsupportedPlatform(m)         m
//   streamingConversionFailed(e)   "Streaming audio conversion failed: " + e
//   fileAccessFailed(path, e)      "Failed to access audio file at " + path + ": " + e
//   notInitialized                 "AsrManager not initialized. Call initialize() first."
//   invalidAudioData               "Invalid audio data provided. Must be at least 1 second of 16kHz
//   audio." modelLoadFailed                "Failed to load Parakeet CoreML models."
//   modelCompilationFailed         "CoreML model compilation failed after recovery attempts."
class ASRError : public platform::Error {
 public:
  enum class Kind {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };

  static ASRError processingFailed(std::string message);
  static ASRError unsupportedPlatform(std::string message);
  static ASRError streamingConversionFailed(platform::ErrorRef underlying);
  static ASRError fileAccessFailed(std::filesystem::path path, platform::ErrorRef underlying);
  static ASRError notInitialized();
  static ASRError invalidAudioData();
  static ASRError modelLoadFailed();
  static ASRError modelCompilationFailed();

  Kind kind() const noexcept { return kind_; }
  // The message of processingFailed and unsupportedPlatform; empty otherwise.
  const std::string& message() const noexcept { return message_; }
  const platform::ErrorRef& underlying() const noexcept { return underlying_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  ASRError(Kind kind, std::string description, std::string message = {},
           platform::ErrorRef underlying = nullptr, std::filesystem::path path = {});

  Kind kind_;
  std::string message_;
  platform::ErrorRef underlying_;
  std::filesystem::path path_;
};

}  // namespace korvane
