/*
 * Builds the transcription errors with domain "TranscriptionError" and the case as the code, using
 * either a fixed description or one formatted from the rate.
 */
#include "app/Models/TranscriptionError.hpp"

#include "app/Extensions/StringFormat.hpp"

namespace dictello {

TranscriptionError::TranscriptionError(Case c, std::string description)
    : platform::Error("TranscriptionError", static_cast<std::int64_t>(c), std::move(description)),
      case_(c) {}

TranscriptionError TranscriptionError::modelNotLoaded() {
  return TranscriptionError(Case::modelNotLoaded, "Speech model not loaded");
}

TranscriptionError TranscriptionError::invalidSampleRate(double sampleRate) {
  // The rate is written with one decimal place, so 44100 reads as "44100.0 Hz".
  return TranscriptionError(
      Case::invalidSampleRate,
      StringFormat::format("Unusable audio sample rate: %.1f Hz", sampleRate));
}

}  // namespace dictello
