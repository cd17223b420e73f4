/*
 * Builds the audio format error with domain "AudioError", the case as its code, and a fixed
 * description.
 */
#include "app/Models/AudioError.hpp"

namespace dictello {

AudioError::AudioError(Case c)
    : platform::Error("AudioError", static_cast<std::int64_t>(c),
                      "Invalid audio input format \u2014 check microphone permission"),
      case_(c) {}

}  // namespace dictello
