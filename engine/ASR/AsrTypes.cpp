/*
 * Implements the recognizer's boundary values: the shared default config, result copies with
 * rescored text, the real-time factor, and the named constructors of ASRError. Each constructor
 * fixes the kind and the description shown through platform::Error. Only processingFailed and
 * unsupportedPlatform also keep the raw message. The two kinds that wrap an error keep the
 * underlying error, and the file-access kind also keeps the path.
 */
#include "engine/ASR/AsrTypes.hpp"

#include <utility>

namespace korvane {
namespace {

constexpr const char* kDomain = "Korvane.ASRError";

// A null underlying error adds an empty string, so the description then ends in ": ".
std::string describeUnderlying(const platform::ErrorRef& error) {
  return error ? error->localizedDescription() : std::string();
}

}  // namespace

const ASRConfig& ASRConfig::defaults() {
  // A function-local static: it is built on the first call, and the language guarantees its
  // initialization is thread-safe.
  static const ASRConfig value{};
  return value;
}

ASRResult ASRResult::withRescoring(std::string newText,
                                   std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
  ASRResult copy = *this;
  copy.text = std::move(newText);
  copy.ctcDetectedTerms = std::move(detected);
  copy.ctcAppliedTerms = std::move(applied);
  return copy;
}

float ASRResult::rtfx() const {
  // For example, 60 s of audio processed in 2 s gives 30.
  return static_cast<float>(duration) / static_cast<float>(processingTime);
}

ASRError::ASRError(Kind kind, std::string description, std::string message,
                   platform::ErrorRef underlying, std::filesystem::path path)
    : platform::Error(kDomain, static_cast<std::int64_t>(kind), std::move(description)),
      kind_(kind),
      message_(std::move(message)),
      underlying_(std::move(underlying)),
      path_(std::move(path)) {}

ASRError ASRError::processingFailed(std::string message) {
  // The description carries the prefix, while message() returns the bare text: "x" gives the
  // description "ASR processing failed: x" and the message "x".
  return ASRError(Kind::processingFailed, "ASR processing failed: " + message, message);
}

ASRError ASRError::unsupportedPlatform(std::string message) {
  return ASRError(Kind::unsupportedPlatform, message, message);
}

ASRError ASRError::streamingConversionFailed(platform::ErrorRef underlying) {
  std::string description = "Streaming audio conversion failed: " + describeUnderlying(underlying);
  // The message is left empty, so message() is empty for this kind.
  return ASRError(Kind::streamingConversionFailed, std::move(description), {},
                  std::move(underlying));
}

ASRError ASRError::fileAccessFailed(std::filesystem::path path, platform::ErrorRef underlying) {
  std::string description =
      "Failed to access audio file at " + path.string() + ": " + describeUnderlying(underlying);
  return ASRError(Kind::fileAccessFailed, std::move(description), {}, std::move(underlying),
                  std::move(path));
}

ASRError ASRError::notInitialized() {
  return ASRError(Kind::notInitialized, "AsrManager not initialized. Call initialize() first.");
}

ASRError ASRError::invalidAudioData() {
  return ASRError(Kind::invalidAudioData,
                  "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
}

ASRError ASRError::modelLoadFailed() {
  return ASRError(Kind::modelLoadFailed, "Failed to load Parakeet CoreML models.");
}

ASRError ASRError::modelCompilationFailed() {
  return ASRError(Kind::modelCompilationFailed,
                  "CoreML model compilation failed after recovery attempts.");
}

}  // namespace korvane
